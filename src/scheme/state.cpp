// Process-wide state: the names made once, and the lookups of builtins and
// module globals with their version-tag cache.
#include "actionhandler.hpp"
#include "guards.hpp"

namespace scheme {

State state;

namespace {

const char kNameError[] = "name '%U' is not defined";

// Each maker fills an empty slot only, so an execution that failed half-way
// and runs again keeps the names it already made.  Identifiers are interned,
// so that names written as literals in calling code are the same objects.
bool make_interned(PyObject *&slot, const char *text) noexcept
{
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot != nullptr;
}

bool make_str(PyObject *&slot, const char *text) noexcept
{
    if (slot == nullptr) {
        slot = PyUnicode_FromString(text);
    }
    return slot != nullptr;
}

bool make_method_names() noexcept
{
    for (int m = 0; m < kMethodCount; m++) {
        if (!make_interned(state.methods[m].name, kMethods[m].name) ||
            !make_interned(state.methods[m].qualname, kMethods[m].qualname)) {
            return false;
        }
    }
    return true;
}

// The names the module makes at execution (the method names come from the
// method table).  Identifiers are interned; the annotation texts, the file
// name and "." are plain strings.
struct NameRow {
    Name slot;
    const char *text;
    bool interned;
};

const NameRow kNames[] = {
    {&State::module_name, "scheme.actionhandler", true},
    {&State::class_name, "ActionHandler", true},
    {&State::patterns, "patterns", true},
    {&State::flags, "flags", true},
    {&State::regex, "regex", true},
    {&State::rules, "rules", true},
    {&State::new_flags, "new_flags", true},
    {&State::flag, "flag", true},
    {&State::match, "match", true},
    {&State::pattern, "pattern", true},
    {&State::opt_name, "opt_name", true},
    {&State::modified, "modified", true},
    {&State::rule, "rule", true},
    {&State::replacement, "replacement", true},
    {&State::get, "get", true},
    {&State::fullmatch, "fullmatch", true},
    {&State::re, "re", true},
    {&State::typing, "typing", true},
    {&State::List, "List", true},
    {&State::Dict, "Dict", true},
    {&State::ann_list_str, "List[str]", false},
    {&State::ann_list_dict, "List[Dict]", false},
    {&State::ann_bool, "bool", true},
    {&State::return_key, "return", true},
    {&State::dunder_module, "__module__", true},
    {&State::dunder_qualname, "__qualname__", true},
    {&State::dunder_spec, "__spec__", true},
    {&State::initializing, "_initializing", true},
    {&State::dunder_test, "__test__", true},
    {&State::dunder_builtins, "__builtins__", true},
    {&State::dunder_name, "__name__", true},
    {&State::staticmethod_name, "staticmethod", true},
    {&State::filename, kSourcePath, false},
    {&State::dot, ".", false},
    {&State::dunder_file, "__file__", true},
    {&State::underscore_compile, "_compile", true},
    {&State::isinstance_name, "isinstance", true},
    {&State::type_name, "type", true},
    {&State::regex_flag_name, "RegexFlag", true},
    {&State::re_first_cache, compat::kReFirstCache, true},
    {&State::dunder_instancecheck, "__instancecheck__", true},
};

}  // namespace

int make_names() noexcept
{
    if (state.names_made) {
        return 0;
    }
    State &s = state;
    for (const NameRow &row : kNames) {
        PyObject *&slot = s.*row.slot;
        if (!(row.interned ? make_interned(slot, row.text)
                           : make_str(slot, row.text))) {
            return -1;
        }
    }
    if (!make_method_names()) {
        return -1;
    }
    // The empty tuple and the integer 0 are the interpreter's preallocated singletons.
    if (s.empty_tuple == nullptr && (s.empty_tuple = PyTuple_New(0)) == nullptr) {  // GCOVR_EXCL_BR_LINE
        return -1;  // GCOVR_EXCL_LINE
    }
    if (s.zero == nullptr && (s.zero = PyLong_FromLong(0)) == nullptr) {  // GCOVR_EXCL_BR_LINE
        return -1;  // GCOVR_EXCL_LINE
    }
    if (s.re_cache_key == nullptr &&
        (s.re_cache_key = PyTuple_Pack(
             3, reinterpret_cast<PyObject *>(&PyUnicode_Type), Py_None,
             s.zero)) == nullptr) {
        return -1;
    }
    s.names_made = true;
    return 0;
}

Ref lookup_builtin(PyObject *name) noexcept
{
    Ref value = Ref::adopt(PyObject_GetAttr(state.builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, kNameError, name);
    }
    return value;
}

WatchedDict watched_globals;

Ref lookup_global(PyObject *name, GlobalCache &cache) noexcept
{
    PyObject *dict = state.module_dict;
    if (fresh(cache.stamp, watched_globals.stamp(dict))) {
        if (cache.value != nullptr) {
            return Ref::retain(cache.value);
        }
        return lookup_builtin(name);
    }
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) {
        return Ref();
    }
    // Kept only while a lookup runs no caller code, that is while every key
    // is a plain str: the __eq__ of another key with the same hash would
    // otherwise have to run at every lookup.  The stamp is read after the
    // lookup, for the dictionary as it stands now.
    cache.stamp = all_keys_plain_str(dict) ? watched_globals.stamp(dict) : 0;
    cache.value = value;
    if (value != nullptr) {
        return Ref::retain(value);
    }
    return lookup_builtin(name);
}

}  // namespace scheme
