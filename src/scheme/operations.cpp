// The three list operations: delete, add and replace, side by side.
//
// Every walk is by index over the list's item storage, with the length read
// again before each step and the element in hand held by a reference of its
// own: equality, truth tests, item access, `get` and whatever the global `re`
// offers may run the caller's code, which can grow, shrink or empty the lists
// being walked.  The places marked "Shortcut" may take a faster route that
// no caller can tell apart (shortcuts.hpp); the code after each is the step.
#include "actionhandler.hpp"
#include "shortcuts.hpp"

#include <tuple>
#include <utility>

namespace scheme {

namespace {

// Lines of the module's source text that the traceback entries of the
// steps' failures name, with the statement each stands for.
namespace source_line {
constexpr int kDeleteNewList = 11;     // new_flags = []
constexpr int kDeleteRegexTruth = 15;  // if regex:
constexpr int kDeleteFullmatch = 16;   // if re.fullmatch(pattern, flag):
constexpr int kDeleteMembership = 20;  // if flag in patterns:
constexpr int kDeleteIfNoMatch = 23;   // if not match:
constexpr int kDeleteAppend = 24;      // new_flags.append(flag)

constexpr int kAddMembership = 33;  // if opt_name in flags:
constexpr int kAddAppend = 36;      // flags.append(patterns[0])

constexpr int kReplaceNewList = 42;      // new_flags = []
constexpr int kReplacePattern = 46;      // pattern = rule["pattern"]
constexpr int kReplaceReplacement = 47;  // replacement = rule["replacement"][0]
constexpr int kReplaceGet = 48;          // regex = rule.get("regex", False)
constexpr int kReplaceRegexTruth = 50;   // if regex:
constexpr int kReplaceFullmatch = 51;    // if re.fullmatch(pattern, flag):
constexpr int kReplaceAppendMatch = 52;  //     new_flags.append(replacement)
constexpr int kReplaceEquality = 56;     // if flag == pattern:
constexpr int kReplaceAppendEqual = 57;  //     new_flags.append(replacement)
constexpr int kReplaceIfUnmodified = 60; // if not modified:
constexpr int kReplaceAppendFlag = 61;   // new_flags.append(flag)
}  // namespace source_line

using namespace source_line;

// A failing step inside a walk: the traceback entry, and -1.
int failed_at(Method m, int line) noexcept
{
    fail_at(m, line);
    return -1;
}

// Releases the locals of a method other than its parameters where a Python
// function's frame releases its locals last first (3.14 on), when the
// method returns or fails: they are given here in that order, and released
// before their own destructors run.  Until 3.13 a frame releases them in the
// order of their names, which is the order their destructors run in, as
// they are declared in reverse; nothing is done here then.  A finaliser
// that runs then sees the same ones already gone.
template <typename... Locals>
class LastFirst {
public:
    explicit LastFirst(Locals &...locals) noexcept : locals_(locals...) {}
    ~LastFirst()
    {
        if constexpr (compat::kLocalsReleasedLastFirst) {
            std::apply([](auto &...local) { (local.reset(), ...); }, locals_);
        }
    }
    LastFirst(const LastFirst &) = delete;
    LastFirst &operator=(const LastFirst &) = delete;

private:
    std::tuple<Locals &...> locals_;
};

// A signal turn at the end of a step of a walk, where a Python function's
// loop gives it (guards.hpp): 0, or -1 with the traceback entry of the
// statement that the step ran last.
int signal_turn(SignalClock &clock, Method m, int line) noexcept
{
    if (clock.tick() && SignalClock::check() < 0) {
        return failed_at(m, line);
    }
    return 0;
}

// The signal turn of a step of the walk over the flags, out of the walk's
// way: 0, or -1 with the traceback entry of the statement the step ran last.
// A handler's code may have run: the shortcut's stretch ends.
template <typename Shortcut>
[[gnu::cold, gnu::noinline]] int flag_turn(Shortcut &shortcut, Method m, int line) noexcept
{
    if (SignalClock::check() < 0) {
        return failed_at(m, line);
    }
    shortcut.stale();
    return 0;
}

// Each place that looks up the global `re` keeps its own caches: of the
// global itself, and of its attribute `fullmatch`.
struct ReCache {
    GlobalCache global;
    AttrCache attr;
};
ReCache delete_re_cache;
ReCache replace_re_cache;

// re.fullmatch(pattern, flag), with `re` and its `fullmatch` found again at
// every test, and the truth of its result.  1, 0, or -1 with an exception
// set.
int whole_flag_match(ReCache &cache, PyObject *pattern, PyObject *flag) noexcept
{
    Ref re = lookup_global(state.re, cache.global);
    if (!re) {
        return -1;
    }
    // Shortcut: the attribute of a module whose dictionary is unchanged.
    Ref fullmatch = shortcuts::module_attr(re.get(), state.fullmatch, cache.attr);
    if (!fullmatch) {
        return -1;
    }
    re.reset();
    PyObject *args[2] = {pattern, flag};
    Ref result;
    {
        compat::CallFromAFrame as_from_a_frame(fullmatch.get());
        result = Ref::adopt(PyObject_Vectorcall(fullmatch.get(), args, 2, nullptr));
    }
    if (!result) {
        return -1;
    }
    fullmatch.reset();
    return truth(result.get());
}

// `item in list`, the list's own membership test.  1, 0, or -1 with an
// exception set.  `fit`: whether the comparisons it makes would pass their
// recursion check (guards.hpp), as the caller read it.
int membership(PyObject *list, PyObject *item, bool fit) noexcept
{
    int found;
    // Shortcut: plain str elements compared by characters.
    if (shortcuts::list_contains(list, item, fit, found)) {
        return found;
    }
    return PySequence_Contains(list, item);
}

// `flag == pattern`, the flag on the left, and its truth.  1, 0, or -1 with
// an exception set.
int equals(PyObject *flag, PyObject *pattern) noexcept
{
    int equal;
    // Shortcut: two plain strs compared by characters.
    if (shortcuts::str_pair_equal(flag, pattern, equal)) {
        return equal;
    }
    Ref result = Ref::adopt(PyObject_RichCompare(flag, pattern, Py_EQ));
    if (!result) {
        return -1;
    }
    return truth(result.get());
}

// The walk over `patterns` for one flag of `delete`, from position `start`:
// 1 when a pattern matches the flag, 0 when none does, -1 when a step failed
// (its traceback entry added).  `pattern` is the operation's local.
// Out of line: the walk over the flags, which the shortcuts mostly take
// whole, keeps its registers to itself.
[[gnu::noinline]] int match_any(PyObject *patterns, PyObject *flag, PyObject *regex,
                                Ref &pattern, Py_ssize_t start, SignalClock &clock) noexcept
{
    Ref patterns_walk = Ref::retain(patterns);
    for (Py_ssize_t j = start; j < PyList_GET_SIZE(patterns); j++) {
        pattern = Ref::retain(PyList_GET_ITEM(patterns, j));
        // The truth of `regex` is taken at every step: its __bool__ may
        // answer differently each time.
        int use_regex = truth(regex);
        if (use_regex < 0) {
            return failed_at(Method::Delete, kDeleteRegexTruth);
        }
        int m;
        if (use_regex) {
            m = whole_flag_match(delete_re_cache, pattern.get(), flag);
            if (m < 0) {
                return failed_at(Method::Delete, kDeleteFullmatch);
            }
        } else {
            // Membership in the whole list, not a test against `pattern`.
            m = membership(patterns, flag, calls_fit);
            if (m < 0) {
                return failed_at(Method::Delete, kDeleteMembership);
            }
        }
        if (m) {
            return 1;
        }
        if (signal_turn(clock, Method::Delete,
                        use_regex ? kDeleteFullmatch : kDeleteMembership) < 0) {
            return -1;
        }
    }
    return 0;
}

// The item of a rule under a key: a dictionary lookup for an exact dict (an
// absent key raises KeyError carrying the key), the generic subscript for
// anything else, so that dict subclasses and other mappings answer as their
// own subscript does.
Ref rule_item(PyObject *rule, PyObject *key) noexcept
{
    if (PyDict_CheckExact(rule)) {
        PyObject *value = PyDict_GetItemWithError(rule, key);
        if (value != nullptr) {
            return Ref::retain(value);
        }
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        return Ref();
    }
    return Ref::adopt(PyObject_GetItem(rule, key));
}

// `value[0]`, read directly from a non-empty exact list or tuple.
Ref element_zero(PyObject *value) noexcept
{
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        if (PyObject *first = shortcuts::borrowed_element_zero(value)) {
            return Ref::retain(first);
        }
    }
    return Ref::adopt(PyObject_GetItem(value, state.zero));
}

// Reads the three values of a rule into the operation's locals, in order:
// 0, or the line of the step that failed.
int read_rule(PyObject *rule, Ref &pattern, Ref &replacement,
              Ref &regex) noexcept
{
    pattern = rule_item(rule, state.pattern);
    if (!pattern) {
        return kReplacePattern;
    }
    {
        Ref value = rule_item(rule, state.replacement);
        if (!value) {
            return kReplaceReplacement;
        }
        Ref first = element_zero(value.get());
        if (!first) {
            return kReplaceReplacement;
        }
        // The fetched item is released before the old replacement.
        value.reset();
        replacement = std::move(first);
    }
    Ref value;
    // Shortcut: an exact dict's `get` is its own lookup.
    Taken taken = shortcuts::dict_get(rule, state.regex, Py_False, value);
    if (taken == Taken::Failed) {
        return kReplaceGet;
    }
    if (taken == Taken::No) {
        Ref get = Ref::adopt(PyObject_GetAttr(rule, state.get));
        if (!get) {
            return kReplaceGet;
        }
        compat::CallFromAFrame as_from_a_frame(get.get());
        value = Ref::adopt(PyObject_Call(get.get(), state.regex_pair, nullptr));
        if (!value) {
            return kReplaceGet;
        }
        // The looked-up `get` is released before the old regex.
    }
    regex = std::move(value);
    return 0;
}

// The walk over `rules` for one flag of `replace`, from position `start`:
// 1 when a rule matches the flag (its values in the locals, `by_regex`
// saying how), 0 when none does, -1 when a step failed (its traceback entry
// added).
int match_rule(PyObject *rules, PyObject *flag, Ref &rule, Ref &pattern,
               Ref &replacement, Ref &regex, bool &by_regex, Py_ssize_t start,
               shortcuts::RuleTable &table, SignalClock &clock) noexcept
{
    for (Py_ssize_t j = start; j < PyList_GET_SIZE(rules); j++) {
        rule = Ref::retain(PyList_GET_ITEM(rules, j));
        // All three values are taken, in this order, before the rule is
        // tested: a malformed rule fails even when it would not match.
        // Shortcut: an exact dict unchanged since its last reading gives the
        // values it gave then.
        if (!table.read(j, rule.get(), pattern, replacement, regex)) {
            if (int line = read_rule(rule.get(), pattern, replacement, regex)) {
                return failed_at(Method::Replace, line);
            }
        }
        int use_regex = truth(regex.get());
        if (use_regex < 0) {
            return failed_at(Method::Replace, kReplaceRegexTruth);
        }
        int m = use_regex ? whole_flag_match(replace_re_cache, pattern.get(), flag)
                          : equals(flag, pattern.get());
        if (m < 0) {
            return failed_at(Method::Replace,
                             use_regex ? kReplaceFullmatch : kReplaceEquality);
        }
        if (m) {
            by_regex = use_regex;
            return 1;
        }
        if (signal_turn(clock, Method::Replace,
                        use_regex ? kReplaceFullmatch : kReplaceEquality) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// delete(patterns, flags, regex): the flags that no pattern matches, in order.
PyObject *op_delete(PyObject *patterns, PyObject *flags,
                    PyObject *regex) noexcept
{
    // Declared in reverse, so that they are dropped as a function's locals
    // are: the result (on a failure), then the flag, then the pattern.
    Ref pattern;
    Ref flag;
    Ref new_flags = Ref::adopt(PyList_New(0));
    LastFirst last_first(pattern, flag, new_flags);
    if (!new_flags) {
        return fail_at(Method::Delete, kDeleteNewList);
    }
    // The steps over the flags are counted by their index; those of the
    // walks over the patterns by a clock.
    SignalClock clock;
    shortcuts::DeleteFlags shortcut(patterns, regex, clock);
    // Shortcut: the flags from the first, up to the one where the walk must
    // go on, in one stretch, when no step of it runs caller code.
    const Py_ssize_t start = shortcut.first_stretch(flags, new_flags.get(), pattern);
    if (start < 0) {
        return fail_at(Method::Delete, kDeleteAppend);
    }
    if (start == PyList_GET_SIZE(flags)) {
        return new_flags.release();
    }
    Ref flags_walk = Ref::retain(flags);
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(flags); i++) {
        flag = Ref::retain(PyList_GET_ITEM(flags, i));
        // Shortcut: the walk over the patterns in one step, or up to the
        // pattern where it must go on, when no step of it runs caller code.
        Decision d =
            shortcut.decide(flag.get(), delete_re_cache.global, pattern);
        if (d.failed()) {
            return fail_at(Method::Delete, d.kind == Decision::Failed ? kDeleteFullmatch
                                                                      : kDeleteMembership);
        }
        bool match = d.matched();
        if (d.kind == Decision::Resume) {
            int m = match_any(patterns, flag.get(), regex, pattern, d.resume, clock);
            if (m < 0) {
                return nullptr;
            }
            match = m;
        }
        if (!match && shortcuts::append(new_flags.get(), flag.get()) < 0) {
            return fail_at(Method::Delete, kDeleteAppend);
        }
        if (SignalClock::due_at(i) &&
            flag_turn(shortcut, Method::Delete, match ? kDeleteIfNoMatch : kDeleteAppend) < 0) {
            return nullptr;
        }
    }
    return new_flags.release();
}

namespace {

// The walk of `add` from step `start`, with `opt_name` as the step before
// it left it.
[[gnu::noinline]] PyObject *add_from(PyObject *patterns, PyObject *flags, Ref opt_name,
                                     Py_ssize_t start) noexcept
{
    const bool fit = calls_fit;
    Ref patterns_walk = Ref::retain(patterns);
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(patterns);) {
        opt_name = Ref::retain(PyList_GET_ITEM(patterns, i));
        i++;
        int found = membership(flags, opt_name.get(), fit);
        if (found < 0) {
            return fail_at(Method::Add, kAddMembership);
        }
        if (found) {
            return Py_NewRef(flags);
        }
        // `i` has been advanced: the step just taken is i - 1.
        if (SignalClock::due_at(i - 1) && SignalClock::check() < 0) {
            return fail_at(Method::Add, kAddMembership);
        }
    }
    patterns_walk.reset();
    // The list as it stands now: the membership tests may have changed it.
    Ref first = element_zero(patterns);
    if (!first || PyList_Append(flags, first.get()) < 0) {
        return fail_at(Method::Add, kAddAppend);
    }
    return Py_NewRef(flags);
}

}  // namespace

// add(patterns, flags): appends patterns[0] to flags unless some pattern is
// already there; returns flags itself.
PyObject *op_add(PyObject *patterns, PyObject *flags) noexcept
{
    // Shortcut: the first step, when it runs no caller code.  Where it
    // finds the name, the walk ends there; where not, the walk goes on from
    // the second step, holding the first name as its step left it (the
    // walk gives no signal turn at its first step).
    int found_first;
    if (shortcuts::first_name_in(patterns, flags, calls_fit, found_first)) {
        if (found_first) {
            return Py_NewRef(flags);
        }
        return add_from(patterns, flags, Ref::retain(PyList_GET_ITEM(patterns, 0)), 1);
    }
    return add_from(patterns, flags, Ref(), 0);
}

// replace(rules, flags): each flag replaced by the replacement of the first
// rule that matches it, or kept.
PyObject *op_replace(PyObject *rules, PyObject *flags) noexcept
{
    // Declared in reverse, so that they are dropped as a function's locals
    // are: the result (on a failure), the flag, the rule and its three
    // values.
    Ref regex;
    Ref replacement;
    Ref pattern;
    Ref rule;
    Ref flag;
    Ref new_flags = Ref::adopt(PyList_New(0));
    LastFirst last_first(regex, replacement, pattern, rule, flag, new_flags);
    if (!new_flags) {
        return fail_at(Method::Replace, kReplaceNewList);
    }
    // The steps over the flags are counted by their index; those of the
    // walks over the rules by a clock.
    SignalClock clock;
    shortcuts::ReplaceFlags shortcut(rules, clock);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flags); i++) {
        flag = Ref::retain(PyList_GET_ITEM(flags, i));
        // Shortcut: the walk over the rules in one step, or up to the rule
        // where it must go on, when no step of it runs caller code.
        Decision d = shortcut.decide(flag.get(), replace_re_cache.global, rule,
                                     pattern, replacement, regex);
        if (d.failed()) {
            return fail_at(Method::Replace, d.kind == Decision::Failed ? kReplaceFullmatch
                                                                       : kReplaceEquality);
        }
        bool modified = d.matched();
        bool by_regex = d.kind == Decision::MatchedRegex;
        if (d.kind == Decision::Resume) {
            int m = match_rule(rules, flag.get(), rule, pattern, replacement,
                               regex, by_regex, d.resume, shortcut.table(), clock);
            if (m < 0) {
                return nullptr;
            }
            modified = m;
        }
        if (modified && shortcuts::append(new_flags.get(), replacement.get()) < 0) {
            return fail_at(Method::Replace,
                           by_regex ? kReplaceAppendMatch : kReplaceAppendEqual);
        }
        if (!modified && shortcuts::append(new_flags.get(), flag.get()) < 0) {
            return fail_at(Method::Replace, kReplaceAppendFlag);
        }
        if (SignalClock::due_at(i) &&
            flag_turn(shortcut, Method::Replace,
                      modified ? kReplaceIfUnmodified : kReplaceAppendFlag) < 0) {
            return nullptr;
        }
    }
    return new_flags.release();
}

}  // namespace scheme
