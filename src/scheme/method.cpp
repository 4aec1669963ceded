// The method object: the callable behind each static method of
// ActionHandler.  It calls through the vector call protocol, and it carries
// the metadata of a plain Python function (names, module, annotations, a code
// object) so that introspection, pickling and copying treat it like one.
#include "actionhandler.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace scheme {

namespace {

struct MethodObject {
    PyObject_HEAD
    PyMethodDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *code;
    PyObject *annotations;
    PyObject *defaults;
    PyObject *kwdefaults;
    PyObject *dict;
    PyObject *weakreflist;
    vectorcallfunc vectorcall;
};

MethodObject *as_method(PyObject *self) noexcept
{
    return reinterpret_cast<MethodObject *>(self);
}

PyObject *new_ref_or_none(PyObject *value) noexcept
{
    return Py_NewRef(value != nullptr ? value : Py_None);
}

void set_slot(PyObject *&slot, PyObject *value) noexcept
{
    PyObject *old = slot;
    slot = Py_XNewRef(value);
    Py_XDECREF(old);
}

PyCFunctionFastWithKeywords entry_of(PyObject *self) noexcept
{
    return reinterpret_cast<PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)(void)>(as_method(self)->def->ml_meth));
}

// --- calls ----------------------------------------------------------------------

// The lowest stack address that a call may start from, for this thread: the
// bottom of the thread's stack plus room for what runs below the method
// (the interpreter's own functions, the regular expression engine, the
// unwinding of an error).  0 until measured; 1 when the stack is unknown.
constexpr size_t kStackReserve = 256 * 1024;
thread_local uintptr_t stack_floor [[gnu::tls_model("initial-exec")]] = 0;

[[gnu::cold]] void measure_stack() noexcept
{
    stack_floor = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 2 * kStackReserve) {
        stack_floor = reinterpret_cast<uintptr_t>(low) + kStackReserve;
    }
    pthread_attr_destroy(&attr);
}

// Calls that lead back into a method through C code alone (a `fullmatch`
// that is itself a method, or a functools.partial of one) recurse on the C
// stack with no Python frame in between.  Each call is counted as a Python
// function's frame would be, and is refused, with the interpreter's
// RecursionError, when the stack left could not hold it: interpreters count
// C calls against a limit of their own, which can exceed what a default
// stack holds.
class RecursionGuard {
public:
    RecursionGuard() noexcept
    {
        if (stack_floor == 0) {
            measure_stack();
        }
        char here;
        if (reinterpret_cast<uintptr_t>(&here) < stack_floor) {
            PyErr_Format(PyExc_RecursionError,
                         "maximum recursion depth exceeded%s",
                         compat::kRecursionWhere);
            return;
        }
        entered_ = compat::enter_recursive_call() == 0;
    }
    ~RecursionGuard()
    {
        if (entered_) {
            compat::leave_recursive_call();
        }
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_ = false;
};

PyObject *call_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) noexcept
{
    RecursionGuard guard;
    if (!guard) {
        return nullptr;
    }
    return entry_of(self)(self, args, nargs, kwnames);
}

PyObject *method_vectorcall(PyObject *self, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames) noexcept
{
    return call_entry(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

const char kKeywordsMustBeStrings[] = "keywords must be strings";

// A call with a keyword dictionary (as through __call__): the dictionary is
// turned into the vector form that the method entry takes.
PyObject *method_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept
{
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject *const *positional = &PyTuple_GET_ITEM(args, 0);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return call_entry(self, positional, nargs, nullptr);
    }
    const Py_ssize_t k = PyDict_GET_SIZE(kwargs);
    Py_ssize_t total;
    if (__builtin_add_overflow(nargs, k, &total)) {
        return PyErr_NoMemory();
    }
    PyObject **vector = PyMem_New(PyObject *, static_cast<size_t>(total));
    if (vector == nullptr) {
        return PyErr_NoMemory();
    }
    Ref names = Ref::adopt(PyTuple_New(k));
    if (!names) {
        PyMem_Free(vector);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        vector[i] = positional[i];
    }
    // Making the tuple may have collected garbage, whose finalisers could
    // have changed the dictionary; the walk itself runs no caller code.
    if (PyDict_GET_SIZE(kwargs) != k) {
        PyMem_Free(vector);
        PyErr_SetString(PyExc_RuntimeError,
                        "dictionary changed size during iteration");
        return nullptr;
    }
    bool all_strings = true;
    Py_ssize_t pos = 0;
    Py_ssize_t j = 0;
    PyObject *key;
    PyObject *value;
    while (j < k && PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), j, Py_NewRef(key));
        vector[nargs + j] = Py_NewRef(value);
        all_strings = all_strings && PyUnicode_Check(key);
        j++;
    }
    PyObject *result;
    if (all_strings) {
        result = call_entry(self, vector, nargs, names.get());
    } else {
        PyErr_SetString(PyExc_TypeError, kKeywordsMustBeStrings);
        result = nullptr;
    }
    for (Py_ssize_t i = nargs; i < nargs + j; i++) {
        Py_DECREF(vector[i]);
    }
    PyMem_Free(vector);
    return result;
}

// Like a plain function: bound when fetched through an instance.
PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// --- lifetime ---------------------------------------------------------------------

int method_traverse(PyObject *self, visitproc visit, void *arg) noexcept
{
    MethodObject *m = as_method(self);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module);
    Py_VISIT(m->doc);
    Py_VISIT(m->globals);
    Py_VISIT(m->code);
    Py_VISIT(m->annotations);
    Py_VISIT(m->defaults);
    Py_VISIT(m->kwdefaults);
    Py_VISIT(m->dict);
    return 0;
}

int method_clear(PyObject *self) noexcept
{
    MethodObject *m = as_method(self);
    // The code object and the names stay: a code object cannot lead back
    // here, and the names (which could be str subclasses in a cycle) are
    // only replaced by the method's own interned name.
    set_slot(m->name, g.method_name[m->def - method_defs]);
    set_slot(m->qualname, g.method_name[m->def - method_defs]);
    Py_CLEAR(m->module);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->globals);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->defaults);
    Py_CLEAR(m->kwdefaults);
    Py_CLEAR(m->dict);
    return 0;
}

void method_dealloc(PyObject *self) noexcept
{
    PyObject_GC_UnTrack(self);
    MethodObject *m = as_method(self);
    if (m->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    method_clear(self);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->code);
    PyObject_GC_Del(self);
}

PyObject *method_repr(PyObject *self) noexcept
{
    PyObject *qualname = as_method(self)->qualname;
    if (qualname == nullptr) {
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    return PyUnicode_FromFormat("<function %U at %p>", qualname, self);
}

// Pickled by reference: the module name and this qualified name find the
// method again through the class.
PyObject *method_reduce(PyObject *self, PyObject *) noexcept
{
    return new_ref_or_none(as_method(self)->qualname);
}

// --- attributes ---------------------------------------------------------------------

const char kNameMustBeString[] = "__name__ must be set to a string object";
const char kQualnameMustBeString[] =
    "__qualname__ must be set to a string object";
const char kAnnotationsMustBeDict[] =
    "__annotations__ must be set to a dict object";
const char kDefaultsMustBeTuple[] = "__defaults__ must be set to a tuple object";
const char kKwdefaultsMustBeDict[] =
    "__kwdefaults__ must be set to a dict object";
const char kDictNotDeletable[] = "function's dictionary may not be deleted";
const char kDictNotDict[] = "setting function's dictionary to a non-dict";
const char kDefaultsIgnored[] =
    "__defaults__ of a scheme.actionhandler method is stored but never used "
    "in its calls";
const char kKwdefaultsIgnored[] =
    "__kwdefaults__ of a scheme.actionhandler method is stored but never used "
    "in its calls";

PyObject *get_name(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->name);
}

int set_name(PyObject *self, PyObject *value, void *) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, kNameMustBeString);
        return -1;
    }
    set_slot(as_method(self)->name, value);
    return 0;
}

PyObject *get_qualname(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->qualname);
}

int set_qualname(PyObject *self, PyObject *value, void *) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, kQualnameMustBeString);
        return -1;
    }
    set_slot(as_method(self)->qualname, value);
    return 0;
}

PyObject *get_annotations(PyObject *self, void *) noexcept
{
    MethodObject *m = as_method(self);
    if (m->annotations == nullptr) {
        m->annotations = PyDict_New();
        if (m->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(m->annotations);
}

int set_annotations(PyObject *self, PyObject *value, void *) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, kAnnotationsMustBeDict);
        return -1;
    }
    set_slot(as_method(self)->annotations, value);
    return 0;
}

PyObject *get_code(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->code);
}

PyObject *get_defaults(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->defaults);
}

// The value is stored in any case; when the warnings filters turn the
// warning into an error, the assignment fails with it.
int set_defaults(PyObject *self, PyObject *value, void *) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, kDefaultsMustBeTuple);
        return -1;
    }
    set_slot(as_method(self)->defaults, value);
    return PyErr_WarnEx(PyExc_RuntimeWarning, kDefaultsIgnored, 1);
}

PyObject *get_kwdefaults(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->kwdefaults);
}

int set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, kKwdefaultsMustBeDict);
        return -1;
    }
    set_slot(as_method(self)->kwdefaults, value);
    return PyErr_WarnEx(PyExc_RuntimeWarning, kKwdefaultsIgnored, 1);
}

PyObject *get_closure(PyObject *, void *) noexcept { Py_RETURN_NONE; }

// __module__ and __doc__ take any object; deleting either leaves None.
PyObject *get_module(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->module);
}

int set_module(PyObject *self, PyObject *value, void *) noexcept
{
    set_slot(as_method(self)->module, value);
    return 0;
}

PyObject *get_doc(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->doc);
}

int set_doc(PyObject *self, PyObject *value, void *) noexcept
{
    set_slot(as_method(self)->doc, value);
    return 0;
}

PyObject *get_globals(PyObject *self, void *) noexcept
{
    return new_ref_or_none(as_method(self)->globals);
}

PyObject *get_dict(PyObject *self, void *) noexcept
{
    MethodObject *m = as_method(self);
    if (m->dict == nullptr) {
        m->dict = PyDict_New();
        if (m->dict == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(m->dict);
}

int set_dict(PyObject *self, PyObject *value, void *) noexcept
{
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, kDictNotDeletable);
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, kDictNotDict);
        return -1;
    }
    set_slot(as_method(self)->dict, value);
    return 0;
}

PyGetSetDef method_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject MethodType = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "scheme.actionhandler.native_function";
    t.tp_basicsize = sizeof(MethodObject);
    t.tp_dealloc = method_dealloc;
    t.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    t.tp_repr = method_repr;
    t.tp_call = method_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                 Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = method_traverse;
    t.tp_clear = method_clear;
    t.tp_weaklistoffset = offsetof(MethodObject, weakreflist);
    t.tp_methods = method_methods;
    t.tp_getset = method_getset;
    t.tp_descr_get = method_descr_get;
    t.tp_dictoffset = offsetof(MethodObject, dict);
    return t;
}();

PyObject *method_new(Method which, PyObject *annotations) noexcept
{
    MethodObject *m = PyObject_GC_New(MethodObject, &MethodType);
    if (m == nullptr) {
        return nullptr;
    }
    m->def = &method_defs[which];
    m->name = Py_NewRef(g.method_name[which]);
    m->qualname = Py_NewRef(g.qualname[which]);
    m->module = Py_NewRef(g.module_name);
    m->doc = nullptr;
    m->globals = Py_NewRef(g.module_dict);
    m->code = Py_NewRef(g.code[which]);
    m->annotations = Py_XNewRef(annotations);
    m->defaults = nullptr;
    m->kwdefaults = nullptr;
    m->dict = nullptr;
    m->weakreflist = nullptr;
    m->vectorcall = method_vectorcall;
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject *>(m);
}

}  // namespace scheme
