// The module definition, its create and execute steps, and the module body:
// the imports, the class ActionHandler and the module globals.
#include "actionhandler.hpp"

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

// Source lines of the module body, named by the traceback entries of its
// failures.
constexpr int kLineModule = 1;
constexpr int kLineImportRe = 4;
constexpr int kLineImportTyping = 5;
constexpr int kLineClass = 8;
constexpr int kMethodLine[3] = {9, 27, 40};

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
    if (id == -1) {
        return nullptr;
    }
    if (g.interpreter_id == -1) {
        g.interpreter_id = id;
    } else if (g.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError, kInterpreterChanged);
        return nullptr;
    }
    // Every import after the first execution started gets that same module:
    // the body runs once per process.
    if (g.module != nullptr) {
        // The interpreter drops the state pointer of whatever module this
        // step returns without freeing it, and allocates a fresh one (empty,
        // as the state size is 0) when it executes the module again.  Freed
        // here, it does not leak a block at every import of the recorded
        // module.
        PyMem_Free(PyModule_GetState(g.module));
        return Py_NewRef(g.module);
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

PyObject *import_through_machinery(PyObject *name, PyObject *fromlist) noexcept
{
    Ref locals = Ref::adopt(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    return PyImport_ImportModuleLevelObject(name, g.module_dict, locals.get(),
                                            fromlist, 0);
}

// A module already in sys.modules is used as it is, unless its spec says it
// is still initialising, in which case the machinery is asked (and waits for
// it, or reports the circular import).  None there is no module but a block
// on the import, which the machinery reports as the import statement does.
PyObject *import_module(PyObject *name) noexcept
{
    Ref module = Ref::adopt(PyImport_GetModule(name));
    if (module && module.get() != Py_None) {
        bool initializing = false;
        Ref spec = Ref::adopt(PyObject_GetAttr(module.get(), g.dunder_spec));
        if (spec) {
            Ref value = Ref::adopt(PyObject_GetAttr(spec.get(), g.initializing));
            initializing = value && PyObject_IsTrue(value.get()) > 0;
        }
        if (!initializing) {
            PyErr_Clear();
            return module.release();
        }
    }
    PyErr_Clear();
    return import_through_machinery(name, nullptr);
}

// `from module import name`, with the fallback to a submodule entry
// "module.name" in sys.modules.
PyObject *import_from(PyObject *module, PyObject *name) noexcept
{
    PyObject *value = PyObject_GetAttr(module, name);
    if (value != nullptr) {
        return value;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref module_name = Ref::adopt(PyObject_GetAttr(module, g.dunder_name));
        Ref prefix;
        Ref key;
        if (module_name) {
            prefix = Ref::adopt(PyUnicode_Concat(module_name.get(), g.dot));
        }
        if (prefix) {
            key = Ref::adopt(PyUnicode_Concat(prefix.get(), name));
        }
        if (key) {
            value = PyImport_GetModule(key.get());
            if (value != nullptr) {
                return value;
            }
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, kCannotImport, name);
    return nullptr;
}

// --- constants of the methods ------------------------------------------------

PyObject *make_tuple(std::initializer_list<PyObject *> items) noexcept
{
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (t == nullptr) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject *item : items) {
        PyTuple_SET_ITEM(t, i++, Py_NewRef(item));
    }
    return t;
}

int make_method_constants() noexcept
{
    if (g.regex_pair == nullptr &&
        (g.regex_pair = make_tuple({g.regex, Py_False})) == nullptr) {
        return -1;
    }
    if (g.code[M_REPLACE] != nullptr) {
        return 0;
    }
    if (g.varnames[M_DELETE] == nullptr &&
        (g.varnames[M_DELETE] =
             make_tuple({g.patterns, g.flags, g.regex, g.new_flags, g.flag,
                         g.match, g.pattern})) == nullptr) {
        return -1;
    }
    if (g.varnames[M_ADD] == nullptr &&
        (g.varnames[M_ADD] = make_tuple({g.patterns, g.flags, g.opt_name})) ==
            nullptr) {
        return -1;
    }
    if (g.varnames[M_REPLACE] == nullptr &&
        (g.varnames[M_REPLACE] = make_tuple(
             {g.rules, g.flags, g.new_flags, g.flag, g.modified, g.rule,
              g.pattern, g.replacement, g.regex})) == nullptr) {
        return -1;
    }
    Ref empty_bytes = Ref::adopt(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_bytes) {
        return -1;
    }
    const int argcount[3] = {3, 2, 2};
    for (int m = 0; m < 3; m++) {
        if (g.code[m] != nullptr) {
            continue;
        }
        PyObject *t = g.empty_tuple;
        g.code[m] = compat::code_new(
            argcount[m], static_cast<int>(PyTuple_GET_SIZE(g.varnames[m])), 0,
            CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes.get(), t, t,
            g.varnames[m], t, t, g.filename, g.method_name[m],
            g.method_name[m], kMethodLine[m], empty_bytes.get(),
            empty_bytes.get());
        if (g.code[m] == nullptr) {
            return -1;
        }
    }
    return 0;
}

// The annotations of a method, as strings, in parameter order.
PyObject *make_annotations(Method m) noexcept
{
    Ref ann = Ref::adopt(PyDict_New());
    if (!ann) {
        return nullptr;
    }
    PyObject *d = ann.get();
    int rc;
    switch (m) {
    case M_DELETE:
        rc = (PyDict_SetItem(d, g.patterns, g.ann_list_str) < 0 ||
              PyDict_SetItem(d, g.flags, g.ann_list_str) < 0 ||
              PyDict_SetItem(d, g.regex, g.ann_bool) < 0)
                 ? -1
                 : 0;
        break;
    case M_ADD:
        rc = (PyDict_SetItem(d, g.patterns, g.ann_list_str) < 0 ||
              PyDict_SetItem(d, g.flags, g.ann_list_str) < 0)
                 ? -1
                 : 0;
        break;
    default:
        rc = (PyDict_SetItem(d, g.rules, g.ann_list_dict) < 0 ||
              PyDict_SetItem(d, g.flags, g.ann_list_str) < 0)
                 ? -1
                 : 0;
        break;
    }
    if (rc < 0 || PyDict_SetItem(d, g.return_key, g.ann_list_str) < 0) {
        return nullptr;
    }
    return ann.release();
}

// Makes the method object for `m`, wraps it in staticmethod and stores the
// wrapper in the class namespace.
int add_method(PyObject *ns, Method m) noexcept
{
    Ref ann = Ref::adopt(make_annotations(m));
    if (!ann) {
        return -1;
    }
    Ref method = Ref::adopt(method_new(m, ann.get()));
    if (!method) {
        return -1;
    }
    Ref wrapped = Ref::adopt(PyObject_CallOneArg(g.staticmethod, method.get()));
    if (!wrapped) {
        return -1;
    }
    return PyDict_SetItem(ns, g.method_name[m], wrapped.get());
}

// --- execute step -------------------------------------------------------------

int init_failed(int line) noexcept
{
    add_traceback(Func::Init, line);
    return -1;
}

void replace_state(PyObject *&slot, PyObject *value) noexcept
{
    PyObject *old = slot;
    slot = Py_NewRef(value);
    Py_XDECREF(old);
}

// Steps 2 onwards of the execute step; the module is recorded by the caller.
int run_body(PyObject *module) noexcept
{
    PyObject *dict = PyModule_GetDict(module);
    replace_state(g.module_dict, dict);

    PyObject *builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    replace_state(g.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) {
        return -1;
    }

    // Only the major and minor version matter to the extension interface.
    const int major = static_cast<int>(Py_Version >> 24);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        char message[200];
        PyOS_snprintf(message, sizeof message, kVersionMismatch,
                      PY_MAJOR_VERSION, PY_MINOR_VERSION,
                      "scheme.actionhandler", "does not match", major, minor);
        if (PyErr_WarnEx(nullptr, message, 1) < 0) {
            return -1;
        }
    }

    if (make_names() < 0) {
        return -1;
    }

    PyObject *modules = PyImport_GetModuleDict();
    int present = PySequence_Contains(modules, g.module_name);
    if (present < 0 ||
        (present == 0 &&
         PyObject_SetItem(modules, g.module_name, module) < 0)) {
        return init_failed(kLineModule);
    }

    Ref staticmethod =
        Ref::adopt(lookup_builtin(g.staticmethod_name));
    if (!staticmethod) {
        return init_failed(kLineModule);
    }
    replace_state(g.staticmethod, staticmethod.get());

    if (make_method_constants() < 0) {
        return init_failed(kLineModule);
    }

    {
        Ref re = Ref::adopt(import_module(g.re));
        if (!re || PyDict_SetItem(dict, g.re, re.get()) < 0) {
            return init_failed(kLineImportRe);
        }
    }

    {
        Ref fromlist = Ref::adopt(PyList_New(2));
        if (!fromlist) {
            return init_failed(kLineImportTyping);
        }
        PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(g.List));
        PyList_SET_ITEM(fromlist.get(), 1, Py_NewRef(g.Dict));
        Ref typing =
            Ref::adopt(import_through_machinery(g.typing, fromlist.get()));
        if (!typing) {
            return init_failed(kLineImportTyping);
        }
        for (PyObject *name : {g.List, g.Dict}) {
            Ref value = Ref::adopt(import_from(typing.get(), name));
            if (!value || PyDict_SetItem(dict, name, value.get()) < 0) {
                return init_failed(kLineImportTyping);
            }
        }
    }

    Ref ns = Ref::adopt(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), g.dunder_module, g.module_name) < 0 ||
        PyDict_SetItem(ns.get(), g.dunder_qualname, g.class_name) < 0) {
        return init_failed(kLineClass);
    }
    for (Method m : {M_DELETE, M_ADD, M_REPLACE}) {
        if (add_method(ns.get(), m) < 0) {
            return init_failed(kMethodLine[m]);
        }
    }
    Ref cls = Ref::adopt(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PyType_Type), g.class_name,
        g.empty_tuple, ns.get(), nullptr));
    if (!cls || PyDict_SetItem(dict, g.class_name, cls.get()) < 0) {
        return init_failed(kLineClass);
    }

    Ref test = Ref::adopt(PyDict_New());
    if (!test || PyDict_SetItem(dict, g.dunder_test, test.get()) < 0) {
        return init_failed(kLineModule);
    }
    return 0;
}

int module_exec(PyObject *module) noexcept
{
    if (g.module != nullptr) {
        if (g.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, kReinitialised);
        return -1;
    }
    if (PyType_Ready(&MethodType) < 0) {
        return -1;
    }
    g.module = Py_NewRef(module);
    if (run_body(module) < 0) {
        // Forgotten, so that a later import starts afresh with a new module.
        Py_CLEAR(g.module);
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
