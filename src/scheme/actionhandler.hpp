// Types and process-wide state shared by the parts of the extension.
//
// All state is process-wide: the module admits one interpreter per process and
// executes its body once, so plain variables filled during execution serve
// every call.  The pointers are strong references that live until the process
// ends; nothing here has a destructor, since nothing may be released after the
// interpreter is gone.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "compat.hpp"
#include "ref.hpp"

namespace scheme {

// The source path that code objects and traceback entries name.  It points
// at no file of the source tree, so a printed traceback shows no unrelated
// source line beside an entry.
inline constexpr char kSourcePath[] = "src/scheme/actionhandler.cpp";

// The functions that traceback entries name.
enum class Func { Init, Delete, Add, Replace };

struct State {
    int64_t interpreter_id = -1;
    PyObject *module = nullptr;       // recorded while an execution stands
    PyObject *module_dict = nullptr;  // the globals of methods and entries
    PyObject *builtins = nullptr;     // the builtins module
    PyObject *staticmethod = nullptr;
    bool names_made = false;

    // Names, made once.
    PyObject *module_name;  // "scheme.actionhandler"
    PyObject *class_name;   // "ActionHandler"
    PyObject *qualname[3];  // "ActionHandler.delete", ... in method order
    PyObject *method_name[3];
    PyObject *patterns, *flags, *regex, *rules;
    PyObject *new_flags, *flag, *match, *pattern, *opt_name, *modified, *rule,
        *replacement;
    PyObject *get, *fullmatch, *re, *typing, *List, *Dict;
    PyObject *ann_list_str, *ann_list_dict, *ann_bool, *return_key;
    PyObject *dunder_module, *dunder_qualname, *dunder_spec, *initializing,
        *dunder_test, *dunder_builtins, *dunder_name, *staticmethod_name;
    PyObject *filename, *dot;
    PyObject *empty_tuple;
    PyObject *zero;        // the integer 0, for generic subscripts
    PyObject *regex_pair;  // ("regex", False), the arguments of rule.get

    // Made once at first execution: argument-and-local names and code objects.
    PyObject *varnames[3];
    PyObject *code[3];
};

extern State g;

// Index of each method in the per-method arrays of `State`.
enum Method { M_DELETE = 0, M_ADD = 1, M_REPLACE = 2 };

// --- state and global lookups (state.cpp) -------------------------------

// Creates the names and constants once per process.  -1 on failure.
int make_names() noexcept;

// Reads a builtin by name; a missing one raises NameError.  New reference.
PyObject *lookup_builtin(PyObject *name) noexcept;

// The cache of one place that looks up a module global: the module
// dictionary's version tag at the last lookup and the value then found
// (borrowed: the dictionary keeps it alive for as long as the tag holds).
// Tag 0 is carried by no dictionary, so a fresh cache always misses.
struct GlobalCache {
    uint64_t tag = 0;
    PyObject *value = nullptr;
};

// Module dictionary first, then builtins.  New reference.
PyObject *lookup_global(PyObject *name, GlobalCache &cache) noexcept;

// The cache of one place that reads an attribute of a module: the module
// (compared, never dereferenced), its dictionary's version tag and the value
// then found there (borrowed, as above).
struct AttrCache {
    PyObject *module = nullptr;
    uint64_t tag = 0;
    PyObject *value = nullptr;
};

// `getattr(obj, name)`.  New reference.
PyObject *module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept;

// --- traceback entries (traceback.cpp) -----------------------------------

// Adds one entry for `func` at `line` to the pending exception's traceback.
void add_traceback(Func func, int line) noexcept;

// The usual tail of a failing step: adds the entry and returns the failure.
inline PyObject *fail_at(Func func, int line) noexcept
{
    add_traceback(func, line);
    return nullptr;
}

// --- the method type (method.cpp) ----------------------------------------

extern PyTypeObject MethodType;

// Makes a method object for method `m`.  New reference.
PyObject *method_new(Method m, PyObject *annotations) noexcept;

// --- binding (binding.cpp) -----------------------------------------------

// The method table, in method order: each entry binds the arguments of a
// call and runs the operation.
extern PyMethodDef method_defs[3];

PyObject *delete_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) noexcept;
PyObject *add_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) noexcept;
PyObject *replace_entry(PyObject *self, PyObject *const *args,
                        Py_ssize_t nargs, PyObject *kwnames) noexcept;

// --- the operations (operations.cpp) -------------------------------------

PyObject *op_delete(PyObject *patterns, PyObject *flags,
                    PyObject *regex) noexcept;
PyObject *op_add(PyObject *patterns, PyObject *flags) noexcept;
PyObject *op_replace(PyObject *rules, PyObject *flags) noexcept;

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

// Truth of an object: True, False and None by identity, anything else by the
// host's truth test.  1, 0, or -1 with an exception set.
inline int truth(PyObject *o) noexcept
{
    if (o == Py_True) {
        return 1;
    }
    if (o == Py_False || o == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(o);
}

}  // namespace scheme
