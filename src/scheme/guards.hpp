// What the caches and the shortcuts rely on staying as it was, and how a
// change is noticed.  Both builds use this room: the module-global lookup
// cache and binding's keyword-name equality rest on it too.
//
// Dicts.  A value read from a dict (a module global, an attribute of re, a
// rule's three values) is used again only while the dict is unchanged, and
// the interpreter itself tells of every change: on 3.11 by the dict's
// version tag (PEP 509), which each change replaces with a new value unique
// in the process; from 3.12 on by a dict watcher, the mechanism the
// interpreter's own optimiser uses (the tag is deprecated in 3.12 and gone
// in 3.14).  The watcher id is asked for once, when the module is executed,
// as any extension asks for one; the ids are few (3.15 keeps 0 to 2 for
// itself), and when none is free, nothing is watched.  Either way a reader
// keeps the stamp it saw and compares it with the stamp now: equal stamps of
// the same dict mean that nothing changed in between.  Stamp 0 means that a
// change could go unnoticed (no watcher id, or a dict whose changes the
// interpreter does not always report: compat::dict_changes_reported) and is
// never fresh, so the cache or the shortcut that asked steps aside.
//
// A dict watched once stays watched until it is freed: a watch is never
// taken back, since another call (on another thread, while this one runs
// caller code) may rely on it.  Its later changes cost one call of the
// watcher each.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "compat.hpp"
#include "ref.hpp"

namespace scheme {

// --- plain strs ---------------------------------------------------------------

// An exact, ready str: its equality with another such str is a comparison of
// characters, with no __eq__ of the caller's involved.
inline bool plain_str(PyObject *o) noexcept
{
    return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o);
}

// A plain str's hash: the one it keeps once found, or found now (which
// runs no code and does not fail).
inline Py_hash_t str_hash(PyObject *s) noexcept
{
    const Py_hash_t h = reinterpret_cast<PyASCIIObject *>(s)->hash;
    return h != -1 ? h : PyObject_Hash(s);
}

// Whether `n` bytes at `a` and at `b` are the same.  Flags and option names
// are mostly a few characters long: up to 16 bytes, two loads from each end
// (which overlap when fewer) compare them for less than a call to memcmp.
inline bool same_bytes(const unsigned char *a, const unsigned char *b, size_t n) noexcept
{
    auto same = [a, b, n](auto word) {
        using Word = decltype(word);
        Word wa, wb, za, zb;
        std::memcpy(&wa, a, sizeof(Word));
        std::memcpy(&wb, b, sizeof(Word));
        std::memcpy(&za, a + n - sizeof(Word), sizeof(Word));
        std::memcpy(&zb, b + n - sizeof(Word), sizeof(Word));
        return ((wa ^ wb) | (za ^ zb)) == 0;
    };
    if (n >= 8) {
        return n <= 16 ? same(uint64_t{}) : std::memcmp(a, b, n) == 0;
    }
    if (n >= 4) {
        return same(uint32_t{});
    }
    if (n >= 2) {
        return same(uint16_t{});
    }
    // Strs of one character or none are mostly the interpreter's shared
    // ones, which the identity test takes before this.
    return n == 0 || a[0] == b[0];  // GCOVR_EXCL_BR_LINE
}

// The host's equality of two plain strs, without making a bool object.
inline bool str_equal(PyObject *a, PyObject *b) noexcept
{
    if (a == b) {
        return true;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) {
        return false;
    }
    const Py_hash_t ha = reinterpret_cast<PyASCIIObject *>(a)->hash;
    const Py_hash_t hb = reinterpret_cast<PyASCIIObject *>(b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) {
        return false;
    }
    // Most flags are compact ASCII strs, whose characters follow the header.
    if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) [[likely]] {
        return same_bytes(reinterpret_cast<const unsigned char *>(
                              reinterpret_cast<PyASCIIObject *>(a) + 1),
                          reinterpret_cast<const unsigned char *>(
                              reinterpret_cast<PyASCIIObject *>(b) + 1),
                          static_cast<size_t>(length));
    }
    const unsigned kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) {
        return false;
    }
    return same_bytes(static_cast<const unsigned char *>(PyUnicode_DATA(a)),
                      static_cast<const unsigned char *>(PyUnicode_DATA(b)),
                      static_cast<size_t>(length) * kind);
}

// Whether every key of a dict is a plain str, so that its lookups compare
// characters and run no caller code.
bool all_keys_plain_str(PyObject *dict) noexcept;

// --- dicts --------------------------------------------------------------------

using Stamp = uint64_t;

// Whether a stamp kept from before still holds: `now` is the dict's stamp
// now.
inline bool fresh(Stamp then, Stamp now) noexcept
{
    return now != 0 && now == then;
}

namespace guards {

// Asks for the watcher id (3.12 on), once per process.  Never fails: with no
// id free, nothing is watched.
void start_watching() noexcept;

#if SCHEME_DICT_WATCHERS
// The module's watcher id, or -1 with none.
inline int watcher_id = -1;

// Whether a dict that was watched is watched still.  Other code can unwatch
// a dict with the module's id (PyDict_Unwatch takes any id), after which its
// changes go unreported: what was kept of it is then read again.
inline bool still_watched(PyObject *dict) noexcept
{
    return watcher_id >= 0 && compat::dict_watched_by(dict, watcher_id);
}

// The stamp of every dict watched as one of many (rules): the count of
// changes to any watched dict, which only grows, and is never 0.
extern Stamp any_change;

// Watches `dict`; false when its changes could go unnoticed.
bool watch(PyObject *dict) noexcept;

// The same for a dict watched as one of many, which is likely to be seen
// again and again.
bool watch_one_of_many(PyObject *dict) noexcept;

// Dicts watched as one of many, remembered so that a dict seen again (the
// same rules, call after call) is not handed to the interpreter to watch
// again: a direct-mapped table of their addresses.  A freed dict is
// forgotten by the watcher; one pushed out by another is still watched,
// merely no longer remembered.
inline constexpr size_t kRemembered = 512;
inline PyObject *remembered[kRemembered];

inline size_t remembered_at(PyObject *dict) noexcept
{
    // Objects are 16-byte aligned: the bits above those pick the slot.
    return (reinterpret_cast<uintptr_t>(dict) >> 4) & (kRemembered - 1);
}
#endif

}  // namespace guards

// A stamp shared by several watched dicts that one place reads together
// (re's namespace, the builtins of its functions, its cache): it changes
// whenever any of them changes or moves on to another dict, so that one
// comparison tells that none did.  From 3.12 on only (`kAvailable`): on 3.11
// each dict's own tag is read.
class WatchedGroup {
public:
    static constexpr bool kAvailable = SCHEME_DICT_WATCHERS;

    Stamp stamp() const noexcept { return stamp_; }
    void bump(Stamp next) noexcept { stamp_ = next; }

private:
    Stamp stamp_ = 1;
};

// A dict that one place reads again and again (the module's globals, re's
// namespace and cache, the builtins of re's functions), watched on its own:
// its stamp changes with the dict, or when the place moves on to another
// dict; so does the stamp of its group, if it has one.  A process-wide
// object: no more than guards.cpp has room for.
class WatchedDict {
public:
    WatchedDict() noexcept = default;
    explicit WatchedDict(WatchedGroup &group) noexcept
    {
#if SCHEME_DICT_WATCHERS
        group_ = &group;
#else
        (void)group;
#endif
    }

    // The stamp of `dict` (a live dict) as it is now; `dict` is watched from
    // here on when it is not the one watched so far.
    Stamp stamp(PyObject *dict) noexcept
    {
#if SCHEME_DICT_WATCHERS
        return dict == dict_ && guards::still_watched(dict) ? stamp_ : watch(dict);
#else
        return compat::dict_version_tag(dict);
#endif
    }

#if SCHEME_DICT_WATCHERS
    // What the watcher does on a change of `dict`.
    void changed(PyObject *dict, bool freed, Stamp next) noexcept
    {
        if (dict == dict_) {
            stamp_ = next;
            if (group_ != nullptr) {
                group_->bump(next);
            }
            if (freed) {
                dict_ = nullptr;
            }
        }
    }

private:
    Stamp watch(PyObject *dict) noexcept;

    PyObject *dict_ = nullptr;  // compared, never dereferenced
    Stamp stamp_ = 0;
    WatchedGroup *group_ = nullptr;
    bool registered_ = false;
#endif
};

// What a reader keeps of a dict that is watched as one of many, with no
// place of its own (a rule of `replace`): enough to tell, with no call,
// whether a dict is that very dict, unchanged since.  On 3.11 the dict's
// version tag, which no other dict shares; from 3.12 the dict and the count
// of changes to watched dicts then.
class SeenDict {
public:
    // Watches `dict` and keeps it; false, keeping nothing, when a change to
    // it could go unnoticed.
    bool see(PyObject *dict) noexcept
    {
#if SCHEME_DICT_WATCHERS
        dict_ = dict;
        const bool watched = (guards::remembered[guards::remembered_at(dict)] == dict &&
                              guards::still_watched(dict)) ||
                             guards::watch_one_of_many(dict);
        stamp_ = watched ? guards::any_change : 0;
#else
        stamp_ = compat::dict_version_tag(dict);
#endif
        return stamp_ != 0;
    }

    // Whether `dict` is the dict seen, unchanged.  (A stamp is never 0 where
    // it is read, so one never seen, or not kept, is never unchanged.)
    bool unchanged(PyObject *dict) const noexcept
    {
#if SCHEME_DICT_WATCHERS
        return dict == dict_ && stamp_ == guards::any_change && guards::still_watched(dict);
#else
        return stamp_ == compat::dict_version_tag(dict);
#endif
    }

    void forget() noexcept { stamp_ = 0; }

private:
    // No initial values: scratch arrays of records are made uninitialised,
    // and each record is forgotten before it is read.
#if SCHEME_DICT_WATCHERS
    PyObject *dict_;  // compared, never dereferenced
#endif
    Stamp stamp_;
};

// --- releasing ----------------------------------------------------------------

// Replacing a local that holds the last reference to its object frees the
// object, which can run caller code (a finaliser).
inline bool may_free(const Ref &local) noexcept
{
    return local && Py_REFCNT(local.get()) == 1;
}

// --- pending signals ------------------------------------------------------------

// A Python function's loops give pending signals (Ctrl-C among them) their
// turn at every step, so that a handler runs in the middle of a long call.
// The walks do the same every so many steps, counted by one clock per call
// (each test that finds no match is a step): often enough that a handler
// runs within a fraction of a millisecond, and rarely enough that the
// check, and the shortcut state that a handler's code makes stale, cost
// nothing measurable.  A shortcut that takes several steps at once counts
// them all, and gives the turn itself at the step where it falls, so that a
// handler runs where it runs in the general walk.
class SignalClock {
public:
    static constexpr int kSteps = 4096;  // a power of two
    static_assert((kSteps & (kSteps - 1)) == 0);

    // Counts a step; true when the signals are due.
    bool tick() noexcept
    {
        if (--left_ > 0) [[likely]] {
            return false;
        }
        left_ = kSteps;
        return true;
    }

    // The steps, from the next one, that can be counted before the one at
    // which the signals are due (that one included: left() == 1 means the
    // next step is due).
    int left() const noexcept { return left_; }

    // Counts `steps` at once, fewer than left().
    void take(Py_ssize_t steps) noexcept { left_ -= static_cast<int>(steps); }

    // Counts `steps` at once, however many, where each turn among them
    // would find nothing to do (compat::turn_idle).
    void pass(Py_ssize_t steps) noexcept
    {
        if (steps < left_) {
            left_ -= static_cast<int>(steps);
            return;
        }
        left_ = kSteps - static_cast<int>((steps - left_) % kSteps);
    }

    // For a walk whose steps are numbered (from 0): true at every kSteps-th
    // step, with no count to keep beside the number.
    static bool due_at(Py_ssize_t step) noexcept
    {
        return (step & (kSteps - 1)) == kSteps - 1;
    }

    // Gives the pending signals their turn: 0, or -1 with a handler's
    // exception set.
    static int check() noexcept { return PyErr_CheckSignals(); }

private:
    int left_ = kSteps;
};

// --- recursion --------------------------------------------------------------------

// Whether the C calls that the general walks would make here (a comparison
// through `PyObject_RichCompare`, a call of a builtin such as a dict's
// `get`), each of which checks the recursion limit first, would pass that
// check: found once per method call, when it starts, by the recursion
// guard.  While the call runs, the caller's code can neither lower the limit
// below the depth it runs at (which is deeper) nor keep the depth changed
// once it returns.  A shortcut that stands in for such a call takes nothing
// where the check would fail, so that the general walk raises
// RecursionError where it raises it.
// (Inline, so that every reader sees its constant initial value and reads
// it directly, with no call of a thread-local initialiser.)
inline thread_local bool calls_fit [[gnu::tls_model("initial-exec")]] = true;

// --- the protocol of a shortcut --------------------------------------------------------

// Whether a step took a shortcut, and how it ended.
enum class Taken { No, Yes, Failed };

// How a shortcut over the walk for one flag ended: decided (with or without
// a match, and for `replace` whether by a regular expression), failed in a
// regular-expression test or at the signal turn after one (Failed), failed
// at the signal turn after a comparison (FailedEqual: membership for
// `delete`, equality for `replace`), or stopped where the walk must go on.
// Small enough to come back in registers.
struct Decision {
    // (In this order: the failures last, after Resume.)
    enum Kind : int { Unmatched, MatchedEqual, MatchedRegex, Resume, Failed, FailedEqual };
    Kind kind;
    Py_ssize_t resume;  // with Resume: the position where the walk goes on

    static Decision at(Py_ssize_t j) noexcept { return {Resume, j}; }
    bool matched() const noexcept
    {
        return kind == MatchedEqual || kind == MatchedRegex;
    }
    bool failed() const noexcept { return kind >= Failed; }
    // Resume or failed: the walk takes over, or the call fails.
    bool undecided() const noexcept { return kind >= Resume; }
};

// A small array in the call's own frame, or on the heap when more is
// needed: scratch space of a call, in proportion to its patterns or rules,
// freed when the call returns.  Elements are plain data, kept as it grows.
template <typename T, Py_ssize_t N>
class Scratch {
public:
    Scratch() noexcept = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        if (heap_ != nullptr) {
            PyMem_Free(heap_);
        }
    }

    // Room for `n` elements; null when the heap has none, and the caller
    // then takes the general walk.
    T *ensure(Py_ssize_t n) noexcept
    {
        if (n <= N) {
            return heap_ != nullptr ? heap_ : inline_;
        }
        if (n <= heap_size_) {
            return heap_;
        }
        Py_ssize_t size = heap_size_ > n / 2 ? 2 * heap_size_ : n;
        // `size` counts rules or patterns in memory: its bytes fit.  A block
        // that cannot grow is kept as it is, with its elements (the caller
        // still holds it and reads them; PyMem_Resize would forget it).
        const size_t bytes = static_cast<size_t>(size) * sizeof(T);
        T *grown = static_cast<T *>(heap_ != nullptr ? PyMem_Realloc(heap_, bytes)
                                                     : PyMem_Malloc(bytes));
        if (grown == nullptr) {
            return nullptr;
        }
        if (heap_ == nullptr) {
            std::memcpy(grown, inline_, sizeof inline_);
        }
        heap_ = grown;
        heap_size_ = size;
        return heap_;
    }

private:
    T inline_[N];
    T *heap_ = nullptr;
    Py_ssize_t heap_size_ = 0;
};

}  // namespace scheme
