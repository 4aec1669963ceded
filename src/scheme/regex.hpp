// The regular-expression tests: `re.fullmatch(pattern, flag)` made as the
// real call would make it, where the real call would only find the pattern
// compiled in re's cache and match with it; and the attribute lookup of the
// global `re`.
//
// What caller code could change between two tests, and how each change is
// noticed or ruled out:
//   - the global `re` rebound, or `fullmatch` or `_compile` replaced,
//     wrapped or changed in place (code, defaults): re's namespace is a
//     watched dict (guards.hpp), and the functions' code and defaults are
//     compared at every test;
//   - the builtins re's functions read (`isinstance`, `type`): a watched
//     dict;
//   - `isinstance(0, RegexFlag)` answered otherwise: RegexFlag's metaclass
//     is compared at every test (assigning RegexFlag.__class__ changes no
//     dict), and its own version tag tells of a change to it;
//   - re's cache purged, filled or evicted: a watched dict, and each
//     pattern's entry found again after any change;
//   - a trace or profile function set, or a sys.monitoring tool watching
//     (by its global events or by events local to re's code): the thread's
//     trace functions and re's code objects are read at every test, the
//     global events asked again when the interpreter's monitoring version
//     has changed;
//   - the recursion limit or the C stack nearly reached: read at every test;
//   - signals pending: given their turn every so many tests (guards.hpp),
//     where the real call would give it to them, inside its frames.
// Where a change cannot be noticed on some version (no watcher id free),
// the tests step aside for the real call.
#pragma once

#include <Python.h>

#include "actionhandler.hpp"
#include "guards.hpp"

namespace scheme {

// The cache of one place that reads an attribute of a module: the module
// (compared, never dereferenced), its dictionary's stamp and the value then
// found there (borrowed: the dictionary keeps it alive while its stamp
// holds).
struct AttrCache {
    PyObject *module = nullptr;
    WatchedDict dict;
    Stamp stamp = 0;
    PyObject *value = nullptr;
};

namespace shortcuts {

#ifndef SCHEME_NO_SHORTCUTS

// `getattr(obj, name)`.  Guard: `obj` is an exact module whose dictionary
// has kept its stamp since the value was found there, with every key a
// plain str.  The module type and `object` are immutable and define no
// such attribute, so the attribute is the dictionary's entry, and the
// dictionary's lookup would run no caller code and find the value again.  A
// value that a module __getattr__ made is never kept.
Ref module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept;

// Records the `re` module that the module body imports, and the code of its
// own functions (as first imported, before any caller's code can have
// changed them since).
void note_imported_re(PyObject *re) noexcept;

// `re.fullmatch(pattern, flag)` made as the real call would make it for a
// pattern that the real `re` has compiled before: with the pattern that its
// cache holds, and nothing else.  Guard, at every test: the global `re` is
// the module that the operations import, with `fullmatch` and `_compile`
// still the functions it defined, running the code they had when it was
// imported (checked by their code objects, globals, defaults and the names
// they read; a function replaced, wrapped or changed in place fails it),
// the builtins they read the real ones, and `isinstance(0, RegexFlag)` as
// false as it is; the pattern and the flag are plain strs; no trace or
// profile function is set and no sys.monitoring tool watches (either would
// see the frames of the real call); the recursion limit and the C stack
// leave room for those frames; and the pattern's entry is in the cache that
// `_compile` consults first, whose keys compare with ours without running
// caller code.  The real call would then run no caller code and change
// nothing: it looks the entry up and calls its `fullmatch`, which is what
// the test does, holding the compiled pattern as the real call holds it.
// Each test checks the cache's stamp, so a purge, a pattern compiled or
// evicted in between (by the caller, a finaliser or another thread) sends
// the test back to the real call, which inserts, evicts or moves entries as
// it always does.  Compared with re/__init__.py of CPython 3.11 to 3.15:
// `fullmatch` is `_compile(pattern, flags).fullmatch(string)`, and a hit in
// `_cache` (3.11) or `_cache2` (3.12 on) returns at once.  What the
// shortcut cannot give: caller code that the matcher itself runs in the
// middle of a long match (a signal handler, or the collector), or that the
// signal turns run between tests, sees the module's frame where the real
// call would show re's two frames.
class RegexTests {
public:
    // The test for the pattern at position `j` of its list.  Taken::No when
    // the real call must be made instead; Taken::Failed with the exception
    // of the match, or of a signal handler.
    Taken test(Py_ssize_t j, PyObject *re, PyObject *pattern, PyObject *flag,
               SignalClock &clock, int &match) noexcept;

    // Room for tests at positions below `n`.
    bool reserve(Py_ssize_t n) noexcept;

private:
    // Whether no sys.monitoring tool has global events, asked of
    // sys.monitoring.
    static bool no_global_events() noexcept;
    // Whether no tool can watch the frames of the real call now.
    static bool unwatched_now(PyThreadState *ts) noexcept;

    // What the cache gave for the pattern at a position: while the cache
    // keeps `stamp`, a pattern equal to `key` (the compiled pattern's own,
    // alive as long as the cache holds it) finds `compiled` again.
    struct Memo {
        Stamp stamp;
        PyObject *compiled;
        PyObject *key;
    };
    Scratch<Memo, 16> memo_;
    Memo *entries_ = nullptr;
    Py_ssize_t size_ = 0;
};

#else  // SCHEME_NO_SHORTCUTS

inline Ref module_attr(PyObject *obj, PyObject *name, AttrCache &) noexcept
{
    return Ref::adopt(PyObject_GetAttr(obj, name));
}

inline void note_imported_re(PyObject *) noexcept {}

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace shortcuts

}  // namespace scheme
