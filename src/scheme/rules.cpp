// The rules of `replace` (see rules.hpp).
#include "rules.hpp"

namespace scheme {

#ifndef SCHEME_NO_SHORTCUTS

namespace shortcuts {

namespace {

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
        if (str_equal(key, state.pattern)) {
            out.pattern = value;
        } else if (str_equal(key, state.replacement)) {
            out.item = value;
        } else if (str_equal(key, state.regex)) {
            out.regex = value;
        }
    }
    return true;
}

// The readings of usable rules, kept from call to call: the same rule
// dicts are usually handed to call after call.  A direct-mapped table by the
// dict's address; a reading answers only for the very dict it was made of,
// unchanged since (its SeenDict), whose entries are then still its own.
// Borrowed pointers only: nothing is held, and a reading pushed out or gone
// stale is merely made again.
constexpr int kKeptBits = 8;
RuleTable::Entry kept_readings[size_t{1} << kKeptBits];

RuleTable::Entry &kept_reading(PyObject *rule) noexcept
{
    // Dicts of one size class lie at even strides: the address is mixed
    // (Fibonacci hashing) so that its high bits pick the slot.
    const uint64_t mixed = reinterpret_cast<uintptr_t>(rule) * UINT64_C(0x9E3779B97F4A7C15);
    return kept_readings[mixed >> (64 - kKeptBits)];
}

}  // namespace

void RuleTable::fill(PyObject *rule, Entry &e) noexcept
{
    Entry &kept = kept_reading(rule);
    if (kept.usable && kept.seen.unchanged(rule)) {
        e = kept;
        met_regex_ = met_regex_ || e.regex == Py_True;
        return;
    }
    e.usable = false;
    RuleEntries entries;
    if (!e.seen.see(rule) || !scan_rule(rule, entries) || entries.pattern == nullptr ||
        entries.item == nullptr ||
        !(PyList_CheckExact(entries.item) || PyTuple_CheckExact(entries.item))) {
        return;
    }
    e.pattern = entries.pattern;
    e.item = entries.item;
    e.regex = entries.regex != nullptr ? entries.regex : Py_False;
    e.usable = true;
    met_regex_ = met_regex_ || e.regex == Py_True;
    kept = e;
}

// The index of the equality rules, when every rule is one the walk below
// can take: the first rule for each equality pattern, and the positions of
// the regular-expression rules.  False when some rule is not.
bool ReplaceFlags::build_index() noexcept
{
    const Py_ssize_t n = PyList_GET_SIZE(rules_);
    size_t size = 32;
    while (size < 2 * static_cast<size_t>(n)) {
        size *= 2;
    }
    Slot *slots = index_.ensure(static_cast<Py_ssize_t>(size));
    Py_ssize_t *regex_at = regex_rules_.ensure(n);
    PyObject **regex_pattern_at = regex_patterns_.ensure(n);
    if (slots == nullptr || regex_at == nullptr || regex_pattern_at == nullptr) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        slots[i].pattern = nullptr;
    }
    mask_ = size - 1;
    regex_count_ = 0;
    Snapshot *snapshot = snapshot_.ensure(n);
    if (snapshot == nullptr) {
        return false;
    }
    for (Py_ssize_t j = 0; j < n; j++) {
        PyObject *r = PyList_GET_ITEM(rules_, j);
        PyObject *first;
        const RuleTable::Entry *e = table_.peek(j, r, first);
        if (e == nullptr) {
            return false;
        }
        snapshot[j] = Snapshot{r, e->seen, e->item};
        if (e->regex == Py_True) {
            regex_pattern_at[regex_count_] = e->pattern;
            regex_at[regex_count_++] = j;
            continue;
        }
        if ((e->regex != Py_False && e->regex != Py_None) || !plain_str(e->pattern)) {
            return false;
        }
        const Py_hash_t hash = PyObject_Hash(e->pattern);
        size_t i = static_cast<size_t>(hash) & mask_;
        while (slots[i].pattern != nullptr &&
               !(slots[i].hash == hash && str_equal(slots[i].pattern, e->pattern))) {
            i = (i + 1) & mask_;
        }
        if (slots[i].pattern == nullptr) {
            slots[i] = Slot{hash, e->pattern, j};
        }
    }
    snapshot_at_ = snapshot;
    snapshot_count_ = n;
    slots_ = slots;
    regex_at_ = regex_at;
    regex_pattern_at_ = regex_pattern_at;
    return true;
}

// Whether the index still answers for the rules: the same dicts in the same
// places, each unchanged since the index was built, and each replacement
// still with an element 0.  A list can be emptied in place,
// which changes no dict; a tuple cannot.
bool ReplaceFlags::index_holds() const noexcept
{
    if (PyList_GET_SIZE(rules_) != snapshot_count_) {
        return false;
    }
    for (Py_ssize_t j = 0; j < snapshot_count_; j++) {
        const Snapshot &s = snapshot_at_[j];
        PyObject *r = PyList_GET_ITEM(rules_, j);
        if (r != s.rule || !s.seen.unchanged(r) ||
            (PyList_CheckExact(s.replacement) && PyList_GET_SIZE(s.replacement) == 0)) {
            return false;
        }
    }
    return true;
}

Py_ssize_t ReplaceFlags::equality_rule(PyObject *flag) const noexcept
{
    const Py_hash_t hash = str_hash(flag);
    for (size_t i = static_cast<size_t>(hash) & mask_; slots_[i].pattern != nullptr;
         i = (i + 1) & mask_) {
        if (slots_[i].hash == hash && str_equal(slots_[i].pattern, flag)) {
            return slots_[i].rule;
        }
    }
    return PyList_GET_SIZE(rules_);
}

Decision ReplaceFlags::walk(PyObject *flag, GlobalCache &re_cache, Ref &rule,
                            Ref &pattern, Ref &replacement, Ref &regex) noexcept
{
    if (!plain_str(flag)) {
        stale_ = true;
        return Decision::at(0);
    }
    tests_.forget();
    const Py_ssize_t n = PyList_GET_SIZE(rules_);
    if (stale_) {
        // At the start of a stretch the locals may hold objects of the walk
        // before, which the caller's code may have dropped from the rules;
        // within a stretch they hold values of unchanged rules.
        if (may_free(rule) || may_free(pattern) || may_free(replacement) ||
            may_free(regex)) {
            return Decision::at(0);
        }
        // A few rules are indexed too when the sieve can pass their
        // regular-expression rules.
        indexed_ = (n >= kIndexFrom || (n >= 2 && table_.met_regex())) &&
                   ((indexed_ && index_holds()) || build_index());
        stale_ = false;
    }
    // The walk, rule by rule or, with the index, through the regular-
    // expression rules before the equality rule that matches.  The values of
    // the last rule visited go into the locals before a regular-expression
    // test and at the end: nothing can tell when otherwise.  A match can run
    // caller code (a signal handler, the collector, as the real call's can):
    // after one the rules are read afresh, and when that code left a value
    // to the locals alone, the general walk takes the next rule, whose
    // reading then releases it at the very step it would.
    // Each rule visited that does not match is a step of the signal clock;
    // the rules passed with the index are counted when the walk leaves the
    // index, or ends.
    // Where the signals would be due among them and find something to do,
    // the walk goes rule by rule, to give the turn at its step.
    bool indexed = indexed_;
    const Py_ssize_t candidate = indexed ? equality_rule(flag) : n;
    if (indexed && candidate >= clock_.left() &&
        !compat::turn_idle(PyThreadState_Get())) {
        indexed = false;
    }
    // With the index, the regular-expression rules that the sieve leaves
    // out are passed as the equality rules are: their tests would answer
    // "no match" from the pattern's text, running no code.
    uint64_t sifted = ~uint64_t{0};
    bool sifting = false;
    if (indexed && regex_count_ >= 2 && regex_at_[0] < candidate) {
        PyObject *re = cached_global(re_cache);
        sifting = re != nullptr && tests_.sift(re, flag, regex_count_, regex_at_,
                                               regex_pattern_at_, sifted);
    }
    Decision outcome{Decision::Unmatched, 0};
    Py_ssize_t last = -1;  // the last rule visited and not yet in the locals
    // Rules read in this stretch, with no caller code run since.
    auto keep = [&](Py_ssize_t j) {
        PyObject *r = PyList_GET_ITEM(rules_, j);
        PyObject *first;
        const RuleTable::Entry *e = table_.known(j, first);
        return e != nullptr && assign_without_freeing(rule, r) &&
               assign_without_freeing(pattern, e->pattern) &&
               assign_without_freeing(replacement, first) &&
               assign_without_freeing(regex, e->regex);
    };
    Py_ssize_t j = -1;
    for (Py_ssize_t step = 0;; step++) {
        if (indexed) {
            if (sifting) {
                step = sifted != 0 ? __builtin_ctzll(sifted) : regex_count_;
                sifted &= sifted - 1;
            }
            j = step < regex_count_ && regex_at_[step] < candidate ? regex_at_[step]
                                                                   : candidate;
            if (j >= n) {
                last = n - 1;
                break;
            }
            // Rules skipped by the index are visited too: the one before
            // stands for them.
            last = j - 1;
        } else {
            j++;
            if (j >= PyList_GET_SIZE(rules_)) {
                break;
            }
        }
        PyObject *first;
        const RuleTable::Entry *e = table_.peek(j, PyList_GET_ITEM(rules_, j), first);
        PyObject *v = e != nullptr ? e->regex : nullptr;
        int m = 0;
        Taken taken = Taken::No;
        bool by_regex = v == Py_True;
        bool code_ran = false;  // whether caller code may have run
        bool kept = false;      // whether the rule's values are in the locals
        if (by_regex) {
            PyObject *re = cached_global(re_cache);
            if (re != nullptr && tests_.refuses_quietly(j, re, e->pattern, flag)) {
                // No code runs: the rule is passed as an equality rule is.
                taken = Taken::Yes;
            } else if (re != nullptr && keep(j)) {
                kept = true;
                last = -1;
                taken = tests_.test(j, re, e->pattern, flag, m);
                // A match can run caller code (a signal handler, the
                // collector), as the real call's can: the stretch ends.
                code_ran = !tests_.answered_quietly(flag);
                if (code_ran) {
                    if (indexed) {
                        clock_.pass(j);  // the rules passed with the index
                        indexed = false;
                    }
                    stale_ = true;
                }
            }
        } else if (v == Py_False || v == Py_None) {
            taken = str_pair_equal(flag, e->pattern, m) ? Taken::Yes : Taken::No;
        }
        if (taken == Taken::No) {
            outcome = Decision::at(j);
            break;
        }
        if (!kept) {
            last = j;
        }
        if (taken == Taken::Failed) {
            outcome = {Decision::Failed, 0};
            break;
        }
        if (m) {
            outcome = {by_regex ? Decision::MatchedRegex : Decision::MatchedEqual, 0};
            break;
        }
        if (!indexed) {
            // The step is counted; when the signals are due at it, the turn
            // is given here with the rule's values in the locals, as the
            // walk gives it.
            if (clock_.left() > 1) [[likely]] {
                clock_.take(1);
            } else if (compat::turn_idle(PyThreadState_Get())) {
                clock_.tick();
            } else {
                if (!kept) {
                    if (!keep(j)) {
                        outcome = Decision::at(j);
                        break;
                    }
                    last = -1;
                }
                clock_.tick();
                if (SignalClock::check() < 0) {
                    outcome = {by_regex ? Decision::Failed : Decision::FailedEqual, 0};
                    break;
                }
                // The handler's code may have changed anything the tests
                // rely on: the next one reads every guard again.
                tests_.forget();
                stale_ = true;
                code_ran = true;
            }
        }
        // A test's match, or a handler at the turn, can run caller code: when
        // it left a value to the locals alone, the walk takes the next rule,
        // whose reading then releases it at the very step it would.
        if (code_ran && (may_free(rule) || may_free(pattern) || may_free(replacement) ||
                         may_free(regex))) {
            outcome = Decision::at(j + 1);
            break;
        }
    }
    if (indexed) {
        clock_.pass(j < n ? j : n);
    }
    // `last` is the rule visited last whose values are not yet in the locals
    // (none after a regular-expression test, which put its rule's values
    // there first).  No code has run since the check at the start of the
    // stretch or since that test, so the values are still held by their rules
    // and none is freed here; the rules may be other ones than before a
    // match, which is why they are not read again.
    if (last >= 0 && !keep(last)) {  // GCOVR_EXCL_LINE
        outcome = Decision::at(0);   // GCOVR_EXCL_LINE
    }
    // After a flag not decided here the walk may run caller code.
    if (outcome.undecided()) {
        stale_ = true;
    }
    return outcome;
}

}  // namespace shortcuts

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace scheme
