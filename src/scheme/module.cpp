// The module definition, its create and execute steps, and the module body:
// the imports, the class ActionHandler and the module globals.
#include "actionhandler.hpp"
#include "regex.hpp"

#include <initializer_list>

namespace scheme {

namespace {

const char kDoc[] =
    "\nEdits lists of command-line flags: delete, add and replace options.\n";
const char kInterpreterChanged[] =
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process.";
const char kReinitialised[] =
    "Module 'actionhandler' has already been imported. Re-initialisation is "
    "not supported.";
const char kVersionMismatch[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version "
    "%d.%d";
const char kCannotImport[] = "cannot import name %S";

// Lines of the module's source text that the traceback entries of the
// body's failures name; each method's own `def` line is in its row.
namespace source_line {
constexpr int kModule = 1;         // module-level bookkeeping
constexpr int kImportRe = 4;       // import re
constexpr int kImportTyping = 5;   // from typing import List, Dict
constexpr int kClass = 8;          // class ActionHandler:
}  // namespace source_line

// --- create step ----------------------------------------------------------

// Copies one attribute of the spec into the module dictionary.  A missing
// attribute is skipped; with `skip_none` so is a None value.
int copy_spec_attr(PyObject *spec, const char *from, PyObject *dict,
                   const char *to, bool skip_none) noexcept
{
    Ref value = Ref::adopt(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept
{
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // The running interpreter always has an identifier.
    if (id == -1) {  // GCOVR_EXCL_LINE
        return nullptr;  // GCOVR_EXCL_LINE
    }
    if (state.interpreter_id == -1) {
        state.interpreter_id = id;
    } else if (state.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError, kInterpreterChanged);
        return nullptr;
    }
    // Every import after the first execution started gets that same module:
    // the body runs once per process.
    if (state.module != nullptr) {
        // The interpreter drops the state pointer of whatever module this
        // step returns without freeing it, and allocates a fresh one (empty,
        // as the state size is 0) when it executes the module again.  Freed
        // here, it does not leak a block at every import of the recorded
        // module.
        PyMem_Free(PyModule_GetState(state.module));
        return Py_NewRef(state.module);
    }
    Ref name = Ref::adopt(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::adopt(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (copy_spec_attr(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", dict, "__path__",
                       true) < 0) {
        return nullptr;
    }
    return module.release();
}

// --- imports ----------------------------------------------------------------

Ref import_through_machinery(PyObject *name, PyObject *fromlist) noexcept
{
    Ref locals = Ref::adopt(PyDict_New());
    if (!locals) {
        return Ref();
    }
    return Ref::adopt(PyImport_ImportModuleLevelObject(
        name, state.module_dict, locals.get(), fromlist, 0));
}

// A module already in sys.modules is used as it is, unless its spec says it
// is still initialising, in which case the machinery is asked (and waits for
// it, or reports the circular import).  None there is no module but a block
// on the import, which the machinery reports as the import statement does.
Ref import_module(PyObject *name) noexcept
{
    Ref module = Ref::adopt(PyImport_GetModule(name));
    if (module && module.get() != Py_None) {
        bool initializing = false;
        Ref spec = Ref::adopt(PyObject_GetAttr(module.get(), state.dunder_spec));
        if (spec) {
            Ref value = Ref::adopt(PyObject_GetAttr(spec.get(), state.initializing));
            initializing = value && PyObject_IsTrue(value.get()) > 0;
        }
        if (!initializing) {
            PyErr_Clear();
            return module;
        }
    }
    PyErr_Clear();
    return import_through_machinery(name, nullptr);
}

// `from module import name`, with the fallback to a submodule entry
// "module.name" in sys.modules.
Ref import_from(PyObject *module, PyObject *name) noexcept
{
    Ref value = Ref::adopt(PyObject_GetAttr(module, name));
    if (value) {
        return value;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref module_name = Ref::adopt(PyObject_GetAttr(module, state.dunder_name));
        Ref prefix;
        Ref key;
        if (module_name) {
            prefix = Ref::adopt(PyUnicode_Concat(module_name.get(), state.dot));
        }
        if (prefix) {
            key = Ref::adopt(PyUnicode_Concat(prefix.get(), name));
        }
        if (key) {
            value = Ref::adopt(PyImport_GetModule(key.get()));
            if (value) {
                return value;
            }
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, kCannotImport, name);
    return Ref();
}

// --- constants of the methods ------------------------------------------------

// A tuple of the names in a row's null-terminated list of slots.
Ref names_tuple(const Name *names) noexcept
{
    Py_ssize_t n = 0;
    while (names[n] != nullptr) {
        n++;
    }
    Ref t = Ref::adopt(PyTuple_New(n));
    if (!t) {
        return t;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyTuple_SET_ITEM(t.get(), i, Py_NewRef(state.*names[i]));
    }
    return t;
}

// The argument-and-local names and the code object of each method, made
// once per process.
int make_method_constants() noexcept
{
    if (state.regex_pair == nullptr) {
        state.regex_pair = PyTuple_Pack(2, state.regex, Py_False);
        if (state.regex_pair == nullptr) {
            return -1;
        }
    }
    Ref empty_bytes = Ref::adopt(PyBytes_FromStringAndSize(nullptr, 0));
    // The empty bytes object is a singleton: making it does not fail.
    if (!empty_bytes) {  // GCOVR_EXCL_LINE
        return -1;  // GCOVR_EXCL_LINE
    }
    for (int m = 0; m < kMethodCount; m++) {
        const MethodRow &r = kMethods[m];
        MethodObjects &made = state.methods[m];
        if (made.varnames == nullptr) {
            made.varnames = names_tuple(r.varnames).release();
            if (made.varnames == nullptr) {
                return -1;
            }
        }
        if (made.code != nullptr) {
            continue;
        }
        PyObject *t = state.empty_tuple;
        made.code = compat::code_new(
            r.argcount, static_cast<int>(PyTuple_GET_SIZE(made.varnames)), 0,
            CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes.get(), t, t,
            made.varnames, t, t, state.filename, made.name, made.name,
            r.first_line, empty_bytes.get(), empty_bytes.get());
        if (made.code == nullptr) {
            return -1;
        }
    }
    return 0;
}

// The annotations of a method, as strings, in parameter order and then
// "return".
Ref make_annotations(const MethodRow &r) noexcept
{
    Ref ann = Ref::adopt(PyDict_New());
    if (!ann) {
        return ann;
    }
    for (const Annotation *a = r.annotations; a->key != nullptr; a++) {
        if (PyDict_SetItem(ann.get(), state.*a->key, state.*a->value) < 0) {
            return Ref();
        }
    }
    return ann;
}

// Makes the method object for `m`, wraps it in staticmethod and stores the
// wrapper in the class namespace.
int add_method(PyObject *ns, Method m) noexcept
{
    Ref ann = make_annotations(row(m));
    if (!ann) {
        return -1;
    }
    Ref method = method_new(m, ann.get());
    if (!method) {
        return -1;
    }
    Ref wrapped =
        Ref::adopt(PyObject_CallOneArg(state.staticmethod, method.get()));
    if (!wrapped) {
        return -1;
    }
    return PyDict_SetItem(ns, objects(m).name, wrapped.get());
}

// --- execute step -------------------------------------------------------------

int init_failed(int line) noexcept
{
    assert(PyErr_Occurred());
    add_traceback(kInitFunction, line);
    return -1;
}

// The new value is in place before the old one is released.
void replace_state(PyObject *&slot, PyObject *value) noexcept
{
    Py_XSETREF(slot, Py_NewRef(value));
}

// The module body, run by the execute step once it has recorded the module:
// the state's references, the version check, the names, the imports, the
// class and the globals.
int run_body(PyObject *module) noexcept
{
    PyObject *dict = PyModule_GetDict(module);
    replace_state(state.module_dict, dict);

    PyObject *builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    replace_state(state.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) {
        return -1;
    }

    // Only the major and minor version matter to the extension interface.
    const int major = static_cast<int>(Py_Version >> 24);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    // Built for the running interpreter's version: its ABI tag keeps every other out.
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {  // GCOVR_EXCL_START
        char message[200];
        PyOS_snprintf(message, sizeof message, kVersionMismatch,
                      PY_MAJOR_VERSION, PY_MINOR_VERSION,
                      "scheme.actionhandler", "does not match", major, minor);
        if (PyErr_WarnEx(nullptr, message, 1) < 0) {
            return -1;
        }
    }  // GCOVR_EXCL_STOP

    if (make_names() < 0) {
        return -1;
    }
    // The notice of changes to dicts, which the lookup caches rely on.
    guards::start_watching();

    PyObject *modules = PyImport_GetModuleDict();
    int present = PySequence_Contains(modules, state.module_name);
    if (present < 0 ||
        (present == 0 &&
         PyObject_SetItem(modules, state.module_name, module) < 0)) {
        return init_failed(source_line::kModule);
    }

    Ref staticmethod = lookup_builtin(state.staticmethod_name);
    if (!staticmethod) {
        return init_failed(source_line::kModule);
    }
    replace_state(state.staticmethod, staticmethod.get());

    if (make_method_constants() < 0) {
        return init_failed(source_line::kModule);
    }

    {
        Ref re = import_module(state.re);
        if (!re || PyDict_SetItem(dict, state.re, re.get()) < 0) {
            return init_failed(source_line::kImportRe);
        }
        // Shortcut: what the regular-expression tests compare `re` with.
        shortcuts::note_imported_re(re.get());
    }

    {
        Ref fromlist = Ref::adopt(PyList_New(2));
        if (!fromlist) {
            return init_failed(source_line::kImportTyping);
        }
        PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(state.List));
        PyList_SET_ITEM(fromlist.get(), 1, Py_NewRef(state.Dict));
        Ref typing = import_through_machinery(state.typing, fromlist.get());
        if (!typing) {
            return init_failed(source_line::kImportTyping);
        }
        for (PyObject *name : {state.List, state.Dict}) {
            Ref value = import_from(typing.get(), name);
            if (!value || PyDict_SetItem(dict, name, value.get()) < 0) {
                return init_failed(source_line::kImportTyping);
            }
        }
    }

    Ref ns = Ref::adopt(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), state.dunder_module, state.module_name) < 0 ||
        PyDict_SetItem(ns.get(), state.dunder_qualname, state.class_name) < 0) {
        return init_failed(source_line::kClass);
    }
    for (Method m : {Method::Delete, Method::Add, Method::Replace}) {
        if (add_method(ns.get(), m) < 0) {
            return init_failed(row(m).first_line);
        }
    }
    Ref cls = Ref::adopt(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PyType_Type), state.class_name,
        state.empty_tuple, ns.get(), nullptr));
    if (!cls || PyDict_SetItem(dict, state.class_name, cls.get()) < 0) {
        return init_failed(source_line::kClass);
    }

    Ref test = Ref::adopt(PyDict_New());
    if (!test || PyDict_SetItem(dict, state.dunder_test, test.get()) < 0) {
        return init_failed(source_line::kModule);
    }
    return 0;
}

int module_exec(PyObject *module) noexcept
{
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, kReinitialised);
        return -1;
    }
    if (PyType_Ready(&MethodType) < 0) {
        return -1;
    }
    state.module = Py_NewRef(module);
    if (run_body(module) < 0) {
        // Forgotten, so that a later import starts afresh with a new module.
        // Set just above, and run_body does not clear it.
        Py_CLEAR(state.module);  // GCOVR_EXCL_BR_LINE
        return -1;
    }
    return 0;
}

PyMethodDef module_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    SCHEME_INTERPRETER_SLOTS
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "actionhandler",
    kDoc,
    0,
    module_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace scheme

PyMODINIT_FUNC PyInit_actionhandler(void)
{
    return PyModuleDef_Init(&scheme::module_def);
}
