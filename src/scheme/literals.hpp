// The literal tests: membership of plain strs in a list, the equality of
// two plain strs, and the walk over the patterns of `delete` for one flag,
// with a set of the patterns when there are many.
//
// What caller code could change between two steps, and how each change is
// noticed or ruled out: a plain str compares by its characters and hashes
// without running any code, so within a stretch of steps that compare only
// plain strs nothing runs that could change the lists; a stretch ends at
// every step that runs caller code (a comparison the host makes, a regular-
// expression test, a signal turn), and what the stretch relied on (every
// pattern a plain str, their set) is found again at the start of the next.
// Where the general walk's comparison would fail its recursion check, the
// shortcut takes nothing (guards.hpp, `calls_fit`).
#pragma once

#include <Python.h>

#include <optional>

#include "actionhandler.hpp"
#include "guards.hpp"
#include "regex.hpp"
#include "results.hpp"

namespace scheme {

namespace shortcuts {

#ifndef SCHEME_NO_SHORTCUTS

// The elements of an exact list from `i` on, compared with `item`, a plain
// str, while they are plain strs (whose comparisons run no code, so that
// the list cannot change meanwhile): true when one is `item` or equal to
// it, with `i` at it; false at the first element that is not a plain str,
// or at the end, with `i` there.  (An element that is `item` is a plain str.)
inline bool scan_plain_strs(PyObject *list, PyObject *item, Py_ssize_t &i) noexcept
{
    const Py_ssize_t n = PyList_GET_SIZE(list);
    PyObject *const *items = &PyList_GET_ITEM(list, 0);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(item);
    for (; i < n; i++) {
        PyObject *element = items[i];
        if (!plain_str(element)) {
            return false;
        }
        if (PyUnicode_GET_LENGTH(element) == length && str_equal(element, item)) {
            return true;
        }
    }
    return false;
}

// `item in list` for an exact list, as the list's own membership test makes
// it: every element in turn, identity first, then `element == item`.  Guard:
// `fit` (the call's `calls_fit`, read once by the caller, outside its
// loops); none for the walk; a plain str element against a plain str item
// is compared by characters, which runs no caller code, and any other pair
// goes through the host's comparison.  `found` is 1, 0, or -1 with an
// exception.
inline bool list_contains(PyObject *list, PyObject *item, bool fit, int &found) noexcept
{
    if (!fit) {
        return false;
    }
    Py_ssize_t i = 0;
    if (plain_str(item)) {
        // While the elements are plain strs nothing runs that could change
        // the list: its length and items are read once.
        if (scan_plain_strs(list, item, i)) {
            found = 1;
            return true;
        }
    }
    // From the first element that is not a plain str on, comparisons can
    // run caller code: the list is read afresh at every step.
    for (; i < PyList_GET_SIZE(list); i++) {
        PyObject *element = PyList_GET_ITEM(list, i);
        if (element == item) {
            found = 1;
            return true;
        }
        if (plain_str(item) && plain_str(element)) {
            if (str_equal(element, item)) {
                found = 1;
                return true;
            }
            continue;
        }
        // Held across the comparison, which may drop it from the list.
        Ref held = Ref::retain(element);
        int cmp = PyObject_RichCompareBool(element, item, Py_EQ);
        if (cmp != 0) {
            found = cmp;
            return true;
        }
    }
    found = 0;
    return true;
}

// The first step of `add`, `patterns[0] in flags`, where it runs no caller
// code.  Guard: `fit`; the name is a plain str, and so is every flag before
// the one that is the name or equal to it (all of them when none is).  Then
// nothing runs in the step that could drop the name or a list, and the walk
// need hold neither to take it.  `found` is 1 or 0.
inline bool first_name_in(PyObject *patterns, PyObject *flags, bool fit, int &found) noexcept
{
    if (!fit || PyList_GET_SIZE(patterns) == 0) {
        return false;
    }
    PyObject *name = PyList_GET_ITEM(patterns, 0);
    if (!plain_str(name)) {
        return false;
    }
    Py_ssize_t i = 0;
    found = scan_plain_strs(flags, name, i);
    return found || i == PyList_GET_SIZE(flags);
}

// `flag == pattern` and its truth.  Guard: both are plain strs, whose
// equality compares characters.
inline bool str_pair_equal(PyObject *flag, PyObject *pattern, int &equal) noexcept
{
    if (!plain_str(flag) || !plain_str(pattern) || !calls_fit) {
        return false;
    }
    equal = str_equal(flag, pattern);
    return true;
}

// The walk over `patterns` for one flag of `delete`, taken in one step
// where no step of it could run caller code.  Guard, literal mode: `regex`
// is False or None (its truth needs no call), the flag and every pattern
// are plain strs, and the pattern held from before can be replaced without
// freeing it; then every step tests `flag in patterns` with the same
// answer, and one lookup decides the flag (a scan, or a hash set of the
// patterns when there are many).  Regular-expression mode: `regex` is True,
// the flag is a plain str, and each pattern passes the guard of
// RegexTests; the walk goes on from the first pattern that does not.
// Whether the patterns are all plain strs (and their set) is found again at
// the start of each stretch: after any flag that the shortcut did not take
// whole, since the general walk may have run caller code, and after each
// signal turn.
class DeleteFlags {
public:
    DeleteFlags(PyObject *patterns, PyObject *regex, SignalClock &clock) noexcept
        : patterns_(patterns),
          clock_(clock),
          literal_((regex == Py_False || regex == Py_None) && calls_fit),
          regex_(regex == Py_True)
    {
        // The first stretch starts here: no caller code runs before the
        // first flag.
        if (literal_) {
            find_plain();
        }
        if (regex_) {
            tests_.emplace();
        }
    }

    // Decides `flag`, leaving `pattern` as the walk leaves it, or gives the
    // position where the walk must go on.
    Decision decide(PyObject *flag, GlobalCache &re_cache, Ref &pattern) noexcept
    {
        if (!ready_ || !plain_str(flag) || may_free(pattern)) {
            return decide_otherwise(flag, re_cache, pattern);
        }
        // In a stretch of plain strs against plain str patterns: one lookup,
        // here.
        const Py_ssize_t n = PyList_GET_SIZE(patterns_);
        return settle(flag, among(flag, n), n, pattern);
    }

    // Caller code may have run (a signal turn): the stretch ends.
    void stale() noexcept
    {
        stale_ = true;
        ready_ = false;
    }

    // The walk from the first flag, before any other step, while each flag
    // is a plain str and no signal turn falls among the steps: every flag
    // decided by one lookup, the kept ones appended to `new_flags`.  It
    // holds nothing: no code runs in it that could drop a flag or a pattern
    // from its list, and plain strs have no finalisers, so the flag and
    // pattern that the walk would hold are found again only if it stops
    // before the end.  The position of the flag the walk goes on from (the
    // length of `flags` when none is left), with `pattern` as the walk
    // leaves it there; or -1 when an append failed.
    Py_ssize_t first_stretch(PyObject *flags, PyObject *new_flags, Ref &pattern) noexcept;

private:
    // The walk over the `n` patterns for a flag that is (or is not) among
    // them: `pattern` left as the walk leaves it, and its steps counted.  A
    // flag among them matches at the first step; one that is not takes `n`
    // steps, and when the signals are due at one of them and would find
    // something to do, turn() takes the flag.
    Decision settle(PyObject *flag, bool match, Py_ssize_t n, Ref &pattern) noexcept
    {
        if (match) {
            pattern = Ref::retain(PyList_GET_ITEM(patterns_, 0));
            return {Decision::MatchedEqual, 0};
        }
        if (n >= clock_.left()) [[unlikely]] {
            if (!compat::turn_idle(PyThreadState_Get())) {
                return turn(flag, 0, pattern);
            }
            clock_.pass(n);
        } else {
            clock_.take(n);
        }
        if (n > 0) {
            pattern = Ref::retain(PyList_GET_ITEM(patterns_, n - 1));
        }
        return {Decision::Unmatched, 0};
    }
    // Whether the flag is among the `n` patterns: by their set when there
    // is one, else by a scan.
    bool among(PyObject *flag, Py_ssize_t n) const noexcept
    {
        return slots_ != nullptr ? in_set(flag) : contains(flag, n);
    }
    bool contains(PyObject *flag, Py_ssize_t n) const noexcept
    {
        for (Py_ssize_t j = 0; j < n; j++) {
            if (str_equal(PyList_GET_ITEM(patterns_, j), flag)) {
                return true;
            }
        }
        return false;
    }
    // Open addressing over the patterns' own hashes: plain strs hash
    // without running any code, and an equal flag has the equal hash.
    bool in_set(PyObject *flag) const noexcept
    {
        for (size_t i = static_cast<size_t>(str_hash(flag)) & mask_;
             slots_[i] != nullptr; i = (i + 1) & mask_) {
            if (str_equal(slots_[i], flag)) {
                return true;
            }
        }
        return false;
    }
    // From this many patterns on, a hash set answers instead of a scan.
    static constexpr Py_ssize_t kSetFrom = 4;
    // Whether the patterns are all plain strs, and their set: found at the
    // start of each stretch.
    void find_plain() noexcept
    {
        plain_ = true;
        const Py_ssize_t n = PyList_GET_SIZE(patterns_);
        for (Py_ssize_t i = 0; plain_ && i < n; i++) {
            plain_ = plain_str(PyList_GET_ITEM(patterns_, i));
        }
        slots_ = nullptr;
        stale_ = false;
        ready_ = plain_ && (n < kSetFrom || build_set());
    }
    // A signal turn in the walk over the patterns: 0, or -1 with a
    // handler's exception set.  The list is held meanwhile, as the walk's
    // own iteration over it holds it.
    int turn_in_walk() const noexcept
    {
        Ref walk = Ref::retain(patterns_);
        return SignalClock::check();
    }
    Decision decide_otherwise(PyObject *flag, GlobalCache &re_cache,
                              Ref &pattern) noexcept;
    bool literal(PyObject *flag, Ref &pattern, Decision &d) noexcept;
    Decision turn(PyObject *flag, Py_ssize_t start, Ref &pattern) noexcept;
    Decision regex(PyObject *flag, GlobalCache &re_cache, Ref &pattern) noexcept;
    bool sifted(PyObject *flag, PyObject *re, uint64_t candidates, Ref &pattern,
                Py_ssize_t &j, Decision &d) noexcept;
    bool build_set() noexcept;

    PyObject *patterns_;
    SignalClock &clock_;  // of the walks over the patterns
    bool literal_;
    bool regex_;
    bool stale_ = true;
    bool plain_ = false;
    // Literal mode in a stretch of plain str patterns, with their set when
    // there are enough of them.
    bool ready_ = false;
    // A hash set of the patterns, when there are enough of them to pay for
    // it: `mask + 1` slots of borrowed plain strs, null for empty.
    Scratch<PyObject *, 32> set_;
    PyObject **slots_ = nullptr;
    size_t mask_ = 0;
    // The tests of regular-expression mode, made only in that mode.
    std::optional<RegexTests> tests_;
};

inline Py_ssize_t DeleteFlags::first_stretch(PyObject *flags, PyObject *new_flags,
                                             Ref &pattern) noexcept
{
    if (!ready_) {
        return 0;
    }
    const Py_ssize_t n = PyList_GET_SIZE(patterns_);
    const Py_ssize_t count = PyList_GET_SIZE(flags);
    // The walk over the flags gives its first turn after the step at
    // kSteps - 1: the stretch ends before it.
    const Py_ssize_t end = count < SignalClock::kSteps - 1 ? count : SignalClock::kSteps - 1;
    Py_ssize_t i = 0;
    bool matched = false;  // whether the last flag decided was among them
    for (; i < end; i++) {
        PyObject *flag = PyList_GET_ITEM(flags, i);
        if (!plain_str(flag)) {
            break;
        }
        const bool match = among(flag, n);
        if (!match) {
            // A flag that is not among the patterns takes a step for each;
            // one that is takes one step and leaves the loop at it, which
            // gives no turn.
            if (n >= clock_.left()) {
                break;
            }
            clock_.take(n);
            if (append(new_flags, flag) < 0) {
                return -1;
            }
        }
        matched = match;
    }
    if (i > 0 && i < count && n > 0) {
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, matched ? 0 : n - 1));
    }
    return i;
}

#else  // SCHEME_NO_SHORTCUTS

inline bool list_contains(PyObject *, PyObject *, bool, int &) noexcept
{
    return false;
}

inline bool first_name_in(PyObject *, PyObject *, bool, int &) noexcept
{
    return false;
}

inline bool str_pair_equal(PyObject *, PyObject *, int &) noexcept
{
    return false;
}

class DeleteFlags {
public:
    DeleteFlags(PyObject *, PyObject *, SignalClock &) noexcept {}
    Decision decide(PyObject *, GlobalCache &, Ref &) noexcept
    {
        return Decision::at(0);
    }
    void stale() noexcept {}
    Py_ssize_t first_stretch(PyObject *, PyObject *, Ref &) noexcept { return 0; }
};

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace shortcuts

}  // namespace scheme
