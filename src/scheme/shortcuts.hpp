// The shortcuts: faster routes through steps of the operations that no
// caller can tell from the general walk.
//
// Each shortcut is a named function with its guard, entered from one
// labelled place in operations.cpp.  It returns whether it took the step;
// when its guard fails it takes nothing and the general walk runs the step
// instead.  Every guard rests on exact built-in types, whose operations run
// none of the caller's code and whose outcome is known.  Building with
// SCHEME_NO_SHORTCUTS defined compiles every shortcut out, leaving the
// general walks alone: the suite passing on both builds is what shows that
// the shortcuts change nothing but speed.
//
// The helpers at the top (plain strs, version tags, whether releasing a
// local can free its object) serve both builds: binding's keyword-name
// equality and the module-global lookup cache use them too.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "actionhandler.hpp"

namespace scheme {

// --- helpers ------------------------------------------------------------------

// An exact, ready str: its equality with another such str is a comparison of
// characters, with no __eq__ of the caller's involved.
inline bool plain_str(PyObject *o) noexcept
{
    return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o);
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
    const unsigned kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * kind) == 0;
}

// Whether every key of a dict is a plain str, so that its lookups compare
// characters and run no caller code.
bool all_keys_plain_str(PyObject *dict) noexcept;

// The version tag of a dict: a dict with the tag it had before is that very
// dict, unchanged.
inline uint64_t version_tag(PyObject *dict) noexcept
{
    return compat::dict_version_tag(dict);
}

// Replacing a local that holds the last reference to its object frees the
// object, which can run caller code (a finaliser).
inline bool may_free(const Ref &local) noexcept
{
    return local && Py_REFCNT(local.get()) == 1;
}

// The cache of one place that reads an attribute of a module: the module
// (compared, never dereferenced), its dictionary's version tag and the value
// then found there (borrowed: the dictionary keeps it alive while its tag
// holds).
struct AttrCache {
    PyObject *module = nullptr;
    uint64_t tag = 0;
    PyObject *value = nullptr;
};

// Whether a step took a shortcut, and how it ended.
enum class Taken { No, Yes, Failed };

namespace shortcuts {

#ifndef SCHEME_NO_SHORTCUTS

// `item in list` for an exact list, as the list's own membership test makes
// it: every element in turn, identity first, then `element == item`.  Guard:
// none for the walk; a plain str element against a plain str item is
// compared by characters, which runs no caller code, and any other pair goes
// through the host's comparison.  `found` is 1, 0, or -1 with an exception.
inline bool list_contains(PyObject *list, PyObject *item, int &found) noexcept
{
    const bool plain_item = plain_str(item);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject *element = PyList_GET_ITEM(list, i);
        if (element == item) {
            found = 1;
            return true;
        }
        if (plain_item && plain_str(element)) {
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

// `flag == pattern` and its truth.  Guard: both are plain strs, whose
// equality compares characters.
inline bool str_pair_equal(PyObject *flag, PyObject *pattern, int &equal) noexcept
{
    if (!plain_str(flag) || !plain_str(pattern)) {
        return false;
    }
    equal = str_equal(flag, pattern);
    return true;
}

// `rule.get(key, default)`.  Guard: the rule is an exact dict, whose `get`
// is always dict.get (the type is immutable and its instances have no
// attribute dictionary), so its answer is the dict's own lookup, made here
// without looking up and calling the method.
inline Taken dict_get(PyObject *rule, PyObject *key, PyObject *fallback,
                      Ref &value) noexcept
{
    if (!PyDict_CheckExact(rule)) {
        return Taken::No;
    }
    PyObject *found = PyDict_GetItemWithError(rule, key);
    if (found == nullptr && PyErr_Occurred()) {
        return Taken::Failed;
    }
    value = Ref::retain(found != nullptr ? found : fallback);
    return Taken::Yes;
}

// `getattr(obj, name)`.  Guard: `obj` is an exact module whose dictionary
// has kept its version tag since the value was found there, with every key
// a plain str.  The module type and `object` are immutable and define no
// such attribute, so the attribute is the dictionary's entry, and the
// dictionary's lookup would run no caller code and find the value again.  A
// value that a module __getattr__ made is never kept.
Ref module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept;

// `flag in patterns` at every step of the walk over `patterns`, in literal
// mode.  Guard: `regex` is False or None (its truth needs no call), the flag
// and every pattern are plain strs, and the pattern held from before can be
// replaced without freeing it; then no step runs caller code, every step
// gives the same answer, and one scan decides the flag.  Whether the
// patterns are all plain strs is found again after any step that could
// have run caller code, that is after any flag the shortcut did not take.
class LiteralDelete {
public:
    LiteralDelete(PyObject *patterns, PyObject *regex) noexcept
        : patterns_(patterns), literal_(regex == Py_False || regex == Py_None)
    {
    }

    // `pattern` ends as the walk leaves it: the first pattern when the flag
    // is found, else the last one.
    bool decide(PyObject *flag, Ref &pattern, bool &match) noexcept
    {
        if (!literal_ || !plain_str(flag) || may_free(pattern)) {
            stale_ = true;
            return false;
        }
        if (stale_) {
            plain_ = all_plain_str();
            stale_ = false;
        }
        if (!plain_) {
            stale_ = true;
            return false;
        }
        const Py_ssize_t n = PyList_GET_SIZE(patterns_);
        match = false;
        for (Py_ssize_t j = 0; j < n && !match; j++) {
            match = str_equal(PyList_GET_ITEM(patterns_, j), flag);
        }
        if (n > 0) {
            pattern = Ref::retain(PyList_GET_ITEM(patterns_, match ? 0 : n - 1));
        }
        return true;
    }

private:
    bool all_plain_str() const noexcept;

    PyObject *patterns_;
    bool literal_;
    bool plain_ = false;
    bool stale_ = true;
};

// The three values of exact dict rules, kept for as long as each dict keeps
// the version tag it had when it was read, in the call's own frame (so that
// a call allocates nothing but its result).  Guard: the rule is an exact
// dict with that tag, so it is this very dict, unchanged: the entries are
// still its own (borrowed, the dict holds them) and, with plain str keys
// only, its lookups would run no caller code and find them again.  Usable
// only when "pattern" is present and "replacement" is an exact list or
// tuple, whose element 0 is read at every visit (a list can change without
// its dict changing).  The locals take the values as the general walk would,
// so that every object lives as long; where that would free an object (whose
// finaliser could change the rule), the general walk takes over, and its
// reads give the same values up to there.
class RuleTable {
public:
    bool read(Py_ssize_t j, PyObject *rule, Ref &pattern, Ref &replacement,
              Ref &regex) noexcept;

private:
    struct Entry {
        uint64_t tag;  // 0: never read
        bool usable;
        PyObject *pattern;
        PyObject *item;
        PyObject *regex;  // False when absent, as `get` gives it
    };
    static constexpr Py_ssize_t kSize = 64;  // rules past this take the walk

    static void fill(PyObject *rule, Entry &e) noexcept;

    Entry entries_[kSize];
    Py_ssize_t used_ = 0;
};

// Makes `local` hold `value` unless that would free the object it holds;
// reports whether it did.  Checked right before each release, so that an
// object held by several locals is caught at the release that frees it.
inline bool assign_without_freeing(Ref &local, PyObject *value) noexcept
{
    if (local.get() != value && may_free(local)) {
        return false;
    }
    local = Ref::retain(value);
    return true;
}

// Element 0 of an exact list or tuple, or null when it is empty.  Borrowed.
inline PyObject *borrowed_element_zero(PyObject *item) noexcept
{
    if (PyList_CheckExact(item)) {
        return PyList_GET_SIZE(item) > 0 ? PyList_GET_ITEM(item, 0) : nullptr;
    }
    return PyTuple_GET_SIZE(item) > 0 ? PyTuple_GET_ITEM(item, 0) : nullptr;
}

inline bool RuleTable::read(Py_ssize_t j, PyObject *rule, Ref &pattern,
                            Ref &replacement, Ref &regex) noexcept
{
    if (j >= kSize || !PyDict_CheckExact(rule)) {
        return false;
    }
    while (used_ <= j) {
        entries_[used_++].tag = 0;
    }
    Entry &e = entries_[j];
    if (e.tag != version_tag(rule)) {
        fill(rule, e);
    }
    PyObject *first = e.usable ? borrowed_element_zero(e.item) : nullptr;
    return first != nullptr && assign_without_freeing(pattern, e.pattern) &&
           assign_without_freeing(replacement, first) &&
           assign_without_freeing(regex, e.regex);
}

#else  // SCHEME_NO_SHORTCUTS

inline bool list_contains(PyObject *, PyObject *, int &) noexcept
{
    return false;
}

inline bool str_pair_equal(PyObject *, PyObject *, int &) noexcept
{
    return false;
}

inline Taken dict_get(PyObject *, PyObject *, PyObject *, Ref &) noexcept
{
    return Taken::No;
}

inline Ref module_attr(PyObject *obj, PyObject *name, AttrCache &) noexcept
{
    return Ref::adopt(PyObject_GetAttr(obj, name));
}

class LiteralDelete {
public:
    LiteralDelete(PyObject *, PyObject *) noexcept {}
    bool decide(PyObject *, Ref &, bool &) noexcept { return false; }
};

class RuleTable {
public:
    bool read(Py_ssize_t, PyObject *, Ref &, Ref &, Ref &) noexcept
    {
        return false;
    }
};

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace shortcuts

}  // namespace scheme
