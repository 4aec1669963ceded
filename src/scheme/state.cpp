// Process-wide state: the names made once, and the lookups of builtins and
// module globals with their version-tag cache.
#include "actionhandler.hpp"

namespace scheme {

State g;

namespace {

const char kNameError[] = "name '%U' is not defined";

// Each maker fills an empty slot only, so an execution that failed half-way
// and runs again keeps the names it already made.
bool intern(PyObject *&slot, const char *text) noexcept
{
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot != nullptr;
}

bool plain(PyObject *&slot, const char *text) noexcept
{
    if (slot == nullptr) {
        slot = PyUnicode_FromString(text);
    }
    return slot != nullptr;
}

}  // namespace

int make_names() noexcept
{
    if (g.names_made) {
        return 0;
    }
    bool ok = intern(g.module_name, "scheme.actionhandler") &&
              intern(g.class_name, "ActionHandler") &&
              intern(g.qualname[M_DELETE], "ActionHandler.delete") &&
              intern(g.qualname[M_ADD], "ActionHandler.add") &&
              intern(g.qualname[M_REPLACE], "ActionHandler.replace") &&
              intern(g.method_name[M_DELETE], "delete") &&
              intern(g.method_name[M_ADD], "add") &&
              intern(g.method_name[M_REPLACE], "replace") &&
              intern(g.patterns, "patterns") && intern(g.flags, "flags") &&
              intern(g.regex, "regex") && intern(g.rules, "rules") &&
              intern(g.new_flags, "new_flags") && intern(g.flag, "flag") &&
              intern(g.match, "match") && intern(g.pattern, "pattern") &&
              intern(g.opt_name, "opt_name") &&
              intern(g.modified, "modified") && intern(g.rule, "rule") &&
              intern(g.replacement, "replacement") && intern(g.get, "get") &&
              intern(g.fullmatch, "fullmatch") && intern(g.re, "re") &&
              intern(g.typing, "typing") && intern(g.List, "List") &&
              intern(g.Dict, "Dict") && plain(g.ann_list_str, "List[str]") &&
              plain(g.ann_list_dict, "List[Dict]") &&
              intern(g.ann_bool, "bool") && intern(g.return_key, "return") &&
              intern(g.dunder_module, "__module__") &&
              intern(g.dunder_qualname, "__qualname__") &&
              intern(g.dunder_spec, "__spec__") &&
              intern(g.initializing, "_initializing") &&
              intern(g.dunder_test, "__test__") &&
              intern(g.dunder_builtins, "__builtins__") &&
              intern(g.dunder_name, "__name__") &&
              intern(g.staticmethod_name, "staticmethod") &&
              plain(g.filename, kSourcePath) && plain(g.dot, ".");
    if (!ok) {
        return -1;
    }
    if (g.empty_tuple == nullptr && (g.empty_tuple = PyTuple_New(0)) == nullptr) {
        return -1;
    }
    if (g.zero == nullptr && (g.zero = PyLong_FromLong(0)) == nullptr) {
        return -1;
    }
    g.names_made = true;
    return 0;
}

namespace {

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

}  // namespace

PyObject *lookup_builtin(PyObject *name) noexcept
{
    PyObject *value = PyObject_GetAttr(g.builtins, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, kNameError, name);
    }
    return value;
}

PyObject *lookup_global(PyObject *name, GlobalCache &cache) noexcept
{
    if (compat::dict_version_tag(g.module_dict) == cache.tag) {
        if (cache.value != nullptr) {
            return Py_NewRef(cache.value);
        }
        return lookup_builtin(name);
    }
    PyObject *value = PyDict_GetItemWithError(g.module_dict, name);
    if (value == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    // Kept only while a lookup runs no caller code, that is while every key
    // is a plain str: the __eq__ of another key with the same hash would
    // otherwise have to run at every lookup.  The tag is read after the
    // lookup, for the dictionary as it stands now.
    if (all_keys_plain_str(g.module_dict)) {
        cache.tag = compat::dict_version_tag(g.module_dict);
        cache.value = value;
    } else {
        cache.tag = 0;
    }
    if (value != nullptr) {
        return Py_NewRef(value);
    }
    return lookup_builtin(name);
}


PyObject *module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept
{
    // An attribute of an exact module is its dictionary's entry: the module
    // type and `object` are immutable and define no such attribute, and
    // when the dictionary's keys are all plain strs its lookup runs no
    // caller code.  So while that dictionary keeps its version tag, the
    // value found last time is the value a lookup would find now.
    const bool exact = PyModule_CheckExact(obj);
    if (exact && obj == cache.module) {
        PyObject *dict = PyModule_GetDict(obj);
        if (dict != nullptr && compat::dict_version_tag(dict) == cache.tag) {
            return Py_NewRef(cache.value);
        }
    }
    PyObject *value = PyObject_GetAttr(obj, name);
    if (value != nullptr && exact) {
        PyObject *dict = PyModule_GetDict(obj);
        // Found in the dictionary, not made by a module __getattr__.
        if (dict != nullptr && all_keys_plain_str(dict) &&
            PyDict_GetItemWithError(dict, name) == value) {
            cache.module = obj;
            cache.tag = compat::dict_version_tag(dict);
            cache.value = value;
        }
    }
    return value;
}

}  // namespace scheme
