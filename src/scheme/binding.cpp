// Argument binding: places the positional and keyword arguments of a call on
// the method's parameters, rejects bad counts and keywords, checks the list
// types, and runs the operation under the recursion guard.  Binding takes no
// references: the bound values are the caller's own, borrowed for the call.
#include "actionhandler.hpp"
#include "recursion.hpp"
#include "guards.hpp"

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

// A parameter's name object, from the row's slot.
inline PyObject *param(const MethodRow &sig, Py_ssize_t i) noexcept
{
    return state.*sig.varnames[i];
}

// --- failures, out of line so that the common path stays short -------------

[[gnu::cold]] int binding_failed(const MethodRow &sig) noexcept
{
    add_traceback(sig.function, sig.first_line);
    return -1;
}

[[gnu::cold]] int count_error(const MethodRow &sig, Py_ssize_t given) noexcept
{
    PyErr_Format(PyExc_TypeError, kCountError, sig.name, "exactly",
                 static_cast<Py_ssize_t>(sig.argcount), "s", given);
    return binding_failed(sig);
}

[[gnu::cold]] int keyword_error(const MethodRow &sig, const char *format,
                                PyObject *name) noexcept
{
    PyErr_Format(PyExc_TypeError, format, sig.name, name);
    return binding_failed(sig);
}

[[gnu::cold]] int type_error(const MethodRow &sig, Py_ssize_t i,
                             PyObject *value) noexcept
{
    PyErr_Format(PyExc_TypeError, kIncorrectType,
                 PyUnicode_AsUTF8(param(sig, i)), PyList_Type.tp_name,
                 Py_TYPE(value)->tp_name);
    return -1;
}

// --- keyword names --------------------------------------------------------------

// Equality of a parameter name with a keyword name, for the per-parameter
// lookup.  Exact strings are compared here without running any code; other
// names are asked through ==.  1, 0, or -1 with an exception set.
int keyword_equals(PyObject *param, PyObject *name) noexcept
{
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
int keyword_pass(const MethodRow &sig, PyObject *const *kwvalues,
                 Py_ssize_t nargs, PyObject *kwnames, PyObject **bound) noexcept
{
    const Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < k; j++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, j);
        bool bound_here = false;
        for (Py_ssize_t i = nargs; i < sig.argcount && !bound_here; i++) {
            if (name == param(sig, i)) {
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
        for (Py_ssize_t i = nargs; i < sig.argcount && !bound_here; i++) {
            int same = same_string(name, param(sig, i));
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
            int same = name == param(sig, i) ? 1
                                               : same_string(name, param(sig, i));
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
[[gnu::noinline]] int bind_keywords(const MethodRow &sig,
                                    PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames,
                                    PyObject **bound) noexcept
{
    if (nargs > sig.argcount) {
        return count_error(sig, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        bound[i] = args[i];
    }
    PyObject *const *kwvalues = args + nargs;
    const Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
    Py_ssize_t remaining = k;
    for (Py_ssize_t i = nargs; i < sig.argcount; i++) {
        PyObject *name = param(sig, i);
        Py_ssize_t taken = -1;
        // Names written as literals in calling code are interned, so the
        // identity scan finds them before any comparison is made.
        for (Py_ssize_t j = 0; j < k; j++) {
            if (PyTuple_GET_ITEM(kwnames, j) == name) {
                taken = j;
                break;
            }
        }
        for (Py_ssize_t j = 0; taken < 0 && j < k; j++) {
            int eq = keyword_equals(name, PyTuple_GET_ITEM(kwnames, j));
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

// The common call with keywords: each parameter after the positional ones
// named once, in order, by the very name object (as literal keywords in
// calling code are).  `bind_keywords` would bind just the same: each
// parameter's identity scan finds its name at its own place first, since
// the places before hold the other parameters' names, which are other
// objects; and no name is left over.  False, binding nothing, otherwise.
// The method's parameters are known here, so the loops are unrolled.
template <Method M>
inline bool bind_in_order(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          PyObject **bound) noexcept
{
    constexpr const MethodRow &sig = row(M);
    if (nargs + PyTuple_GET_SIZE(kwnames) != sig.argcount) {
        return false;
    }
    for (int i = 0; i < sig.argcount; i++) {
        if (i >= nargs && PyTuple_GET_ITEM(kwnames, i - nargs) != param(sig, i)) {
            return false;
        }
    }
    for (int i = 0; i < sig.argcount; i++) {
        bound[i] = args[i];
    }
    return true;
}

template <Method M>
inline int bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                PyObject **bound) noexcept
{
    constexpr const MethodRow &sig = row(M);
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs != sig.argcount) {
            return count_error(sig, nargs);
        }
        for (int i = 0; i < sig.argcount; i++) {
            bound[i] = args[i];
        }
    } else if (!bind_in_order<M>(args, nargs, kwnames, bound) &&
               bind_keywords(sig, args, nargs, kwnames, bound) < 0) {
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

// The operation of a method, on its bound arguments.
template <Method M>
PyObject *run(PyObject *const *bound) noexcept
{
    if constexpr (M == Method::Delete) {
        return op_delete(bound[0], bound[1], bound[2]);
    } else if constexpr (M == Method::Add) {
        return op_add(bound[0], bound[1]);
    } else {
        return op_replace(bound[0], bound[1]);
    }
}

}  // namespace

template <Method M>
PyObject *entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                PyObject *kwnames) noexcept
{
    PyObject *bound[kMaxParams];
    if (bind<M>(args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    RecursionGuard guard;
    if (!guard.entered()) {
        return nullptr;
    }
    return run<M>(bound);
}

template PyObject *entry<Method::Delete>(PyObject *, PyObject *const *,
                                         Py_ssize_t, PyObject *) noexcept;
template PyObject *entry<Method::Add>(PyObject *, PyObject *const *,
                                      Py_ssize_t, PyObject *) noexcept;
template PyObject *entry<Method::Replace>(PyObject *, PyObject *const *,
                                          Py_ssize_t, PyObject *) noexcept;

}  // namespace scheme
