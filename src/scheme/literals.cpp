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
        bool match;
        if (literal_ && literal(flag, pattern, match)) {
            return {match ? Decision::MatchedEqual : Decision::Unmatched, 0};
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

bool DeleteFlags::literal(PyObject *flag, Ref &pattern, bool &match) noexcept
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
    match = slots_ != nullptr ? in_set(flag) : contains(flag, n);
    if (n > 0) {
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, match ? 0 : n - 1));
    }
    return true;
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

Decision DeleteFlags::regex(PyObject *flag, GlobalCache &re_cache,
                            Ref &pattern) noexcept
{
    tests_.forget();
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(patterns_); j++) {
        // As each step of the walk: the pattern in hand, `re` found again.
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, j));
        PyObject *re = cached_global(re_cache);
        int m;
        Taken taken = re != nullptr ? tests_.test(j, re, pattern.get(), flag, clock_, m)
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
    }
    return {Decision::Unmatched, 0};
}

}  // namespace shortcuts

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace scheme
