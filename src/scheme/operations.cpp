// The three list operations: delete, add and replace, side by side.
//
// Every walk is by index over the list's item storage, with the length read
// again before each step and the element in hand held by a reference of its
// own: equality, truth tests, item access, `get` and whatever the global `re`
// offers may run the caller's code, which can grow, shrink or empty the lists
// being walked.
#include "actionhandler.hpp"

#include <cstdint>
#include <utility>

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

// Each place that looks up the global `re` keeps its own caches: of the
// global itself, and of its attribute `fullmatch`.
struct ReCache {
    GlobalCache global;
    AttrCache attr;
};
ReCache delete_re_cache;
ReCache replace_re_cache;

// re.fullmatch(pattern, flag), with `re` and its `fullmatch` found again at
// every test (the caches give just what a fresh lookup would), and the truth
// of its result.  1, 0, or -1 with an exception set.
int whole_flag_match(ReCache &cache, PyObject *pattern,
                     PyObject *flag) noexcept
{
    Ref re = Ref::adopt(lookup_global(g.re, cache.global));
    if (!re) {
        return -1;
    }
    Ref fullmatch = Ref::adopt(module_attr(re.get(), g.fullmatch, cache.attr));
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

// --- shortcuts that run no caller code ------------------------------------
//
// Each shortcut below is taken only behind a guard on exact built-in types,
// where the host's own operation would run none of the caller's code and its
// outcome is known; whenever the guard fails the general walk runs instead.

// `item in list` for an exact list, as the list's own membership test
// makes it: every element in turn, identity first, then `element == item`.
// A plain str element against a plain str item is compared here, since no
// caller code can run for it; any other pair goes through the host's
// comparison.  1, 0, or -1 with an exception set.
int list_contains(PyObject *list, PyObject *item) noexcept
{
    const bool plain_item = plain_str(item);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject *element = PyList_GET_ITEM(list, i);
        if (element == item) {
            return 1;
        }
        if (plain_item && plain_str(element)) {
            if (str_equal(element, item)) {
                return 1;
            }
            continue;
        }
        // Held across the comparison, which may drop it from the list.
        Ref held = Ref::retain(element);
        int cmp = PyObject_RichCompareBool(element, item, Py_EQ);
        if (cmp != 0) {
            return cmp;
        }
    }
    return 0;
}

bool all_plain_str(PyObject *list) noexcept
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        if (!plain_str(PyList_GET_ITEM(list, i))) {
            return false;
        }
    }
    return true;
}

// `flag in patterns` for a plain str flag and a list known to hold plain
// strs only: `list_contains` without its per-element guard.
bool contains_str(PyObject *patterns, PyObject *flag) noexcept
{
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(patterns); j++) {
        if (str_equal(PyList_GET_ITEM(patterns, j), flag)) {
            return true;
        }
    }
    return false;
}

// Replacing a local that holds the last reference to its object frees the
// object, which can run caller code (a finaliser).
inline bool may_free(const Ref &local) noexcept
{
    return local && Py_REFCNT(local.get()) == 1;
}

// Makes `local` hold `value` unless that would free the object it holds;
// reports whether it did.  Checked right before each release, so that an
// object held by several locals is caught at the release that frees it.
inline bool assign_without_freeing(Ref &local, PyObject *value) noexcept
{
    if (local.get() != value && may_free(local)) {
        return false;
    }
    local = Ref::retain(value);
    return true;
}

// Rules past this index always take the general walk; the table lives in
// the call's own frame, so that a call allocates nothing but its result.
constexpr Py_ssize_t kRuleTable = 64;

// The entries of an exact dict rule under "pattern", "replacement" and
// "regex", read in one walk over its items, which also checks that every key
// is a plain str: then each of the dict's own lookups would compare
// characters and run no caller code, and would find just the entry this walk
// finds.  Borrowed pointers, null for an absent key; false when some key is
// not a plain str.
struct RuleEntries {
    PyObject *pattern;
    PyObject *item;
    PyObject *regex;
};

bool scan_rule(PyObject *rule, RuleEntries &out) noexcept
{
    out = RuleEntries{nullptr, nullptr, nullptr};
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(rule, &pos, &key, &value)) {
        if (!plain_str(key)) {
            return false;
        }
        if (str_equal(key, g.pattern)) {
            out.pattern = value;
        } else if (str_equal(key, g.replacement)) {
            out.item = value;
        } else if (str_equal(key, g.regex)) {
            out.regex = value;
        }
    }
    return true;
}

// What an exact dict rule gives for its three values, kept for as long as
// the dict keeps the version tag it had when it was read.  Version tags are
// unique across the process and change with every change of a dict, so a
// rule in the list with that tag is this very dict, unchanged: the entries
// are still its own (borrowed, the dict holds them) and, with plain str keys
// only, its lookups would run no caller code and find them again.  Usable
// only when "pattern" is present and "replacement" is an exact list or
// tuple, whose element 0 is read at every visit (a list can change without
// its dict changing).
struct RuleEntry {
    uint64_t tag;  // 0: never read
    bool usable;
    PyObject *pattern;
    PyObject *item;
    PyObject *regex;  // False when absent, as `get` gives it
};

inline uint64_t version_tag(PyObject *dict) noexcept
{
    return compat::dict_version_tag(dict);
}

void read_rule_entry(PyObject *rule, RuleEntry &e) noexcept
{
    e.tag = version_tag(rule);
    e.usable = false;
    RuleEntries entries;
    if (!scan_rule(rule, entries) || entries.pattern == nullptr ||
        entries.item == nullptr ||
        !(PyList_CheckExact(entries.item) || PyTuple_CheckExact(entries.item))) {
        return;
    }
    e.pattern = entries.pattern;
    e.item = entries.item;
    e.regex = entries.regex != nullptr ? entries.regex : Py_False;
    e.usable = true;
}

// Element 0 of an exact list or tuple, or null when it is empty.  Borrowed.
inline PyObject *first_of(PyObject *item) noexcept
{
    if (PyList_CheckExact(item)) {
        return PyList_GET_SIZE(item) > 0 ? PyList_GET_ITEM(item, 0) : nullptr;
    }
    return PyTuple_GET_SIZE(item) > 0 ? PyTuple_GET_ITEM(item, 0) : nullptr;
}

}  // namespace

// delete(patterns, flags, regex): the flags that no pattern matches, in order.
PyObject *op_delete(PyObject *patterns, PyObject *flags,
                    PyObject *regex) noexcept
{
    // Declared in this order so that they are dropped as a function's
    // locals are: the result (on a failure), then the flag, then the pattern.
    Ref pattern;
    Ref flag;
    Ref new_flags = Ref::adopt(PyList_New(0));
    if (!new_flags) {
        return fail_at(Func::Delete, line::kDeleteNewList);
    }
    // In literal mode with a `regex` whose truth needs no call, a plain str
    // flag against plain str patterns is tested by `flag in patterns` at
    // every step with no caller code running, so every step gives the same
    // answer and one scan decides.
    const bool literal = regex == Py_False || regex == Py_None;
    bool plain_patterns = literal && all_plain_str(patterns);
    Ref flags_walk = Ref::retain(flags);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flags); i++) {
        const bool freed = may_free(flag);
        flag = Ref::retain(PyList_GET_ITEM(flags, i));
        if (freed) {
            plain_patterns = literal && all_plain_str(patterns);
        }
        if (plain_patterns && plain_str(flag.get()) && !may_free(pattern)) {
            const Py_ssize_t n = PyList_GET_SIZE(patterns);
            bool found = n > 0 && contains_str(patterns, flag.get());
            // `pattern` ends as the general walk leaves it: the first
            // pattern when the flag is found, else the last one.
            if (n > 0) {
                pattern = Ref::retain(PyList_GET_ITEM(patterns, found ? 0 : n - 1));
            }
            if (!found && PyList_Append(new_flags.get(), flag.get()) < 0) {
                return fail_at(Func::Delete, line::kDeleteAppend);
            }
            continue;
        }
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
                int m = list_contains(patterns, flag.get());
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
        // The general walk may have run caller code that changed patterns.
        plain_patterns = literal && all_plain_str(patterns);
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
        int found = list_contains(flags, opt_name.get());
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
    // Dropped in the reverse order: the result (on a failure), the flag, the
    // rule and its three values, as a function's locals are.
    Ref regex;
    Ref replacement;
    Ref pattern;
    Ref rule;
    Ref flag;
    Ref new_flags = Ref::adopt(PyList_New(0));
    if (!new_flags) {
        return fail_at(Func::Replace, line::kReplaceNewList);
    }
    RuleEntry table[kRuleTable];
    Py_ssize_t table_used = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flags); i++) {
        flag = Ref::retain(PyList_GET_ITEM(flags, i));
        bool modified = false;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(rules); j++) {
            rule = Ref::retain(PyList_GET_ITEM(rules, j));

            // All three values are taken, in this order, before the rule is
            // tested: a malformed rule fails even when it would not match.
            //
            // An exact dict that has not changed since it was last read
            // gives the same three values without being read again.  The
            // locals take them as the general walk would give them, so that
            // every object lives as long; where that would free an object
            // (whose finaliser could change the rule), the general walk
            // takes over, and its reads give the same values up to there.
            bool read = false;
            if (j < kRuleTable && PyDict_CheckExact(rule.get())) {
                while (table_used <= j) {
                    table[table_used++].tag = 0;
                }
                RuleEntry &e = table[j];
                if (e.tag != version_tag(rule.get())) {
                    read_rule_entry(rule.get(), e);
                }
                PyObject *first = e.usable ? first_of(e.item) : nullptr;
                read = first != nullptr &&
                       assign_without_freeing(pattern, e.pattern) &&
                       assign_without_freeing(replacement, first) &&
                       assign_without_freeing(regex, e.regex);
            }
            if (!read) {
                pattern = Ref::adopt(rule_item(rule.get(), g.pattern));
                if (!pattern) {
                    return fail_at(Func::Replace, line::kReplacePattern);
                }
                {
                    // The fetched item is released before the old
                    // replacement.
                    Ref value =
                        Ref::adopt(rule_item(rule.get(), g.replacement));
                    if (!value) {
                        return fail_at(Func::Replace,
                                       line::kReplaceReplacement);
                    }
                    Ref first = Ref::adopt(first_element(value.get()));
                    if (!first) {
                        return fail_at(Func::Replace,
                                       line::kReplaceReplacement);
                    }
                    value.reset();
                    replacement = std::move(first);
                }
                if (PyDict_CheckExact(rule.get())) {
                    // An exact dict's `get` is always dict.get, whose lookup
                    // is the one made here: the attribute lookup and the
                    // call (and the bound method they make) are skipped.
                    PyObject *value =
                        PyDict_GetItemWithError(rule.get(), g.regex);
                    if (value == nullptr && PyErr_Occurred()) {
                        return fail_at(Func::Replace, line::kReplaceGet);
                    }
                    regex = Ref::retain(value != nullptr ? value : Py_False);
                } else {
                    // The looked-up `get` is released before the old regex.
                    Ref get = Ref::adopt(PyObject_GetAttr(rule.get(), g.get));
                    if (!get) {
                        return fail_at(Func::Replace, line::kReplaceGet);
                    }
                    Ref value = Ref::adopt(
                        PyObject_Call(get.get(), g.regex_pair, nullptr));
                    if (!value) {
                        return fail_at(Func::Replace, line::kReplaceGet);
                    }
                    get.reset();
                    regex = std::move(value);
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
                int m;
                if (plain_str(flag.get()) && plain_str(pattern.get())) {
                    m = str_equal(flag.get(), pattern.get());
                } else {
                    Ref eq = Ref::adopt(PyObject_RichCompare(
                        flag.get(), pattern.get(), Py_EQ));
                    if (!eq) {
                        return fail_at(Func::Replace, line::kReplaceEquality);
                    }
                    m = truth(eq.get());
                    if (m < 0) {
                        return fail_at(Func::Replace, line::kReplaceEquality);
                    }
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
