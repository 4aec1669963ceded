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

#include "compat.hpp"
#include "guards.hpp"
#include "ref.hpp"

namespace scheme {

// The source path that code objects and traceback entries name.  It points
// at no file of the source tree, so a printed traceback shows no unrelated
// source line beside an entry.
inline constexpr char kSourcePath[] = "src/scheme/actionhandler.cpp";

// The function that traceback entries of the module body name.
inline constexpr char kInitFunction[] = "init scheme.actionhandler";

// The three methods of ActionHandler, in the order of the class body.
enum class Method : int { Delete, Add, Replace };
inline constexpr int kMethodCount = 3;

struct State;

// A name of the process state (a member of `State`), made at execution:
// the tables below refer to the slots, since the names exist only once the
// module has executed.
using Name = PyObject *State::*;

// Objects made once per method at execution, from its row of the table.
struct MethodObjects {
    PyObject *name;      // "delete"
    PyObject *qualname;  // "ActionHandler.delete"
    PyObject *varnames;  // parameters, then locals
    PyObject *code;
};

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
    PyObject *patterns, *flags, *regex, *rules;
    PyObject *new_flags, *flag, *match, *pattern, *opt_name, *modified, *rule,
        *replacement;
    PyObject *get, *fullmatch, *re, *typing, *List, *Dict;
    PyObject *ann_list_str, *ann_list_dict, *ann_bool, *return_key;
    PyObject *dunder_module, *dunder_qualname, *dunder_spec, *initializing,
        *dunder_test, *dunder_builtins, *dunder_name, *staticmethod_name;
    PyObject *filename, *dot;
    // What the shortcuts read of the `re` module the body imports.
    PyObject *dunder_file, *underscore_compile, *isinstance_name, *type_name,
        *regex_flag_name, *re_first_cache, *dunder_instancecheck;
    PyObject *re_cache_key;  // (str, None, 0): the key of a cache lookup
    PyObject *empty_tuple;
    PyObject *zero;        // the integer 0, for generic subscripts
    PyObject *regex_pair;  // ("regex", False), the arguments of rule.get

    MethodObjects methods[kMethodCount];
};

extern State state;

// --- the method table (methods.hpp) -----------------------------------------

// What a call of a method gets: the bound arguments (borrowed) and the
// result, a new reference or null with an exception set.
using Entry = PyObject *(*)(PyObject *self, PyObject *const *args,
                            Py_ssize_t nargs, PyObject *kwnames) noexcept;

struct Annotation {
    Name key;
    Name value;
};

inline constexpr int kMaxParams = 3;
inline constexpr int kMaxVarnames = 9;

// Everything about one method that the module body, binding, the method
// objects and traceback entries need.
struct MethodRow {
    const char *name;      // the bare name, as binding messages give it
    const char *qualname;  // within the class
    const char *function;  // the function name of its traceback entries
    Entry entry;           // binds a call's arguments and runs the operation
    int first_line;        // its `def` line: code object, binding failures
    int argcount;          // the first `argcount` varnames are parameters
    Name varnames[kMaxVarnames + 1];        // null-terminated
    Annotation annotations[kMaxParams + 2];  // with "return"; null-terminated
};

}  // namespace scheme

#include "methods.hpp"

namespace scheme {

inline constexpr const MethodRow &row(Method m) noexcept
{
    return kMethods[static_cast<int>(m)];
}

inline MethodObjects &objects(Method m) noexcept
{
    return state.methods[static_cast<int>(m)];
}

// --- state and global lookups (state.cpp) -------------------------------

// Creates the names and constants once per process.  -1 on failure.
int make_names() noexcept;

// Reads a builtin by name; a missing one raises NameError.
Ref lookup_builtin(PyObject *name) noexcept;

// The cache of one place that looks up a module global: the module
// dictionary's stamp at the last lookup (guards.hpp) and the value then
// found (borrowed: the dictionary keeps it alive for as long as the stamp
// holds).  A fresh cache, and one whose dictionary could change unnoticed,
// always misses.
struct GlobalCache {
    Stamp stamp = 0;
    PyObject *value = nullptr;
};

// Module dictionary first, then builtins.
Ref lookup_global(PyObject *name, GlobalCache &cache) noexcept;

// The module dictionary, as every place that looks up a global watches it.
extern WatchedDict watched_globals;

// The value that `lookup_global` would give through `cache` when it would
// give it from the cache, with no lookup (and so no code) at all; borrowed.
// Null otherwise.
inline PyObject *cached_global(const GlobalCache &cache) noexcept
{
    return fresh(cache.stamp, watched_globals.stamp(state.module_dict)) ? cache.value
                                                                         : nullptr;
}

// --- traceback entries (traceback.cpp) -----------------------------------

// Adds one entry for `function` at `line` to the pending exception's
// traceback.
void add_traceback(const char *function, int line) noexcept;

// The usual tail of a failing step of a method: adds the entry and returns
// the failure.
inline PyObject *fail_at(Method m, int line) noexcept
{
    assert(PyErr_Occurred());
    add_traceback(row(m).function, line);
    return nullptr;
}

// --- the method type (method.cpp) ----------------------------------------

extern PyTypeObject MethodType;

// Makes the method object of `m`.
Ref method_new(Method m, PyObject *annotations) noexcept;

// --- the operations (operations.cpp) -------------------------------------

PyObject *op_delete(PyObject *patterns, PyObject *flags,
                    PyObject *regex) noexcept;
PyObject *op_add(PyObject *patterns, PyObject *flags) noexcept;
PyObject *op_replace(PyObject *rules, PyObject *flags) noexcept;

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
