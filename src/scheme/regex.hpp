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
//   - work waiting for the check that the real call's first frame makes (a
//     signal to handle, a thread waiting for the lock, a collection due):
//     the thread's eval breaker is read at every test, and the real call
//     is made when it tells of any, to do that work where it is done; work
//     that comes to wait during a match is done when the match returns, as
//     re's frame does it then;
//   - a frame evaluator installed in the interpreter's own place (the perf
//     trampoline, a debugger's hook), which would see the real call's
//     frames: read at every test;
//   - the class of re's module assigned: read at every test.
// Where a change cannot be noticed on some version (no watcher id free),
// the tests step aside for the real call.
#pragma once

#include <Python.h>

#include <cstdint>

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

// What the leading characters of a flag that a pattern matches whole can be,
// read from the pattern's text: for each of the first `n` positions, the
// characters allowed there (ASCII one by one, the others all together).  It
// describes the leading elements that each match one character, literals and
// plain sets, up to the first element of any other kind or with a
// quantifier; a pattern with an alternation at its top level or a comment
// gets none (n = 0).  A flag that it refuses cannot match, so the test can
// answer without the engine.
struct Lead {
    static constexpr int kMax = 8;
    int n;  // (a Lead made with {} has none)
    uint64_t bits[kMax][2];
    bool wide[kMax];

    // Whether a plain str flag may match.
    bool admits(PyObject *flag) const noexcept;
};

// The lead of a plain str pattern that compiles without flags.
Lead lead_of(PyObject *pattern) noexcept;

// What a flag that a pattern matches whole can hold: for each of its first
// kDepth characters, the characters allowed there (ASCII one by one, the
// others all together), and which lengths below kDepth it can have.  Read
// from the pattern's automaton, or else from its lead; a flag that it
// refuses cannot match.  (A matcher that is refused within the first kDepth
// characters of a flag gives up after a short way through, whatever the
// flag's length.)
struct Reach {
    static constexpr int kDepth = 8;
    uint64_t bits[kDepth][2];
    bool wide[kDepth];
    uint32_t lengths;  // bit L: a flag of L characters, L < kDepth, may match

    static Reach of(const Lead &lead) noexcept;
};

// The exact answer of a pattern made only of literals, plain escapes, '.',
// plain sets, groups (capturing, or `(?:`), alternation and the quantifiers
// *, + and ? (greedy or lazy): with no anchor, lookaround, reference,
// counted or possessive repeat, the matcher tries every way through such a
// pattern before it gives up, and the order in which it tries them decides
// only which way it reports.  So it matches a whole flag exactly when the
// flag is in the language that the pattern describes, which its position
// automaton (one position per element that matches one character) decides
// by reading the flag once.  Kept between calls, by pattern text, in a
// small table (exact_of); shared with the calls that hold one (hold, drop).
struct Exact {
    static constexpr int kMax = 64;           // positions
    static constexpr int kWide = 32;          // character ranges beyond ASCII
    static constexpr Py_ssize_t kText = 256;  // the longest text kept
    // The longest flag answered: the matcher gives signals their turn on the
    // way through a long match, which an answer here would not.
    static constexpr Py_ssize_t kFlag = 1024;
    struct Class {
        uint64_t ascii[2];
        uint16_t wide_begin, wide_end;  // its ranges beyond ASCII
        bool negated;                   // matches the characters beyond ASCII outside them
    };
    int refs;
    int n;
    int wide_count;
    bool nullable;
    uint64_t first, last;
    uint64_t follow[kMax];
    uint64_t ascii_mask[128];  // the positions that accept each ASCII character
    Class classes[kMax];
    Py_UCS4 wide[kWide][2];
    Lead lead;  // the pattern's, which refuses most flags sooner
    // Its reach, found when a sieve first asks for it (reach_of).
    bool reached;
    Reach reach;

    // Whether the pattern matches the whole of a plain str flag.
    bool matches(PyObject *flag) const noexcept;
    static void hold(const Exact *e) noexcept;
    static void drop(const Exact *e) noexcept;
};

// The exact answer of a plain str pattern that compiles without flags, null
// where it has none (or its text is too long to keep).  Borrowed from the
// table: valid until the next call of exact_of, unless held.
const Exact *exact_of(PyObject *pattern) noexcept;

// The reaches of up to kMax patterns at once: for each of the first
// Reach::kDepth characters of a flag, the patterns that allow the character
// found there, as a mask by the patterns' places; and the patterns that
// allow each length below the depth.  It depends on the patterns' texts
// alone, and is kept between calls by them, in a small table (table_for);
// shared with the calls that hold one (hold, drop).
struct SieveTable {
    static constexpr int kMax = 64;
    int refs;
    Py_ssize_t count;
    int depth;  // beyond it, every pattern allows every character
    uint64_t lengths[Reach::kDepth];
    uint64_t at[Reach::kDepth][129];  // by ASCII character; 128 for the others

    // The patterns whose reaches allow a plain str flag.
    uint64_t candidates(PyObject *flag) const noexcept
    {
        uint64_t m = count == kMax ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
        const Py_ssize_t size = PyUnicode_GET_LENGTH(flag);
        int reach = depth;
        if (size < Reach::kDepth) {
            reach = size < reach ? static_cast<int>(size) : reach;
            m &= lengths[size];
        }
        const int kind = PyUnicode_KIND(flag);
        const void *data = PyUnicode_DATA(flag);
        if (kind == PyUnicode_1BYTE_KIND) {
            const auto *chars = static_cast<const Py_UCS1 *>(data);
            for (int k = 0; k < reach && m != 0; k++) {
                m &= at[k][chars[k] < 128 ? chars[k] : 128];
            }
            return m;
        }
        for (int k = 0; k < reach && m != 0; k++) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, k);
            m &= at[k][c < 128 ? c : 128];
        }
        return m;
    }
    static void hold(const SieveTable *t) noexcept;
    static void drop(const SieveTable *t) noexcept;
};

// The sieve of one call: its table, made for the patterns of the call as
// the objects they are (held), and for the state of re's cache in which
// each was found cached and plainly compiled (its stamp).
struct Sieve {
    Py_ssize_t count = 0;
    PyObject *patterns[SieveTable::kMax];  // held
    Stamp stamp = 0;
    const SieveTable *table = nullptr;  // held

    // Whether it was made for these pattern objects.
    bool made_for(Py_ssize_t n, PyObject *const *objects) const noexcept
    {
        if (n != count) {
            return false;
        }
        for (Py_ssize_t k = 0; k < n; k++) {
            if (objects[k] != patterns[k]) {
                return false;
            }
        }
        return true;
    }
};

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
// `_cache` (3.11) or `_cache2` (3.12 on) returns at once.
//
// Where the guard holds and the pattern's text refuses the flag (its exact
// answer above, or else its lead), the test answers "no match" without the
// engine: the real call would find the same entry and get None from its
// `fullmatch`, which for a flag outside the pattern's language fails, runs
// no caller code and makes no object.  (A flag that the text accepts is
// matched by the engine, whose match object the real call makes too.)
// Such an answer runs no code either, so the next test of the same flag
// needs no guard read again: nothing can have changed since the
// guard last held (no code, no other thread, since the lock is never let
// go), and the cache's entries, found at the stamp it had then, are the
// ones the real calls would find.  The walks forget this at each new flag.
// The lead is read from the compiled pattern's own text (its key in the
// cache, compiled without flags), as the parser reads the same characters;
// it takes the compiled code to be what that text compiles to, which only
// a pattern object made by hand through the private `_sre.compile`, and
// put in re's cache by hand, could belie.
//
// What the shortcut cannot give: caller code that the matcher itself runs
// in the middle of a long match (a signal handler, or the collector) sees
// the module's frame where the real call would show re's two frames.
class RegexTests {
public:
    // Provided, not defaulted: made in place (as std::optional makes it),
    // a class with a defaulted constructor is zeroed first, scratch arrays
    // and all; these are left uninitialised, as each record is written
    // before it is read.
    RegexTests() noexcept {}
    RegexTests(const RegexTests &) = delete;
    RegexTests &operator=(const RegexTests &) = delete;
    ~RegexTests()
    {
        for (Py_ssize_t j = 0; j < size_; j++) {
            Exact::drop(entries_[j].exact);
        }
        if (sieve_ != nullptr) {
            drop_sieve();
        }
    }

    // Starts the tests of one flag: the guards are all checked again at its
    // first test.
    void forget() noexcept
    {
        quiet_ = nullptr;
        read_flag_ = nullptr;
    }

    // The test for the pattern at position `j` of its list.  Taken::No when
    // the real call must be made instead; Taken::Failed with the exception
    // of the match (or of caller code that the matcher ran).  The walk gives
    // the signal turn of the step, as the general walk does.
    Taken test(Py_ssize_t j, PyObject *re, PyObject *pattern, PyObject *flag,
               int &match) noexcept;

    // The answer "no match" of the test at position `j`, where it comes
    // from the pattern's text with no guard to read again (see above): the
    // tests of this flag since the guards last held all had it.  Such a test
    // runs no code.
    bool refuses_quietly(Py_ssize_t j, PyObject *re, PyObject *pattern,
                         PyObject *flag) noexcept;

    // Whether the last test of `flag` was answered from the pattern's text,
    // running no code (so that whatever the walk knew before still holds).
    bool answered_quietly(PyObject *flag) const noexcept { return quiet_ == flag; }

    // Room for tests at positions below `n`.
    bool reserve(Py_ssize_t n) noexcept;

    // The tests of one flag against `n` patterns at once, before any of
    // them: the patterns that the flag's leading characters leave possible
    // (a bit for each place k < n), when every guard holds now and each
    // pattern, the object `patterns[k]`, was last tested at position
    // `positions[k]` (or k, with none) in the state the cache is in.  Each
    // pattern left out would then be answered "no match" from its text
    // with no code run, and the real call too would run none: the walk
    // passes it, and tests the others as usual, which answer from the
    // pattern's text first.  False where the sieve cannot answer (the
    // tests then go one by one).
    bool sift(PyObject *re, PyObject *flag, Py_ssize_t n, const Py_ssize_t *positions,
              PyObject *const *patterns, uint64_t &candidates) noexcept;

private:
    // Whether every guard of a test holds now but those of the pattern,
    // and the cache's stamp.
    bool guard(PyObject *re, PyObject *flag, Stamp &stamp) noexcept;
    // The sieve made again for the patterns, or found still to hold in the
    // cache's new state; false where a pattern's test was not made in it.
    bool renew_sieve(Stamp stamp, Py_ssize_t n, const Py_ssize_t *positions,
                     PyObject *const *patterns) noexcept;
    void drop_sieve() noexcept;
    // The table for the patterns, kept from an earlier call, or made now
    // when the patterns were seen in an earlier call or this call has
    // asked for it often enough to pay for it.
    const SieveTable *table_for(Py_ssize_t n, const Py_ssize_t *positions,
                                PyObject *const *patterns) noexcept;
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
        const Exact *exact;  // held; with none, the lead
        Lead lead;           // with no exact answer
        bool plain;          // compiled from its text with no flags

        // Whether the pattern cannot match the flag, answered from its text.
        bool refuses(PyObject *flag) const noexcept
        {
            if (exact == nullptr) {
                return !lead.admits(flag);
            }
            return !exact->lead.admits(flag) ||
                   (PyUnicode_GET_LENGTH(flag) <= Exact::kFlag && !exact->matches(flag));
        }
    };
    // The flag whose tests have, since every guard was last found to hold,
    // all been answered by the leads (so no code has run), and the cache's
    // stamp then.
    PyObject *quiet_ = nullptr;
    Stamp quiet_stamp_ = 0;
    PyThreadState *ts_ = nullptr;  // the caller's, found at the first test
    // The last answer read from a pattern's text, for the test at `read_j_`
    // of `read_flag_`, with no code run since: the test that follows a
    // quiet look at the same position reads it instead of the text.
    PyObject *read_flag_ = nullptr;
    Py_ssize_t read_j_ = 0;
    bool read_refused_ = false;
    Scratch<Memo, 16> memo_;
    Memo *entries_ = nullptr;
    Py_ssize_t size_ = 0;
    Sieve *sieve_ = nullptr;  // made when first asked for (raw memory)
    int sift_asks_ = 0;       // flags that found no table to sift them
    uint64_t call_ = 0;       // the call's number, given when first needed
    // A call makes a table for a list it has not met before at this flag.
    static constexpr int kAsksBeforeMaking = 8;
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
