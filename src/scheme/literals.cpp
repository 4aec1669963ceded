// The literal tests and the walk of `delete` (see literals.hpp).
#include "literals.hpp"

#include <cstring>

namespace scheme {

#ifndef SCHEME_NO_SHORTCUTS

namespace shortcuts {

Decision DeleteFlags::decide_otherwise(PyObject *flag, GlobalCache &re_cache,
                                       Ref &pattern) noexcept
{
    if (plain_str(flag) && !may_free(pattern)) {
        Decision d;
        if (literal_ && literal(flag, pattern, d)) {
            return d;
        }
        if (regex_) {
            return regex(flag, re_cache, pattern);
        }
    }
    // Caller code may run before the next flag: the literal patterns are
    // looked at afresh then.
    stale_ = true;
    ready_ = false;
    return Decision::at(0);
}

bool DeleteFlags::literal(PyObject *flag, Ref &pattern, Decision &d) noexcept
{
    if (stale_) {
        find_plain();
    }
    if (!plain_) {
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(patterns_);
    if (n >= kSetFrom && slots_ == nullptr) {
        build_set();
    }
    d = settle(flag, among(flag, n), n, pattern);
    return true;
}

// The steps from `start` of a flag that is not among the patterns, where the
// signals are due at one of them: the steps up to that one counted, the
// turn given there with the pattern of that step in hand, and then, since a
// handler may have changed the patterns, the rest of the walk from the step
// after it, looked at afresh.
[[gnu::cold]] Decision DeleteFlags::turn(PyObject *flag, Py_ssize_t start,
                                        Ref &pattern) noexcept
{
    for (;;) {
        const Py_ssize_t j = start + clock_.left() - 1;
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, j));
        clock_.take(clock_.left() - 1);
        clock_.tick();
        if (turn_in_walk() < 0) {
            stale();
            return {Decision::FailedEqual, 0};
        }
        stale();
        find_plain();
        start = j + 1;
        const Py_ssize_t n = PyList_GET_SIZE(patterns_);
        if (start >= n) {
            return {Decision::Unmatched, 0};
        }
        // The pattern in hand may be the last reference to one that the
        // handler dropped: the walk releases it at the next step.
        if (!plain_ || may_free(pattern)) {
            return Decision::at(start);
        }
        if (n >= kSetFrom && slots_ == nullptr) {
            build_set();
        }
        if (among(flag, n)) {
            pattern = Ref::retain(PyList_GET_ITEM(patterns_, start));
            return {Decision::MatchedEqual, 0};
        }
        if (n - start < clock_.left() || compat::turn_idle(PyThreadState_Get())) {
            clock_.pass(n - start);
            pattern = Ref::retain(PyList_GET_ITEM(patterns_, n - 1));
            return {Decision::Unmatched, 0};
        }
    }
}

bool DeleteFlags::build_set() noexcept
{
    const Py_ssize_t n = PyList_GET_SIZE(patterns_);
    size_t size = 32;
    while (size < 2 * static_cast<size_t>(n)) {
        size *= 2;
    }
    PyObject **slots = set_.ensure(static_cast<Py_ssize_t>(size));
    if (slots == nullptr) {
        return false;
    }
    std::memset(slots, 0, size * sizeof *slots);
    mask_ = size - 1;
    for (Py_ssize_t j = 0; j < n; j++) {
        PyObject *p = PyList_GET_ITEM(patterns_, j);
        size_t i = static_cast<size_t>(str_hash(p)) & mask_;
        while (slots[i] != nullptr && !str_equal(slots[i], p)) {
            i = (i + 1) & mask_;
        }
        slots[i] = p;
    }
    slots_ = slots;
    return true;
}

// The walk of a flag with the sieve: the patterns it leaves out passed as
// steps that do not match, the others tested.  True with the decision; false
// after a test that may have run caller code, with `j` the step to go on
// from.  No turn falls among the flag's steps.
bool DeleteFlags::sifted(PyObject *flag, PyObject *re, uint64_t candidates,
                         Ref &pattern, Py_ssize_t &j, Decision &d) noexcept
{
    const Py_ssize_t n = PyList_GET_SIZE(patterns_);
    for (; candidates != 0; candidates &= candidates - 1) {
        const Py_ssize_t k = __builtin_ctzll(candidates);
        clock_.take(k - j);
        j = k;
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, k));
        int m;
        const Taken taken = tests_->test(k, re, pattern.get(), flag, m);
        if (taken != Taken::Yes || m) {
            d = taken == Taken::Failed ? Decision{Decision::Failed, 0}
                : taken == Taken::No   ? Decision::at(k)
                                       : Decision{Decision::MatchedRegex, 0};
            return true;
        }
        clock_.take(1);
        j = k + 1;
        if (!tests_->answered_quietly(flag)) {
            return false;
        }
    }
    clock_.take(n - j);
    pattern = Ref::retain(PyList_GET_ITEM(patterns_, n - 1));
    d = {Decision::Unmatched, 0};
    return true;
}

Decision DeleteFlags::regex(PyObject *flag, GlobalCache &re_cache,
                            Ref &pattern) noexcept
{
    tests_->forget();
    Py_ssize_t j = 0;
    // With no turn due among its steps, the flag can be sifted.
    const Py_ssize_t n = PyList_GET_SIZE(patterns_);
    if (n < clock_.left()) {
        PyObject *re = cached_global(re_cache);
        uint64_t candidates;
        Decision d;
        if (re != nullptr &&
            tests_->sift(re, flag, n, nullptr, PySequence_Fast_ITEMS(patterns_),
                        candidates) &&
            sifted(flag, re, candidates, pattern, j, d)) {
            return d;
        }
    }
    for (; j < PyList_GET_SIZE(patterns_); j++) {
        // As each step of the walk: the pattern in hand, `re` found again.
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, j));
        PyObject *re = cached_global(re_cache);
        int m;
        Taken taken = re != nullptr ? tests_->test(j, re, pattern.get(), flag, m)
                                    : Taken::No;
        if (taken == Taken::Failed) {
            return {Decision::Failed, 0};
        }
        if (taken == Taken::No) {
            return Decision::at(j);
        }
        if (m) {
            return {Decision::MatchedRegex, 0};
        }
        // The signal turn of the step, where the walk gives it.
        if (clock_.tick()) {
            if (turn_in_walk() < 0) {
                return {Decision::Failed, 0};
            }
            tests_->forget();
        }
    }
    return {Decision::Unmatched, 0};
}

}  // namespace shortcuts

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace scheme
