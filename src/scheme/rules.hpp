// The rules of `replace`: a dict rule's `get`, a table of the three values
// of dict rules kept while each is unchanged, and the walk over the rules
// for one flag, with an index of the equality rules when there are many.
//
// What caller code could change between two flags, and how each change is
// noticed or ruled out:
//   - a rule dict changed (an item set, deleted or cleared, the dict freed):
//     each dict rule is watched as one of many (guards.hpp), and its values
//     are read again after any change; a dict whose changes are not always
//     reported (an object's attribute dict that shares the object's values,
//     3.13 on) is never kept;
//   - a rule replaced, added or dropped in the list: the list is read at
//     every visit, and the index is checked against the rules it was built
//     from;
//   - a replacement list emptied or changed in place (which changes no
//     dict): element 0 is read at every visit, and the index checks that
//     each list still has one;
//   - a value freed by a local's release (a finaliser can change anything):
//     no local is replaced where that would free its object;
//   - the recursion limit, where the general walk's comparison or its call
//     of `get` would fail its check: nothing is taken here (guards.hpp).
// Where no change can be noticed (no watcher id free), no value is kept and
// the general walk reads every rule.
#pragma once

#include <Python.h>

#include "actionhandler.hpp"
#include "guards.hpp"
#include "literals.hpp"
#include "regex.hpp"

namespace scheme {

namespace shortcuts {

// Element 0 of an exact list or tuple, or null when it is empty.  Borrowed.
inline PyObject *borrowed_element_zero(PyObject *item) noexcept
{
    if (PyList_CheckExact(item)) {
        return PyList_GET_SIZE(item) > 0 ? PyList_GET_ITEM(item, 0) : nullptr;
    }
    return PyTuple_GET_SIZE(item) > 0 ? PyTuple_GET_ITEM(item, 0) : nullptr;
}

#ifndef SCHEME_NO_SHORTCUTS

// `rule.get(key, default)`.  Guard: the rule is an exact dict, whose `get`
// is always dict.get (the type is immutable and its instances have no
// attribute dictionary), so its answer is the dict's own lookup, made here
// without looking up and calling the method.
inline Taken dict_get(PyObject *rule, PyObject *key, PyObject *fallback,
                      Ref &value) noexcept
{
    if (!PyDict_CheckExact(rule) || !calls_fit) {
        return Taken::No;
    }
    PyObject *found = PyDict_GetItemWithError(rule, key);
    if (found == nullptr && PyErr_Occurred()) {
        return Taken::Failed;
    }
    value = Ref::retain(found != nullptr ? found : fallback);
    return Taken::Yes;
}

// The three values of exact dict rules, kept for as long as each dict is
// unchanged, in scratch space of the call.  Guard: the rule is the dict
// that was read, with the stamp it had then, so it is unchanged: the
// entries are still its own (borrowed, the dict holds them) and, with plain
// str keys only, its lookups would run no caller code and find them again.
// Usable only when "pattern" is present and "replacement" is an exact list
// or tuple, whose element 0 is read at every visit (a list can change
// without its dict changing).  The locals take the values as the general
// walk would, so that every object lives as long; where that would free an
// object (whose finaliser could change the rule), the general walk takes
// over, and its reads give the same values up to there.
class RuleTable {
public:
    struct Entry {
        SeenDict seen;  // the rule as it was read
        bool usable;
        PyObject *pattern;
        PyObject *item;
        PyObject *regex;  // False when absent, as `get` gives it
    };

    bool read(Py_ssize_t j, PyObject *rule, Ref &pattern, Ref &replacement,
              Ref &regex) noexcept;

    // Whether the values may stand in for the calls of `get` that the
    // general walk makes (guards.hpp, `calls_fit`): found as the call starts.
    bool fits() const noexcept { return dict_type_ != nullptr; }

    // The entry of a usable rule at `j` with its element 0, read again if
    // the rule changed; null when the rule is not usable.
    const Entry *peek(Py_ssize_t j, PyObject *rule, PyObject *&first) noexcept;

    // The same for a rule that `peek` has given in this stretch of the walk,
    // with no caller code run since: the rule, and its replacement list, are
    // as they were, and are not looked at again.
    const Entry *known(Py_ssize_t j, PyObject *&first) const noexcept
    {
        const Entry &e = entries_[j];
        first = e.usable ? borrowed_element_zero(e.item) : nullptr;
        return first != nullptr ? &e : nullptr;
    }

    // Whether some rule read so far had a "regex" of True.
    bool met_regex() const noexcept { return met_regex_; }

private:
    void fill(PyObject *rule, Entry &e) noexcept;

    Scratch<Entry, 32> storage_;
    Entry *entries_ = nullptr;
    Py_ssize_t size_ = 0;
    bool met_regex_ = false;
    // The type of the rules kept: exact dicts, or none where the values may
    // not stand in for the calls of `get`.
    PyTypeObject *const dict_type_ = calls_fit ? &PyDict_Type : nullptr;
};

// The walk over `rules` for one flag of `replace`, taken in one step where
// no step of it could run caller code.  Guard: the flag is a plain str, and
// every rule it reaches is an exact dict usable in the RuleTable, with a
// "regex" of True, False or None (whose truth needs no call), an equality
// pattern that is a plain str, and a regular expression that passes the
// guard of RegexTests; the walk goes on from the first rule that does not.
// When every rule passes and there are many, an index of the equality
// patterns (the first rule for each) finds the equality rule that matches a
// flag without visiting the others, and only the regular-expression rules
// before it are tested: visiting a rule whose values are known changes
// nothing.  The index is built again at the start of each stretch, and a
// regular-expression test ends the stretch: its match can run caller code
// (a signal handler, the collector), as the real call's can, so the values
// of the rule are in the locals before it, and the rules after it are read
// afresh.
class ReplaceFlags {
public:
    ReplaceFlags(PyObject *rules, SignalClock &clock) noexcept
        : rules_(rules), clock_(clock),
          // Where the values may not stand in for the calls of `get`, the
          // table keeps none, meets no regular expression, and no walk here
          // pays for itself.
          walk_from_(table_.fits() ? kIndexFrom : PY_SSIZE_T_MAX)
    {
    }

    // Decides `flag`, leaving the locals as the walk leaves them, or gives
    // the rule where the walk must go on; Failed is a failure of a
    // regular-expression test.
    Decision decide(PyObject *flag, GlobalCache &re_cache, Ref &rule,
                    Ref &pattern, Ref &replacement, Ref &regex) noexcept
    {
        // A few equality rules are walked as fast rule by rule, with the
        // table: this walk pays for itself with regular expressions (once
        // the table has met one) or with many rules.
        if (PyList_GET_SIZE(rules_) < walk_from_ && !table_.met_regex()) {
            stale_ = true;
            return Decision::at(0);
        }
        return walk(flag, re_cache, rule, pattern, replacement, regex);
    }

    // Caller code may have run (a signal turn): the stretch ends.
    void stale() noexcept { stale_ = true; }

    RuleTable &table() noexcept { return table_; }

private:
    Decision walk(PyObject *flag, GlobalCache &re_cache, Ref &rule,
                  Ref &pattern, Ref &replacement, Ref &regex) noexcept;
    struct Slot {
        Py_hash_t hash;
        PyObject *pattern;  // borrowed, null for an empty slot
        Py_ssize_t rule;
    };

    // From this many rules on, the index answers for the equality rules.
    static constexpr Py_ssize_t kIndexFrom = 8;
    bool build_index() noexcept;
    bool index_holds() const noexcept;
    Py_ssize_t equality_rule(PyObject *flag) const noexcept;

    PyObject *rules_;
    SignalClock &clock_;  // of the walks over the rules
    RuleTable table_;
    const Py_ssize_t walk_from_;
    RegexTests tests_;
    bool stale_ = true;
    bool indexed_ = false;
    Scratch<Slot, 1> index_;
    Slot *slots_ = nullptr;
    size_t mask_ = 0;
    Scratch<Py_ssize_t, 16> regex_rules_;  // positions of the regex rules
    Scratch<PyObject *, 16> regex_patterns_;  // and their patterns (borrowed)
    // The rules the index was built from, their stamps and their
    // replacements (borrowed from the dicts).
    struct Snapshot {
        PyObject *rule;
        SeenDict seen;
        PyObject *replacement;
    };
    Scratch<Snapshot, 16> snapshot_;
    Snapshot *snapshot_at_ = nullptr;
    Py_ssize_t snapshot_count_ = 0;
    Py_ssize_t *regex_at_ = nullptr;
    PyObject **regex_pattern_at_ = nullptr;
    Py_ssize_t regex_count_ = 0;
};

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

inline const RuleTable::Entry *RuleTable::peek(Py_ssize_t j, PyObject *rule,
                                               PyObject *&first) noexcept
{
    if (Py_TYPE(rule) != dict_type_) {
        return nullptr;
    }
    if (j >= size_) {
        Entry *grown = storage_.ensure(j + 1);
        if (grown == nullptr) {
            return nullptr;
        }
        entries_ = grown;
        for (; size_ <= j; size_++) {
            entries_[size_].seen.forget();
        }
    }
    Entry &e = entries_[j];
    if (!e.seen.unchanged(rule)) {
        fill(rule, e);
    }
    first = e.usable ? borrowed_element_zero(e.item) : nullptr;
    return first != nullptr ? &e : nullptr;
}

inline bool RuleTable::read(Py_ssize_t j, PyObject *rule, Ref &pattern,
                            Ref &replacement, Ref &regex) noexcept
{
    PyObject *first;
    const Entry *e = peek(j, rule, first);
    return e != nullptr && assign_without_freeing(pattern, e->pattern) &&
           assign_without_freeing(replacement, first) &&
           assign_without_freeing(regex, e->regex);
}

#else  // SCHEME_NO_SHORTCUTS

inline Taken dict_get(PyObject *, PyObject *, PyObject *, Ref &) noexcept
{
    return Taken::No;
}

class RuleTable {
public:
    bool read(Py_ssize_t, PyObject *, Ref &, Ref &, Ref &) noexcept
    {
        return false;
    }
};

class ReplaceFlags {
public:
    ReplaceFlags(PyObject *, SignalClock &) noexcept {}
    Decision decide(PyObject *, GlobalCache &, Ref &, Ref &, Ref &, Ref &) noexcept
    {
        return Decision::at(0);
    }
    void stale() noexcept {}
    RuleTable &table() noexcept { return table_; }

private:
    RuleTable table_;
};

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace shortcuts

}  // namespace scheme
