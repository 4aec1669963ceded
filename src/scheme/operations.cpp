// The three list operations: delete, add and replace, side by side.
//
// Every walk is by index over the list's item storage, with the length read
// again before each step and the element in hand held by a reference of its
// own: equality, truth tests, item access, `get` and whatever the global `re`
// offers may run the caller's code, which can grow, shrink or empty the lists
// being walked.
#include "actionhandler.hpp"

namespace scheme {

namespace {

// Source lines of the steps, named by the traceback entries of failures.
namespace line {
constexpr int kDeleteNewList = 11;
constexpr int kDeleteRegexTruth = 15;
constexpr int kDeleteFullmatch = 16;
constexpr int kDeleteMembership = 20;
constexpr int kDeleteAppend = 24;

constexpr int kAddMembership = 33;
constexpr int kAddAppend = 36;

constexpr int kReplaceNewList = 42;
constexpr int kReplacePattern = 46;
constexpr int kReplaceReplacement = 47;
constexpr int kReplaceGet = 48;
constexpr int kReplaceRegexTruth = 50;
constexpr int kReplaceFullmatch = 51;
constexpr int kReplaceAppendMatch = 52;
constexpr int kReplaceEquality = 56;
constexpr int kReplaceAppendEqual = 57;
constexpr int kReplaceAppendFlag = 61;
}  // namespace line

// Each place that looks up the global `re` keeps its own cache.
GlobalCache delete_re_cache;
GlobalCache replace_re_cache;

// re.fullmatch(pattern, flag), looked up afresh at every test, and the truth
// of its result.  1, 0, or -1 with an exception set.
int whole_flag_match(GlobalCache &cache, PyObject *pattern,
                     PyObject *flag) noexcept
{
    Ref re = Ref::adopt(lookup_global(g.re, cache));
    if (!re) {
        return -1;
    }
    Ref fullmatch = Ref::adopt(PyObject_GetAttr(re.get(), g.fullmatch));
    if (!fullmatch) {
        return -1;
    }
    re.reset();
    PyObject *args[2] = {pattern, flag};
    Ref result =
        Ref::adopt(PyObject_Vectorcall(fullmatch.get(), args, 2, nullptr));
    if (!result) {
        return -1;
    }
    fullmatch.reset();
    return truth(result.get());
}

// The item of a rule under a key: a dictionary lookup for an exact dict (an
// absent key raises KeyError carrying the key), the generic subscript for
// anything else, so that dict subclasses and other mappings answer as their
// own subscript does.  New reference.
PyObject *rule_item(PyObject *rule, PyObject *key) noexcept
{
    if (PyDict_CheckExact(rule)) {
        PyObject *value = PyDict_GetItemWithError(rule, key);
        if (value != nullptr) {
            return Py_NewRef(value);
        }
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        return nullptr;
    }
    return PyObject_GetItem(rule, key);
}

// Element 0 of a rule's replacement value.  New reference.
PyObject *first_element(PyObject *value) noexcept
{
    if (PyList_CheckExact(value) && PyList_GET_SIZE(value) > 0) {
        return Py_NewRef(PyList_GET_ITEM(value, 0));
    }
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) > 0) {
        return Py_NewRef(PyTuple_GET_ITEM(value, 0));
    }
    return PyObject_GetItem(value, g.zero);
}

}  // namespace

// delete(patterns, flags, regex): the flags that no pattern matches, in order.
PyObject *op_delete(PyObject *patterns, PyObject *flags,
                    PyObject *regex) noexcept
{
    // Declared first so that, on a failure, the result is dropped before the
    // flag and pattern in hand.
    Ref flag;
    Ref pattern;
    Ref new_flags = Ref::adopt(PyList_New(0));
    if (!new_flags) {
        return fail_at(Func::Delete, line::kDeleteNewList);
    }
    Ref flags_walk = Ref::retain(flags);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flags); i++) {
        flag = Ref::retain(PyList_GET_ITEM(flags, i));
        bool match = false;
        Ref patterns_walk = Ref::retain(patterns);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(patterns); j++) {
            pattern = Ref::retain(PyList_GET_ITEM(patterns, j));
            // The truth of `regex` is taken at every step: its __bool__ may
            // answer differently each time.
            int use_regex = truth(regex);
            if (use_regex < 0) {
                return fail_at(Func::Delete, line::kDeleteRegexTruth);
            }
            if (use_regex) {
                int m = whole_flag_match(delete_re_cache, pattern.get(),
                                         flag.get());
                if (m < 0) {
                    return fail_at(Func::Delete, line::kDeleteFullmatch);
                }
                if (m) {
                    match = true;
                    break;
                }
            } else {
                // Membership in the whole list, not a test against `pattern`.
                int m = PySequence_Contains(patterns, flag.get());
                if (m < 0) {
                    return fail_at(Func::Delete, line::kDeleteMembership);
                }
                if (m) {
                    match = true;
                    break;
                }
            }
        }
        patterns_walk.reset();
        if (!match && PyList_Append(new_flags.get(), flag.get()) < 0) {
            return fail_at(Func::Delete, line::kDeleteAppend);
        }
    }
    return new_flags.release();
}

// add(patterns, flags): appends patterns[0] to flags unless some pattern is
// already there; returns flags itself.
PyObject *op_add(PyObject *patterns, PyObject *flags) noexcept
{
    Ref opt_name;
    Ref patterns_walk = Ref::retain(patterns);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns);) {
        opt_name = Ref::retain(PyList_GET_ITEM(patterns, i));
        i++;
        int found = PySequence_Contains(flags, opt_name.get());
        if (found < 0) {
            return fail_at(Func::Add, line::kAddMembership);
        }
        if (found) {
            return Py_NewRef(flags);
        }
    }
    patterns_walk.reset();
    // The list as it stands now: the membership tests may have changed it.
    Ref first = PyList_GET_SIZE(patterns) > 0
                    ? Ref::retain(PyList_GET_ITEM(patterns, 0))
                    : Ref::adopt(PyObject_GetItem(patterns, g.zero));
    if (!first || PyList_Append(flags, first.get()) < 0) {
        return fail_at(Func::Add, line::kAddAppend);
    }
    return Py_NewRef(flags);
}

// replace(rules, flags): each flag replaced by the replacement of the first
// rule that matches it, or kept.
PyObject *op_replace(PyObject *rules, PyObject *flags) noexcept
{
    Ref flag;
    Ref rule;
    Ref pattern;
    Ref replacement;
    Ref regex;
    Ref new_flags = Ref::adopt(PyList_New(0));
    if (!new_flags) {
        return fail_at(Func::Replace, line::kReplaceNewList);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flags); i++) {
        flag = Ref::retain(PyList_GET_ITEM(flags, i));
        bool modified = false;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(rules); j++) {
            rule = Ref::retain(PyList_GET_ITEM(rules, j));

            // All three values are taken, in this order, before the rule is
            // tested: a malformed rule fails even when it would not match.
            pattern = Ref::adopt(rule_item(rule.get(), g.pattern));
            if (!pattern) {
                return fail_at(Func::Replace, line::kReplacePattern);
            }
            {
                Ref value = Ref::adopt(rule_item(rule.get(), g.replacement));
                if (!value) {
                    return fail_at(Func::Replace, line::kReplaceReplacement);
                }
                replacement = Ref::adopt(first_element(value.get()));
                if (!replacement) {
                    return fail_at(Func::Replace, line::kReplaceReplacement);
                }
            }
            {
                Ref get = Ref::adopt(PyObject_GetAttr(rule.get(), g.get));
                if (!get) {
                    return fail_at(Func::Replace, line::kReplaceGet);
                }
                regex = Ref::adopt(
                    PyObject_Call(get.get(), g.regex_pair, nullptr));
                if (!regex) {
                    return fail_at(Func::Replace, line::kReplaceGet);
                }
            }

            int use_regex = truth(regex.get());
            if (use_regex < 0) {
                return fail_at(Func::Replace, line::kReplaceRegexTruth);
            }
            if (use_regex) {
                int m = whole_flag_match(replace_re_cache, pattern.get(),
                                         flag.get());
                if (m < 0) {
                    return fail_at(Func::Replace, line::kReplaceFullmatch);
                }
                if (m) {
                    if (PyList_Append(new_flags.get(), replacement.get()) < 0) {
                        return fail_at(Func::Replace,
                                       line::kReplaceAppendMatch);
                    }
                    modified = true;
                    break;
                }
            } else {
                Ref eq = Ref::adopt(
                    PyObject_RichCompare(flag.get(), pattern.get(), Py_EQ));
                if (!eq) {
                    return fail_at(Func::Replace, line::kReplaceEquality);
                }
                int m = truth(eq.get());
                if (m < 0) {
                    return fail_at(Func::Replace, line::kReplaceEquality);
                }
                if (m) {
                    if (PyList_Append(new_flags.get(), replacement.get()) < 0) {
                        return fail_at(Func::Replace,
                                       line::kReplaceAppendEqual);
                    }
                    modified = true;
                    break;
                }
            }
        }
        if (!modified && PyList_Append(new_flags.get(), flag.get()) < 0) {
            return fail_at(Func::Replace, line::kReplaceAppendFlag);
        }
    }
    return new_flags.release();
}

}  // namespace scheme
