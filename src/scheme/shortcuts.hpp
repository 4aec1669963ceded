// The shortcuts: faster routes through steps of the operations that no
// caller can tell from the general walk.
//
// Each shortcut is a named function with its guard, entered from one
// labelled place in operations.cpp.  It returns whether it took the step;
// when its guard fails it takes nothing and the general walk runs the step
// instead.  Every guard rests on exact built-in types, whose operations run
// none of the caller's code and whose outcome is known.  Building with
// SCHEME_NO_SHORTCUTS defined compiles every shortcut out, leaving the
// general walks alone: the suite passing on both builds is what shows that
// the shortcuts change nothing but speed.
//
// The helpers at the top (plain strs, version tags, whether releasing a
// local can free its object) serve both builds: binding's keyword-name
// equality and the module-global lookup cache use them too.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "actionhandler.hpp"

namespace scheme {

// --- helpers ------------------------------------------------------------------

// An exact, ready str: its equality with another such str is a comparison of
// characters, with no __eq__ of the caller's involved.
inline bool plain_str(PyObject *o) noexcept
{
    return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o);
}

// The host's equality of two plain strs, without making a bool object.
inline bool str_equal(PyObject *a, PyObject *b) noexcept
{
    if (a == b) {
        return true;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) {
        return false;
    }
    const Py_hash_t ha = reinterpret_cast<PyASCIIObject *>(a)->hash;
    const Py_hash_t hb = reinterpret_cast<PyASCIIObject *>(b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) {
        return false;
    }
    const unsigned kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * kind) == 0;
}

// Whether every key of a dict is a plain str, so that its lookups compare
// characters and run no caller code.
bool all_keys_plain_str(PyObject *dict) noexcept;

// The version tag of a dict: a dict with the tag it had before is that very
// dict, unchanged.
inline uint64_t version_tag(PyObject *dict) noexcept
{
    return compat::dict_version_tag(dict);
}

// Replacing a local that holds the last reference to its object frees the
// object, which can run caller code (a finaliser).
inline bool may_free(const Ref &local) noexcept
{
    return local && Py_REFCNT(local.get()) == 1;
}

// The cache of one place that reads an attribute of a module: the module
// (compared, never dereferenced), its dictionary's version tag and the value
// then found there (borrowed: the dictionary keeps it alive while its tag
// holds).
struct AttrCache {
    PyObject *module = nullptr;
    uint64_t tag = 0;
    PyObject *value = nullptr;
};

// Whether a step took a shortcut, and how it ended.
enum class Taken { No, Yes, Failed };

// How a shortcut over the walk for one flag ended: decided (with or without
// a match, and for `replace` whether by a regular expression), failed in a
// regular-expression test, or stopped where the walk must go on.  Small
// enough to come back in registers.
struct Decision {
    enum Kind : int { Unmatched, MatchedEqual, MatchedRegex, Resume, Failed };
    Kind kind;
    Py_ssize_t resume;  // with Resume: the position where the walk goes on

    static Decision at(Py_ssize_t j) noexcept { return {Resume, j}; }
    bool matched() const noexcept
    {
        return kind == MatchedEqual || kind == MatchedRegex;
    }
};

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

// `item in list` for an exact list, as the list's own membership test makes
// it: every element in turn, identity first, then `element == item`.  Guard:
// none for the walk; a plain str element against a plain str item is
// compared by characters, which runs no caller code, and any other pair goes
// through the host's comparison.  `found` is 1, 0, or -1 with an exception.
inline bool list_contains(PyObject *list, PyObject *item, int &found) noexcept
{
    const bool plain_item = plain_str(item);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject *element = PyList_GET_ITEM(list, i);
        if (element == item) {
            found = 1;
            return true;
        }
        if (plain_item && plain_str(element)) {
            if (str_equal(element, item)) {
                found = 1;
                return true;
            }
            continue;
        }
        // Held across the comparison, which may drop it from the list.
        Ref held = Ref::retain(element);
        int cmp = PyObject_RichCompareBool(element, item, Py_EQ);
        if (cmp != 0) {
            found = cmp;
            return true;
        }
    }
    found = 0;
    return true;
}

// `flag == pattern` and its truth.  Guard: both are plain strs, whose
// equality compares characters.
inline bool str_pair_equal(PyObject *flag, PyObject *pattern, int &equal) noexcept
{
    if (!plain_str(flag) || !plain_str(pattern)) {
        return false;
    }
    equal = str_equal(flag, pattern);
    return true;
}

// `rule.get(key, default)`.  Guard: the rule is an exact dict, whose `get`
// is always dict.get (the type is immutable and its instances have no
// attribute dictionary), so its answer is the dict's own lookup, made here
// without looking up and calling the method.
inline Taken dict_get(PyObject *rule, PyObject *key, PyObject *fallback,
                      Ref &value) noexcept
{
    if (!PyDict_CheckExact(rule)) {
        return Taken::No;
    }
    PyObject *found = PyDict_GetItemWithError(rule, key);
    if (found == nullptr && PyErr_Occurred()) {
        return Taken::Failed;
    }
    value = Ref::retain(found != nullptr ? found : fallback);
    return Taken::Yes;
}

// `getattr(obj, name)`.  Guard: `obj` is an exact module whose dictionary
// has kept its version tag since the value was found there, with every key
// a plain str.  The module type and `object` are immutable and define no
// such attribute, so the attribute is the dictionary's entry, and the
// dictionary's lookup would run no caller code and find the value again.  A
// value that a module __getattr__ made is never kept.
Ref module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept;

// Records the `re` module that the module body imports, and the code of its
// own functions (as first imported, before any caller's code can have
// changed them since).
void note_imported_re(PyObject *re) noexcept;

// A small array in the call's own frame, or on the heap when more is
// needed: scratch space of a call, in proportion to its patterns or rules,
// freed when the call returns.  Elements are plain data, kept as it grows.
template <typename T, Py_ssize_t N>
class Scratch {
public:
    Scratch() noexcept = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        if (heap_ != nullptr) {
            PyMem_Free(heap_);
        }
    }

    // Room for `n` elements; null when the heap has none, and the caller
    // then takes the general walk.
    T *ensure(Py_ssize_t n) noexcept
    {
        if (n <= N) {
            return heap_ != nullptr ? heap_ : inline_;
        }
        if (n <= heap_size_) {
            return heap_;
        }
        Py_ssize_t size = heap_size_ > n / 2 ? 2 * heap_size_ : n;
        // The size checks of PyMem_Resize and PyMem_New: `size` counts rules or patterns in memory.
        T *grown = heap_ != nullptr
                       ? PyMem_Resize(heap_, T, static_cast<size_t>(size))  // GCOVR_EXCL_BR_LINE
                       : PyMem_New(T, static_cast<size_t>(size));  // GCOVR_EXCL_BR_LINE
        if (grown == nullptr) {
            return nullptr;
        }
        if (heap_ == nullptr) {
            std::memcpy(grown, inline_, sizeof inline_);
        }
        heap_ = grown;
        heap_size_ = size;
        return heap_;
    }

private:
    T inline_[N];
    T *heap_ = nullptr;
    Py_ssize_t heap_size_ = 0;
};

// `re.fullmatch(pattern, flag)` made as the real call would make it for a
// pattern that the real `re` has compiled before: with the pattern that its
// cache holds, and nothing else.  Guard, at every test: the global `re` is
// the module that the operations import, with `fullmatch` and `_compile`
// still the functions it defined, running the code they had when it was
// imported (checked by their code objects, globals, defaults and the names
// they read; a function replaced, wrapped or changed in place fails it),
// the builtins they read the real ones, and `isinstance(0, RegexFlag)` as
// false as it is; the pattern and the flag are plain strs; no trace or
// profile function is set and no sys.monitoring tool is registered (either
// would see the frames of the real call); the recursion limit leaves room
// for those frames; and the pattern's entry is in the cache that `_compile`
// consults first, whose keys compare with ours without running caller code.
// The real call would then run no caller code and change nothing: it looks
// the entry up and calls its `fullmatch`, which is what the test does,
// holding the compiled pattern as the real call holds it.  Each test checks
// the cache's version tag, so a purge, a pattern compiled or evicted in
// between (by the caller, a finaliser or another thread) sends the test back
// to the real call, which inserts, evicts or moves entries as it always does.
// Compared with re/__init__.py of CPython 3.11, 3.12 and 3.13: `fullmatch` is
// `_compile(pattern, flags).fullmatch(string)`, and a hit in `_cache` (3.11)
// or `_cache2` (3.12, 3.13) returns at once.  What the shortcut cannot give:
// caller code that the matcher itself runs in the middle of a long match (a
// signal handler, or the collector) sees the module's frame where the real
// call would show re's two frames.
class RegexTests {
public:
    // The test for the pattern at position `j` of its list.  Taken::No when
    // the real call must be made instead.
    Taken test(Py_ssize_t j, PyObject *re, PyObject *pattern, PyObject *flag,
               int &match) noexcept;

    // Room for tests at positions below `n`.
    bool reserve(Py_ssize_t n) noexcept;

private:
    // Whether no sys.monitoring tool is registered, asked of sys.monitoring.
    static bool no_monitoring_tool() noexcept;
    // Whether no tool can watch the frames of the real call now.
    static bool unwatched_now(PyThreadState *ts) noexcept;

    // What the cache gave for the pattern at a position: while the cache
    // keeps `tag`, a pattern equal to `key` (the compiled pattern's own,
    // alive as long as the cache holds it) finds `compiled` again.
    struct Memo {
        uint64_t tag;
        PyObject *compiled;
        PyObject *key;
    };
    Scratch<Memo, 16> memo_;
    Memo *entries_ = nullptr;
    Py_ssize_t size_ = 0;
};

// The walk over `patterns` for one flag of `delete`, taken in one step
// where no step of it could run caller code.  Guard, literal mode: `regex`
// is False or None (its truth needs no call), the flag and every pattern
// are plain strs, and the pattern held from before can be replaced without
// freeing it; then every step tests `flag in patterns` with the same
// answer, and one lookup decides the flag (a scan, or a hash set of the
// patterns when there are many).  Regular-expression mode: `regex` is True,
// the flag is a plain str, and each pattern passes the guard of
// RegexTests; the walk goes on from the first pattern that does not.
// Whether the patterns are all plain strs (and their set) is found again at
// the start of each stretch: after any flag that the shortcut did not take
// whole, since the general walk may have run caller code.
class DeleteFlags {
public:
    DeleteFlags(PyObject *patterns, PyObject *regex) noexcept
        : patterns_(patterns),
          literal_(regex == Py_False || regex == Py_None),
          regex_(regex == Py_True)
    {
        // The first stretch starts here: no caller code runs before the
        // first flag.
        if (literal_) {
            find_plain();
        }
    }

    // Decides `flag`, leaving `pattern` as the walk leaves it, or gives the
    // position where the walk must go on.
    Decision decide(PyObject *flag, GlobalCache &re_cache, Ref &pattern) noexcept
    {
        if (!ready_ || !plain_str(flag) || may_free(pattern)) {
            return decide_otherwise(flag, re_cache, pattern);
        }
        // In a stretch of plain strs against plain str patterns: one lookup,
        // here.
        const Py_ssize_t n = PyList_GET_SIZE(patterns_);
        const bool match = slots_ != nullptr ? in_set(flag) : contains(flag, n);
        if (n > 0) {
            pattern = Ref::retain(PyList_GET_ITEM(patterns_, match ? 0 : n - 1));
        }
        return {match ? Decision::MatchedEqual : Decision::Unmatched, 0};
    }

private:
    bool contains(PyObject *flag, Py_ssize_t n) const noexcept
    {
        for (Py_ssize_t j = 0; j < n; j++) {
            if (str_equal(PyList_GET_ITEM(patterns_, j), flag)) {
                return true;
            }
        }
        return false;
    }
    // Open addressing over the patterns' own hashes: plain strs hash
    // without running any code, and an equal flag has the equal hash.
    bool in_set(PyObject *flag) const noexcept
    {
        for (size_t i = static_cast<size_t>(str_hash(flag)) & mask_;
             slots_[i] != nullptr; i = (i + 1) & mask_) {
            if (str_equal(slots_[i], flag)) {
                return true;
            }
        }
        return false;
    }
    static Py_hash_t str_hash(PyObject *s) noexcept
    {
        const Py_hash_t h = reinterpret_cast<PyASCIIObject *>(s)->hash;
        return h != -1 ? h : PyObject_Hash(s);
    }
    // From this many patterns on, a hash set answers instead of a scan.
    static constexpr Py_ssize_t kSetFrom = 4;
    // Whether the patterns are all plain strs, and their set: found at the
    // start of each stretch.
    void find_plain() noexcept
    {
        plain_ = true;
        const Py_ssize_t n = PyList_GET_SIZE(patterns_);
        for (Py_ssize_t i = 0; plain_ && i < n; i++) {
            plain_ = plain_str(PyList_GET_ITEM(patterns_, i));
        }
        slots_ = nullptr;
        stale_ = false;
        ready_ = plain_ && (n < kSetFrom || build_set());
    }
    Decision decide_otherwise(PyObject *flag, GlobalCache &re_cache,
                              Ref &pattern) noexcept;
    bool literal(PyObject *flag, Ref &pattern, bool &match) noexcept;
    Decision regex(PyObject *flag, GlobalCache &re_cache, Ref &pattern) noexcept;
    bool build_set() noexcept;

    PyObject *patterns_;
    bool literal_;
    bool regex_;
    bool stale_ = true;
    bool plain_ = false;
    // Literal mode in a stretch of plain str patterns, with their set when
    // there are enough of them.
    bool ready_ = false;
    // A hash set of the patterns, when there are enough of them to pay for
    // it: `mask + 1` slots of borrowed plain strs, null for empty.
    Scratch<PyObject *, 32> set_;
    PyObject **slots_ = nullptr;
    size_t mask_ = 0;
    RegexTests tests_;
};

// The three values of exact dict rules, kept for as long as each dict keeps
// the version tag it had when it was read, in scratch space of the call.
// Guard: the rule is an exact dict with that tag, so it is this very dict,
// unchanged: the entries are still its own (borrowed, the dict holds them)
// and, with plain str keys only, its lookups would run no caller code and
// find them again.  Usable only when "pattern" is present and "replacement"
// is an exact list or tuple, whose element 0 is read at every visit (a list
// can change without its dict changing).  The locals take the values as the
// general walk would, so that every object lives as long; where that would
// free an object (whose finaliser could change the rule), the general walk
// takes over, and its reads give the same values up to there.
class RuleTable {
public:
    struct Entry {
        uint64_t tag;  // 0: never read
        bool usable;
        PyObject *pattern;
        PyObject *item;
        PyObject *regex;  // False when absent, as `get` gives it
    };

    bool read(Py_ssize_t j, PyObject *rule, Ref &pattern, Ref &replacement,
              Ref &regex) noexcept;

    // The entry of a usable rule at `j` with its element 0, read again if
    // the rule changed; null when the rule is not usable.
    const Entry *peek(Py_ssize_t j, PyObject *rule, PyObject *&first) noexcept;

    // Whether some rule read so far had a "regex" of True.
    bool met_regex() const noexcept { return met_regex_; }

private:
    void fill(PyObject *rule, Entry &e) noexcept;

    Scratch<Entry, 32> storage_;
    Entry *entries_ = nullptr;
    Py_ssize_t size_ = 0;
    bool met_regex_ = false;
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
    explicit ReplaceFlags(PyObject *rules) noexcept : rules_(rules) {}

    // Decides `flag`, leaving the locals as the walk leaves them, or gives
    // the rule where the walk must go on; Failed is a failure of a
    // regular-expression test.
    Decision decide(PyObject *flag, GlobalCache &re_cache, Ref &rule,
                    Ref &pattern, Ref &replacement, Ref &regex) noexcept
    {
        // A few equality rules are walked as fast rule by rule, with the
        // table: this walk pays for itself with regular expressions (once
        // the table has met one) or with many rules.
        if (PyList_GET_SIZE(rules_) < kIndexFrom && !table_.met_regex()) {
            stale_ = true;
            return Decision::at(0);
        }
        return walk(flag, re_cache, rule, pattern, replacement, regex);
    }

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
    RuleTable table_;
    RegexTests tests_;
    bool stale_ = true;
    bool indexed_ = false;
    Scratch<Slot, 1> index_;
    Slot *slots_ = nullptr;
    size_t mask_ = 0;
    Scratch<Py_ssize_t, 16> regex_rules_;  // positions of the regex rules
    // The rules the index was built from, their dicts' version tags and
    // their replacements (borrowed from the dicts).
    struct Snapshot {
        PyObject *rule;
        uint64_t tag;
        PyObject *replacement;
    };
    Scratch<Snapshot, 16> snapshot_;
    Snapshot *snapshot_at_ = nullptr;
    Py_ssize_t snapshot_count_ = 0;
    Py_ssize_t *regex_at_ = nullptr;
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
    if (!PyDict_CheckExact(rule)) {
        return nullptr;
    }
    if (j >= size_) {
        Entry *grown = storage_.ensure(j + 1);
        if (grown == nullptr) {
            return nullptr;
        }
        entries_ = grown;
        for (; size_ <= j; size_++) {
            entries_[size_].tag = 0;
        }
    }
    Entry &e = entries_[j];
    if (e.tag != version_tag(rule)) {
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

inline bool list_contains(PyObject *, PyObject *, int &) noexcept
{
    return false;
}

inline bool str_pair_equal(PyObject *, PyObject *, int &) noexcept
{
    return false;
}

inline Taken dict_get(PyObject *, PyObject *, PyObject *, Ref &) noexcept
{
    return Taken::No;
}

inline Ref module_attr(PyObject *obj, PyObject *name, AttrCache &) noexcept
{
    return Ref::adopt(PyObject_GetAttr(obj, name));
}

inline void note_imported_re(PyObject *) noexcept {}

class DeleteFlags {
public:
    DeleteFlags(PyObject *, PyObject *) noexcept {}
    Decision decide(PyObject *, GlobalCache &, Ref &) noexcept
    {
        return Decision::at(0);
    }
};

class RuleTable {
public:
    bool read(Py_ssize_t, PyObject *, Ref &, Ref &, Ref &) noexcept
    {
        return false;
    }
};

class ReplaceFlags {
public:
    explicit ReplaceFlags(PyObject *) noexcept {}
    Decision decide(PyObject *, GlobalCache &, Ref &, Ref &, Ref &,
                    Ref &) noexcept
    {
        return Decision::at(0);
    }
    RuleTable &table() noexcept { return table_; }

private:
    RuleTable table_;
};

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace shortcuts

}  // namespace scheme
