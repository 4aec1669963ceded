// The out-of-line parts of the shortcuts (see shortcuts.hpp).
#include "shortcuts.hpp"

namespace scheme {

bool all_keys_plain_str(PyObject *dict) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!plain_str(key)) {
            return false;
        }
    }
    return true;
}

#ifndef SCHEME_NO_SHORTCUTS

namespace shortcuts {

Ref module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept
{
    const bool exact = PyModule_CheckExact(obj);
    if (exact && obj == cache.module) {
        PyObject *dict = PyModule_GetDict(obj);
        if (dict != nullptr && version_tag(dict) == cache.tag) {
            return Ref::retain(cache.value);
        }
    }
    Ref value = Ref::adopt(PyObject_GetAttr(obj, name));
    if (value && exact) {
        PyObject *dict = PyModule_GetDict(obj);
        // Found in the dictionary, not made by a module __getattr__.
        if (dict != nullptr && all_keys_plain_str(dict) &&
            PyDict_GetItemWithError(dict, name) == value.get()) {
            cache.module = obj;
            cache.tag = version_tag(dict);
            cache.value = value.get();
        }
    }
    return value;
}

bool LiteralDelete::all_plain_str() const noexcept
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns_); i++) {
        if (!plain_str(PyList_GET_ITEM(patterns_, i))) {
            return false;
        }
    }
    return true;
}

namespace {

// The entries of an exact dict rule under "pattern", "replacement" and
// "regex", read in one walk over its items, which also checks that every key
// is a plain str: then each of the dict's own lookups would compare
// characters and run no caller code, and would find just the entry this walk
// finds.  Borrowed pointers, null for an absent key; false when some key is
// not a plain str.
struct RuleEntries {
    PyObject *pattern;
    PyObject *item;
    PyObject *regex;
};

bool scan_rule(PyObject *rule, RuleEntries &out) noexcept
{
    out = RuleEntries{nullptr, nullptr, nullptr};
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(rule, &pos, &key, &value)) {
        if (!plain_str(key)) {
            return false;
        }
        if (str_equal(key, state.pattern)) {
            out.pattern = value;
        } else if (str_equal(key, state.replacement)) {
            out.item = value;
        } else if (str_equal(key, state.regex)) {
            out.regex = value;
        }
    }
    return true;
}

}  // namespace

void RuleTable::fill(PyObject *rule, Entry &e) noexcept
{
    e.tag = version_tag(rule);
    e.usable = false;
    RuleEntries entries;
    if (!scan_rule(rule, entries) || entries.pattern == nullptr ||
        entries.item == nullptr ||
        !(PyList_CheckExact(entries.item) || PyTuple_CheckExact(entries.item))) {
        return;
    }
    e.pattern = entries.pattern;
    e.item = entries.item;
    e.regex = entries.regex != nullptr ? entries.regex : Py_False;
    e.usable = true;
}

}  // namespace shortcuts

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace scheme
