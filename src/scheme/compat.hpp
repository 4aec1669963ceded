// Differences between the supported interpreter versions (3.11 to 3.15).
//
// Each difference is a small shim under the newest spelling, so that the
// rest of the extension reads as if written for one version.  This is the
// only file that tests PY_VERSION_HEX, with layout.cpp, which reads the
// interpreter's internal headers where a version needs them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x03100000
#error "scheme.actionhandler supports CPython 3.11 to 3.15 only"
#endif

// The module keeps process-wide state that only the GIL guards; the build
// refuses a free-threaded interpreter before it gets here.
#ifdef Py_GIL_DISABLED
#error "scheme.actionhandler needs an interpreter with the GIL (this one is free-threaded)"
#endif

// The signature of a METH_FASTCALL | METH_KEYWORDS function, public from
// 3.13 on.
#if PY_VERSION_HEX < 0x030D0000
using PyCFunctionFastWithKeywords = _PyCFunctionFastWithKeywords;
#endif

// The module slots that declare in which interpreters the module may be
// loaded.  3.12 added interpreters with a GIL of their own, which the
// module's process-wide state cannot serve: it declares support for
// interpreters that share the main GIL only, and the runtime refuses the
// others.  Before 3.12 there is no such slot (and no such interpreter).
#if PY_VERSION_HEX >= 0x030C0000
#define SCHEME_INTERPRETER_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#else
#define SCHEME_INTERPRETER_SLOTS
#endif

namespace scheme::compat {

// --- noticing changes to dicts -----------------------------------------------
//
// 3.11 has no dict watchers; every dict carries a version tag (PEP 509),
// which every change replaces with a new value unique in the process.  3.12
// added watchers, deprecated the tag and 3.14 removed it: from 3.12 on the
// watchers are what the extension uses (guards.hpp).
#if PY_VERSION_HEX >= 0x030C0000
#define SCHEME_DICT_WATCHERS 1
#else
#define SCHEME_DICT_WATCHERS 0
#endif

#if !SCHEME_DICT_WATCHERS
inline uint64_t dict_version_tag(PyObject *dict) noexcept
{
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000
// Whether the dict watcher `id` watches `dict`: the low bits of the dict's
// tag hold one bit per watcher id, which PyDict_Watch sets and PyDict_Unwatch
// clears.  3.14 renamed the tag.
inline bool dict_watched_by(PyObject *dict, int id) noexcept
{
#if PY_VERSION_HEX >= 0x030E0000
    const uint64_t tag = reinterpret_cast<PyDictObject *>(dict)->_ma_watcher_tag;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const uint64_t tag = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#endif
    return ((tag >> id) & 1) != 0;
}
#endif

// Whether every change to `dict` is reported (to the tag or to watchers).
// From 3.13 on, the attribute dict of an object can share the object's own
// inline values (a split table, with `ma_values` set), and `obj.attr = v`
// then writes those values without going through the dict: 3.13.0 neither
// reports nor tags such a change (3.13.1 does), so no split dict is
// trusted.  Before 3.13 the values move into the dict when it is made, and
// every later change goes through it.
inline bool dict_changes_reported(PyObject *dict) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_values == nullptr;
#else
    (void)dict;
    return true;
#endif
}

// --- code objects and exceptions ---------------------------------------------

// A code object with positional-only arguments (never executed: it only
// carries a signature and a location).  3.12 renamed the constructor into
// the unstable API.  (3.13 raises a stack size of 0 to 1 by itself.)
inline PyObject *code_new(int argcount, int nlocals, int stacksize, int flags,
                          PyObject *code, PyObject *consts, PyObject *names,
                          PyObject *varnames, PyObject *freevars,
                          PyObject *cellvars, PyObject *filename,
                          PyObject *name, PyObject *qualname, int firstlineno,
                          PyObject *linetable,
                          PyObject *exceptiontable) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    auto make = PyUnstable_Code_NewWithPosOnlyArgs;
#else
    auto make = PyCode_NewWithPosOnlyArgs;
#endif
    return reinterpret_cast<PyObject *>(
        make(argcount, 0, 0, nlocals, stacksize, flags, code, consts, names,
             varnames, freevars, cellvars, filename, name, qualname,
             firstlineno, linetable, exceptiontable));
}

// Holds the pending exception aside, and puts it back on `restore()`; one
// not put back is released with the holder.  3.12 keeps an exception as one
// object, and deprecates the three-part form of 3.11.
class SetAside {
public:
    SetAside() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    ~SetAside()
    {
#if PY_VERSION_HEX < 0x030C0000
        Py_XDECREF(type_);
        Py_XDECREF(tb_);
#endif
        Py_XDECREF(exc_);
    }
    SetAside(const SetAside &) = delete;
    SetAside &operator=(const SetAside &) = delete;

    void restore() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
        type_ = tb_ = nullptr;
#endif
        exc_ = nullptr;
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr;
    PyObject *tb_ = nullptr;
#endif
    PyObject *exc_ = nullptr;
};

// Puts `item` in place in a tuple that only the extension holds, which it
// fills in for one lookup at a time.  3.14 keeps a tuple's hash once
// computed, which is forgotten here after the change.
inline void set_tuple_item_in_place(PyObject *tuple, Py_ssize_t i, PyObject *item) noexcept
{
    PyTuple_SET_ITEM(tuple, i, item);
#if PY_VERSION_HEX >= 0x030E0000
    reinterpret_cast<PyTupleObject *>(tuple)->ob_hash = -1;
#endif
}

// Whether a Python function releases its locals last first when its frame
// is cleared (3.14 on), rather than in the order of its local names.
inline constexpr bool kLocalsReleasedLastFirst = PY_VERSION_HEX >= 0x030E0000;

// --- recursion ----------------------------------------------------------------

// Counts a call of a method against the interpreter's recursion limit, as
// the frame of a Python function is counted, so that a chain of calls
// through the methods ends in RecursionError at the depth where a chain of
// Python functions would, with the message a Python function's frame gets
// (on every version, with no "while calling a Python object").  3.11 has
// one count for Python frames and C calls; 3.12 split it, and Python frames
// count against the limit that sys.setrecursionlimit sets.  The fast path
// is the interpreter's own (`remaining-- <= 0`); past the limit, 3.11's own
// check runs, which also notices a limit changed since, and from 3.12 on
// (where a new limit is applied to every thread at once) the check of a
// Python frame is done here.  True when entered; false with RecursionError
// set.
inline constexpr char kRecursionWhere[] = "";

inline bool enter_recursive_call(PyThreadState *ts) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    if (ts->py_recursion_remaining-- > 0) {
        return true;
    }
    // While a RecursionError is being raised (the headroom) the count may go
    // below zero, as the interpreter allows for its own frames.
    // Non-zero only while the interpreter raises its own RecursionError, which calls no method.
    if (ts->recursion_headroom != 0) {  // GCOVR_EXCL_LINE
        return true;  // GCOVR_EXCL_LINE
    }
    ts->py_recursion_remaining++;
    ts->recursion_headroom++;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s",
                 kRecursionWhere);
    ts->recursion_headroom--;
    return false;
#else
    if (ts->recursion_remaining-- > 0) {
        return true;
    }
    ts->recursion_remaining++;
    return Py_EnterRecursiveCall(kRecursionWhere) == 0;
#endif
}

inline void leave_recursive_call(PyThreadState *ts) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    ts->py_recursion_remaining++;
#else
    ts->recursion_remaining++;
#endif
}

// Whether the interpreter measures each thread's C stack itself (3.14 on):
// its check of a C call (Py_EnterRecursiveCall) then compares the stack
// pointer with limits it keeps a margin above the stack's end.  Before, the
// check counts calls, and the stack left is the extension's to measure.
inline constexpr bool kStackMeasuredByInterpreter = PY_VERSION_HEX >= 0x030E0000;

// Whether `frames` more Python frames fit below the recursion limit.
inline bool frames_fit(PyThreadState *ts, int frames) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_remaining > frames;
#else
    return ts->recursion_remaining > frames;
#endif
}

// Whether `calls` more nested C calls pass the interpreter's own recursion
// check (the one `PyObject_RichCompare` makes, " in comparison"), made from
// here.  3.11 counts them with the Python frames; 3.12 and 3.13 keep a
// count of their own, which sys.setrecursionlimit leaves alone; from 3.14
// the check compares the stack pointer with the interpreter's limit, which
// each call of a method has been checked against as it started, and the
// calls it makes are found to fit by a floor kept well above that limit
// (recursion.hpp, `stack_floor` and `calls_fit`): here they are taken to fit.
inline bool c_calls_fit(PyThreadState *ts, int calls) noexcept
{
#if PY_VERSION_HEX >= 0x030E0000
    (void)ts;
    (void)calls;
    return true;
#elif PY_VERSION_HEX >= 0x030C0000
    return ts->c_recursion_remaining > calls;
#else
    return ts->recursion_remaining > calls;
#endif
}

// Holds, for the duration of a call that a method makes of a Python
// function (or of a method of one), the C calls that entering the
// interpreter's loop from C counts on 3.12 and 3.13 (two: the loop's own
// frame is large): the same call made from a Python function's frame counts
// none there, so near the limit of C calls it runs where a Python function's
// call would, and fails where that would.  (3.11 counts the two calls
// alike; 3.14 measures the stack instead.)
class CallFromAFrame {
public:
    explicit CallFromAFrame(PyObject *callable) noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
        if (PyMethod_Check(callable)) {
            callable = PyMethod_GET_FUNCTION(callable);
        }
        if (PyFunction_Check(callable)) {
            ts_ = PyThreadState_Get();
            ts_->c_recursion_remaining += kLoopEntry;
        }
#else
        (void)callable;
#endif
    }
    ~CallFromAFrame()
    {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
        if (ts_ != nullptr) {
            ts_->c_recursion_remaining -= kLoopEntry;
        }
#endif
    }
    CallFromAFrame(const CallFromAFrame &) = delete;
    CallFromAFrame &operator=(const CallFromAFrame &) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    static constexpr int kLoopEntry = 2;
    PyThreadState *ts_ = nullptr;
#endif
};

// --- types --------------------------------------------------------------------

// A type's version tag, which changes whenever the type or one of its bases
// is changed; 0 when it has none.  3.13 dropped the flag that said whether
// the tag was valid: a tag of 0 says it.
inline unsigned int type_version(PyTypeObject *type) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)
               ? type->tp_version_tag
               : 0;
#endif
}

// --- tracing and monitoring ---------------------------------------------------

// Whether a trace or profile function is set on this thread (sys.settrace,
// sys.setprofile, and the thread-wide forms of both).
inline bool tracing(PyThreadState *ts) noexcept
{
    return ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr;
}

// Whether Python frames are run by the interpreter's own evaluator: one
// installed in its place (the perf trampoline from 3.12, a debugger's frame
// hook) sees every frame that a real call runs.
inline bool own_evaluator(PyThreadState *ts) noexcept
{
    return _PyInterpreterState_GetEvalFrameFunc(PyThreadState_GetInterpreter(ts)) ==
           _PyEval_EvalFrameDefault;
}

// 3.12 added sys.monitoring, whose tools see every Python frame as well.
inline constexpr bool kHasMonitoring = PY_VERSION_HEX >= 0x030C0000;

// Whether freeing a sys.monitoring tool also ends its events and drops its
// callbacks (3.14 on); before, a freed tool's events stay set.
inline constexpr bool kFreedToolsCleared = PY_VERSION_HEX >= 0x030E0000;

// A value that changes whenever the events that sys.monitoring tools watch
// change: from 3.13 on the thread's eval breaker, whose high bits hold the
// interpreter's count of such changes (its low bits tell of pending work, and
// their changes only make the value change more often); in 3.12 that count
// as the code of the innermost Python frame carries it (code is brought up
// to date when its frame starts, and every executing frame's at once when
// the events change).  False when there is no Python frame (3.12).
inline bool monitoring_version(PyThreadState *ts, uint64_t &version) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    version = ts->eval_breaker;
    return true;
#elif PY_VERSION_HEX >= 0x030C0000
    struct _PyInterpreterFrame *frame =
        // A thread state's cframe points at its root frame data at least.
        ts->cframe != nullptr ? ts->cframe->current_frame : nullptr;  // GCOVR_EXCL_BR_LINE
    if (frame == nullptr) {
        return false;
    }
    PyObject *code = PyUnstable_InterpreterFrame_GetCode(frame);
    // A new reference to the frame's own code: this does not fail.
    if (code == nullptr) {  // GCOVR_EXCL_START
        PyErr_Clear();
        return false;
    }  // GCOVR_EXCL_STOP
    version = reinterpret_cast<PyCodeObject *>(code)->_co_instrumentation_version;
    Py_DECREF(code);
    return true;
#else
    // Before 3.12 nothing asks: the shortcuts look for tools only where kHasMonitoring.
    (void)ts;  // GCOVR_EXCL_START
    version = 0;
    return true;
    // GCOVR_EXCL_STOP
#endif
}

// Whether a sys.monitoring tool watches events local to this code object.
// The code's monitoring data begins with one byte per local event, the set
// of tools that watch it there: a public structure until 3.13, opaque from
// 3.14 on, when the local events became those that the public monitoring
// header numbers up to the last instrumented one (3.14) and up to the last
// exception event (3.15).  No call is made: events can be set on re's code
// objects between any two tests without changing any version.
#if PY_VERSION_HEX >= 0x030F0000
inline constexpr int kLocalEvents = PY_MONITORING_EVENT_RERAISE + 1;
#elif PY_VERSION_HEX >= 0x030E0000
inline constexpr int kLocalEvents = PY_MONITORING_EVENT_STOP_ITERATION + 1;
#elif PY_VERSION_HEX >= 0x030C0000
inline constexpr int kLocalEvents = _PY_MONITORING_LOCAL_EVENTS;
static_assert(offsetof(_PyCoMonitoringData, local_monitors) == 0 &&
                  sizeof(_Py_LocalMonitors) >= kLocalEvents,
              "the local monitors lead the monitoring data, a byte per event");
#endif

inline bool local_events(PyObject *code) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    const auto *tools = reinterpret_cast<const uint8_t *>(
        reinterpret_cast<PyCodeObject *>(code)->_co_monitoring);
    if (tools != nullptr) {
        for (int event = 0; event < kLocalEvents; event++) {
            if (tools[event] != 0) {
                return true;
            }
        }
    }
    return false;
#else
    // Before 3.12 nothing asks: the shortcuts look for tools only where kHasMonitoring.
    (void)code;  // GCOVR_EXCL_START
    return false;
    // GCOVR_EXCL_STOP
#endif
}

// --- work waiting for the next check -----------------------------------------

// Whether the interpreter has work waiting for the check that every Python
// frame makes as it starts: a signal to handle, a request to let the lock
// go to another thread, calls added from elsewhere, an exception sent to
// this thread, a collection due.  The eval breaker says so: from 3.13 on
// the thread's own, whose low 8 bits tell of such work (the rest count
// changes of monitoring); before, the interpreter's, of such work alone,
// in a structure that only the interpreter's internal headers describe (its
// offset is found from them, in layout.cpp, and checked where it is first
// read: until it is found there, work is taken to be waiting).
#if PY_VERSION_HEX < 0x030D0000
extern const std::size_t eval_breaker_offset;
// The runtime's flag of signals received and not yet handled, which a
// signal received by another thread sets even where it leaves the
// interpreter's eval breaker alone.
extern const int *const runtime_signals_pending;

inline const int *eval_breaker(PyThreadState *ts) noexcept
{
    return reinterpret_cast<const int *>(reinterpret_cast<const char *>(ts->interp) +
                                         eval_breaker_offset);
}

// Whether the eval breaker was found where the headers put it, and how many
// more times to look.  A call added to the interpreter's pending calls
// sets the breaker, in the main thread, until the loop's next check runs
// the call (which does nothing): looked at while it is clear, and again
// (the first look may come while other work is waiting, or off the main
// thread) until it is found or the looks are spent.
inline bool breaker_found = false;
inline int breaker_looks = 8;

inline int no_work(void *) noexcept { return 0; }

[[gnu::cold, gnu::noinline]] inline bool find_eval_breaker(PyThreadState *ts) noexcept
{
    // Not while a signal is pending: adding the call has the breaker worked
    // out again, which would bring out a signal that another thread received
    // and that the loop does not see yet.
    if (breaker_looks > 0 && __atomic_load_n(eval_breaker(ts), __ATOMIC_RELAXED) == 0 &&
        __atomic_load_n(runtime_signals_pending, __ATOMIC_RELAXED) == 0) {
        breaker_looks--;
        breaker_found = Py_AddPendingCall(no_work, nullptr) == 0 &&
                        __atomic_load_n(eval_breaker(ts), __ATOMIC_RELAXED) != 0;
    }
    return breaker_found;
}
#endif

inline bool work_pending(PyThreadState *ts) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return (__atomic_load_n(&ts->eval_breaker, __ATOMIC_RELAXED) & 0xff) != 0;
#else
    if (!breaker_found && !find_eval_breaker(ts)) [[unlikely]] {
        return true;
    }
    return __atomic_load_n(eval_breaker(ts), __ATOMIC_RELAXED) != 0;
#endif
}

#if PY_VERSION_HEX >= 0x030D0000
extern PyThreadState *const *const runtime_main_tstate;
#endif

// Does the work that came to wait while a C call ran (the handlers of
// signals, pending calls, a thread waiting for the lock), as the Python
// frame that made the call does it when the call returns: 0, or -1 with a
// handler's exception set.
inline int do_waiting_work() noexcept
{
    if (PyErr_CheckSignals() < 0 || Py_MakePendingCalls() < 0) {
        return -1;
    }
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    return 0;
}

// Whether a signal turn (PyErr_CheckSignals) would find nothing to do now:
// no work waiting, and no signal waiting unseen.  Before 3.13 the runtime's
// flag tells of a signal that another thread received; from 3.13 on a signal
// sets the breaker of the runtime's main thread state, whichever thread
// receives it, which another thread (or the child of a fork from one) does
// not read.
inline bool turn_idle(PyThreadState *ts) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return !work_pending(ts) && ts == __atomic_load_n(runtime_main_tstate, __ATOMIC_RELAXED);
#else
    return !work_pending(ts) && __atomic_load_n(runtime_signals_pending, __ATOMIC_RELAXED) == 0;
#endif
}

// --- re -----------------------------------------------------------------------

// What `re._compile` consults first for a pattern it has compiled before:
// one cache of compiled patterns until 3.11; from 3.12 a second-level cache
// (LRU, where a hit moves the entry) behind a first-level one (FIFO, where a
// hit changes nothing).  A hit in this cache returns with no change to
// either.  And the first names that `_compile` uses, in order: the hit path
// reads no others.  (Unchanged up to 3.15.)
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr char kReFirstCache[] = "_cache2";
#else
inline constexpr char kReFirstCache[] = "_cache";
#endif
inline constexpr const char *kReCompileNames[] = {
    "isinstance", "RegexFlag", "value", kReFirstCache, "type", "KeyError"};

}  // namespace scheme::compat
