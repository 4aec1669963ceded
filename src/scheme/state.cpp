// Process-wide state: the names made once, and the lookups of builtins and
// module globals with their version-tag cache.
#include "actionhandler.hpp"
#include "shortcuts.hpp"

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

}  // namespace

int make_names() noexcept
{
    if (state.names_made) {
        return 0;
    }
    State &s = state;
    bool ok =
        make_interned(s.module_name, "scheme.actionhandler") &&
        make_interned(s.class_name, "ActionHandler") && make_method_names() &&
        make_interned(s.patterns, "patterns") &&
        make_interned(s.flags, "flags") && make_interned(s.regex, "regex") &&
        make_interned(s.rules, "rules") &&
        make_interned(s.new_flags, "new_flags") &&
        make_interned(s.flag, "flag") && make_interned(s.match, "match") &&
        make_interned(s.pattern, "pattern") &&
        make_interned(s.opt_name, "opt_name") &&
        make_interned(s.modified, "modified") &&
        make_interned(s.rule, "rule") &&
        make_interned(s.replacement, "replacement") &&
        make_interned(s.get, "get") && make_interned(s.fullmatch, "fullmatch") &&
        make_interned(s.re, "re") && make_interned(s.typing, "typing") &&
        make_interned(s.List, "List") && make_interned(s.Dict, "Dict") &&
        make_str(s.ann_list_str, "List[str]") &&
        make_str(s.ann_list_dict, "List[Dict]") &&
        make_interned(s.ann_bool, "bool") &&
        make_interned(s.return_key, "return") &&
        make_interned(s.dunder_module, "__module__") &&
        make_interned(s.dunder_qualname, "__qualname__") &&
        make_interned(s.dunder_spec, "__spec__") &&
        make_interned(s.initializing, "_initializing") &&
        make_interned(s.dunder_test, "__test__") &&
        make_interned(s.dunder_builtins, "__builtins__") &&
        make_interned(s.dunder_name, "__name__") &&
        make_interned(s.staticmethod_name, "staticmethod") &&
        make_str(s.filename, kSourcePath) && make_str(s.dot, ".") &&
        make_interned(s.dunder_file, "__file__") &&
        make_interned(s.underscore_compile, "_compile") &&
        make_interned(s.isinstance_name, "isinstance") &&
        make_interned(s.type_name, "type") &&
        make_interned(s.regex_flag_name, "RegexFlag") &&
        make_interned(s.re_first_cache, compat::kReFirstCache) &&
        make_interned(s.dunder_instancecheck, "__instancecheck__");
    if (!ok) {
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

PyObject *cached_global(const GlobalCache &cache) noexcept
{
    return version_tag(state.module_dict) == cache.tag ? cache.value : nullptr;
}

Ref lookup_global(PyObject *name, GlobalCache &cache) noexcept
{
    PyObject *dict = state.module_dict;
    if (version_tag(dict) == cache.tag) {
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
    // otherwise have to run at every lookup.  The tag is read after the
    // lookup, for the dictionary as it stands now.
    cache.tag = all_keys_plain_str(dict) ? version_tag(dict) : 0;
    cache.value = value;
    if (value != nullptr) {
        return Ref::retain(value);
    }
    return lookup_builtin(name);
}

}  // namespace scheme
