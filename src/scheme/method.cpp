// The method object: the callable behind each static method of
// ActionHandler.  It calls through the vector call protocol, and it carries
// the metadata of a plain Python function (names, module, annotations, a code
// object) so that introspection, pickling and copying treat it like one.
#include "actionhandler.hpp"

#include <cstddef>
#include <memory>

namespace scheme {

namespace {

struct MethodObject {
    PyObject_HEAD
    Method method;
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

// The new value is in place before the old one is released, which can run
// a finaliser.
void set_slot(PyObject *&slot, PyObject *value) noexcept
{
    Py_XSETREF(slot, Py_XNewRef(value));
}

// --- calls ----------------------------------------------------------------------

PyObject *method_vectorcall(PyObject *self, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames) noexcept
{
    return row(as_method(self)->method).entry(self, args,
                                              PyVectorcall_NARGS(nargsf), kwnames);
}

const char kKeywordsMustBeStrings[] = "keywords must be strings";

struct MemFree {
    void operator()(PyObject **p) const noexcept { PyMem_Free(p); }
};

// The argument vector of a keyword-dictionary call: the positional
// arguments (borrowed from the tuple) followed by the keyword values, which
// it holds a reference to each.
class KeywordVector {
public:
    bool allocate(PyObject *const *positional, Py_ssize_t nargs,
                  Py_ssize_t k) noexcept
    {
        Py_ssize_t total;
        // Two counts of objects in memory: their sum does not overflow.
        if (__builtin_add_overflow(nargs, k, &total)) {  // GCOVR_EXCL_LINE
            return false;  // GCOVR_EXCL_LINE
        }
        // PyMem_New's own size check: `total` is far below its bound.
        items_.reset(PyMem_New(PyObject *, static_cast<size_t>(total)));  // GCOVR_EXCL_BR_LINE
        if (!items_) {
            return false;
        }
        nargs_ = nargs;
        for (Py_ssize_t i = 0; i < nargs; i++) {
            items_[i] = positional[i];
        }
        return true;
    }
    void push_value(PyObject *value) noexcept
    {
        items_[nargs_ + values_++] = Py_NewRef(value);
    }
    PyObject *const *get() const noexcept { return items_.get(); }
    ~KeywordVector()
    {
        for (Py_ssize_t i = 0; i < values_; i++) {
            Py_DECREF(items_[nargs_ + i]);
        }
    }

private:
    std::unique_ptr<PyObject *[], MemFree> items_;
    Py_ssize_t nargs_ = 0;
    Py_ssize_t values_ = 0;
};

// A call with a keyword dictionary (as through __call__): the dictionary is
// turned into the vector form that the method entry takes.  The host's own
// conversion is not used: it does not allow for the dictionary changing
// size while it is converted, which a finaliser run by the allocation of the
// names tuple can make it do.
PyObject *method_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept
{
    const Entry entry = row(as_method(self)->method).entry;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject *const *positional = &PyTuple_GET_ITEM(args, 0);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return entry(self, positional, nargs, nullptr);
    }
    const Py_ssize_t k = PyDict_GET_SIZE(kwargs);
    KeywordVector vector;
    if (!vector.allocate(positional, nargs, k)) {
        return PyErr_NoMemory();
    }
    Ref names = Ref::adopt(PyTuple_New(k));
    if (!names) {
        return nullptr;
    }
    // Making the tuple may have collected garbage, whose finalisers could
    // have changed the dictionary; the walk itself runs no caller code.
    if (PyDict_GET_SIZE(kwargs) != k) {
        PyErr_SetString(PyExc_RuntimeError,
                        "dictionary changed size during iteration");
        return nullptr;
    }
    bool all_strings = true;
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    // The size was checked just above and the walk runs no code: it yields `k` items.
    for (Py_ssize_t j = 0; j < k && PyDict_Next(kwargs, &pos, &key, &value); j++) {  // GCOVR_EXCL_BR_LINE
        PyTuple_SET_ITEM(names.get(), j, Py_NewRef(key));
        vector.push_value(value);
        all_strings = all_strings && PyUnicode_Check(key);
    }
    if (!all_strings) {
        PyErr_SetString(PyExc_TypeError, kKeywordsMustBeStrings);
        return nullptr;
    }
    return entry(self, vector.get(), nargs, names.get());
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
    PyObject *own_name = objects(m->method).name;
    set_slot(m->name, own_name);
    set_slot(m->qualname, own_name);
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
    // method_clear leaves the name and qualname set, and the code is never cleared.
    Py_CLEAR(m->name);  // GCOVR_EXCL_BR_LINE
    Py_CLEAR(m->qualname);  // GCOVR_EXCL_BR_LINE
    Py_CLEAR(m->code);  // GCOVR_EXCL_BR_LINE
    PyObject_GC_Del(self);
}

PyObject *method_repr(PyObject *self) noexcept
{
    PyObject *qualname = as_method(self)->qualname;
    // Never null: __qualname__ cannot be deleted, and method_clear sets it.
    if (qualname == nullptr) {  // GCOVR_EXCL_LINE
        return PyUnicode_FromFormat("<function at %p>", self);  // GCOVR_EXCL_LINE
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

Ref method_new(Method which, PyObject *annotations) noexcept
{
    MethodObject *m = PyObject_GC_New(MethodObject, &MethodType);
    if (m == nullptr) {
        return Ref();
    }
    const MethodObjects &made = objects(which);
    m->method = which;
    m->name = Py_NewRef(made.name);
    m->qualname = Py_NewRef(made.qualname);
    m->module = Py_NewRef(state.module_name);
    m->doc = nullptr;
    m->globals = Py_NewRef(state.module_dict);
    m->code = Py_NewRef(made.code);
    m->annotations = Py_XNewRef(annotations);
    m->defaults = nullptr;
    m->kwdefaults = nullptr;
    m->dict = nullptr;
    m->weakreflist = nullptr;
    m->vectorcall = method_vectorcall;
    PyObject_GC_Track(m);
    return Ref::adopt(reinterpret_cast<PyObject *>(m));
}

}  // namespace scheme
