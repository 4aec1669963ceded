// Argument binding: places the positional and keyword arguments of a call on
// the method's parameters, rejects bad counts and keywords, checks the list
// types, and runs the operation.  Binding takes no references: the bound
// values are the caller's own, borrowed for the call.
#include "actionhandler.hpp"

namespace scheme {

namespace {

const char kCountError[] =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
const char kKeywordsMustBeStrings[] = "%.200s() keywords must be strings";
const char kMultipleValues[] =
    "%s() got multiple values for keyword argument '%U'";
const char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";
const char kIncorrectType[] =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";

constexpr Py_ssize_t kMaxParams = 3;

struct Signature {
    const char *name;  // the bare method name, as messages give it
    Func func;
    int line;  // the line that binding failures report
    Py_ssize_t count;
    // The parameter names, in order, as references to the state's slots: the
    // names themselves exist only once the module has executed.
    PyObject *const *params[kMaxParams + 1];
};

const Signature kDeleteSig = {
    "delete", Func::Delete, 9, 3, {&g.patterns, &g.flags, &g.regex, nullptr}};
const Signature kAddSig = {
    "add", Func::Add, 27, 2, {&g.patterns, &g.flags, nullptr, nullptr}};
const Signature kReplaceSig = {
    "replace", Func::Replace, 40, 2, {&g.rules, &g.flags, nullptr, nullptr}};

// --- failures, out of line so that the common path stays short -------------

[[gnu::cold]] int binding_failed(const Signature &sig) noexcept
{
    add_traceback(sig.func, sig.line);
    return -1;
}

[[gnu::cold]] int count_error(const Signature &sig, Py_ssize_t given) noexcept
{
    PyErr_Format(PyExc_TypeError, kCountError, sig.name, "exactly", sig.count,
                 "s", given);
    return binding_failed(sig);
}

[[gnu::cold]] int keyword_error(const Signature &sig, const char *format,
                                PyObject *name) noexcept
{
    PyErr_Format(PyExc_TypeError, format, sig.name, name);
    return binding_failed(sig);
}

[[gnu::cold]] int type_error(const Signature &sig, Py_ssize_t i,
                             PyObject *value) noexcept
{
    PyErr_Format(PyExc_TypeError, kIncorrectType,
                 PyUnicode_AsUTF8(*sig.params[i]), PyList_Type.tp_name,
                 Py_TYPE(value)->tp_name);
    return -1;
}

// --- keyword names --------------------------------------------------------------

// Equality of a parameter name with a keyword name, for the per-parameter
// lookup.  Exact strings are compared here without running any code; other
// names are asked through ==.  1, 0, or -1 with an exception set.
int keyword_equals(PyObject *param, PyObject *name) noexcept
{
    if (param == name) {
        return 1;
    }
    if (plain_str(param) && plain_str(name)) {
        return str_equal(param, name);
    }
    if ((param == Py_None && PyUnicode_CheckExact(name)) ||
        (name == Py_None && PyUnicode_CheckExact(param))) {
        return 0;
    }
    Ref result = Ref::adopt(PyObject_RichCompare(param, name, Py_EQ));
    if (!result) {
        return -1;
    }
    return truth(result.get());
}

// The string comparison of the keyword pass: same length and the same
// characters.  1, 0, or -1 with an exception set.
int same_string(PyObject *name, PyObject *param) noexcept
{
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(param)) {
        return 0;
    }
    int c = PyUnicode_Compare(name, param);
    if (c == 0) {
        return 1;
    }
    // A negative result means "less" unless an error stands beside it.
    return (c == -1 && PyErr_Occurred()) ? -1 : 0;
}

// Runs over every keyword name when some are left over after the
// per-parameter lookups: it rebinds, or reports the first offending name.
int keyword_pass(const Signature &sig, PyObject *const *kwvalues,
                 Py_ssize_t nargs, PyObject *kwnames, PyObject **bound) noexcept
{
    const Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < k; j++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, j);
        bool bound_here = false;
        for (Py_ssize_t i = nargs; i < sig.count && !bound_here; i++) {
            if (name == *sig.params[i]) {
                bound[i] = kwvalues[j];
                bound_here = true;
            }
        }
        if (bound_here) {
            continue;
        }
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, kKeywordsMustBeStrings, sig.name);
            return binding_failed(sig);
        }
        for (Py_ssize_t i = nargs; i < sig.count && !bound_here; i++) {
            int same = same_string(name, *sig.params[i]);
            if (same < 0) {
                return binding_failed(sig);
            }
            if (same) {
                bound[i] = kwvalues[j];
                bound_here = true;
            }
        }
        if (bound_here) {
            continue;
        }
        for (Py_ssize_t i = 0; i < nargs; i++) {
            int same = name == *sig.params[i] ? 1
                                               : same_string(name, *sig.params[i]);
            if (same < 0) {
                return binding_failed(sig);
            }
            if (same) {
                return keyword_error(sig, kMultipleValues, name);
            }
        }
        return keyword_error(sig, kUnexpectedKeyword, name);
    }
    return 0;
}

// Binding with keywords present.
[[gnu::noinline]] int bind_keywords(const Signature &sig,
                                    PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames,
                                    PyObject **bound) noexcept
{
    if (nargs > sig.count) {
        return count_error(sig, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        bound[i] = args[i];
    }
    PyObject *const *kwvalues = args + nargs;
    const Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
    Py_ssize_t remaining = k;
    for (Py_ssize_t i = nargs; i < sig.count; i++) {
        PyObject *param = *sig.params[i];
        Py_ssize_t taken = -1;
        // Names written as literals in calling code are interned, so the
        // identity scan finds them before any comparison is made.
        for (Py_ssize_t j = 0; j < k; j++) {
            if (PyTuple_GET_ITEM(kwnames, j) == param) {
                taken = j;
                break;
            }
        }
        for (Py_ssize_t j = 0; taken < 0 && j < k; j++) {
            int eq = keyword_equals(param, PyTuple_GET_ITEM(kwnames, j));
            if (eq < 0) {
                return binding_failed(sig);
            }
            if (eq) {
                taken = j;
            }
        }
        if (taken < 0) {
            return count_error(sig, i);
        }
        bound[i] = kwvalues[taken];
        remaining--;
    }
    if (remaining > 0) {
        return keyword_pass(sig, kwvalues, nargs, kwnames, bound);
    }
    return 0;
}

inline int bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                PyObject *kwnames, PyObject **bound) noexcept
{
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs != sig.count) {
            return count_error(sig, nargs);
        }
        for (Py_ssize_t i = 0; i < nargs; i++) {
            bound[i] = args[i];
        }
    } else if (bind_keywords(sig, args, nargs, kwnames, bound) < 0) {
        return -1;
    }
    // Both list parameters must be exactly lists: the operations walk their
    // item storage directly.
    for (Py_ssize_t i = 0; i < 2; i++) {
        if (!PyList_CheckExact(bound[i])) {
            return type_error(sig, i, bound[i]);
        }
    }
    return 0;
}

}  // namespace

PyObject *delete_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) noexcept
{
    PyObject *bound[3];
    if (bind(kDeleteSig, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return op_delete(bound[0], bound[1], bound[2]);
}

PyObject *add_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames) noexcept
{
    PyObject *bound[2];
    if (bind(kAddSig, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return op_add(bound[0], bound[1]);
}

PyObject *replace_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept
{
    PyObject *bound[2];
    if (bind(kReplaceSig, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return op_replace(bound[0], bound[1]);
}

PyMethodDef method_defs[3] = {
    {"delete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(delete_entry)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(add_entry)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"replace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(replace_entry)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
};

}  // namespace scheme
