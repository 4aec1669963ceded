// The out-of-line parts of the shortcuts (see shortcuts.hpp).
#include "shortcuts.hpp"

namespace scheme {

bool all_keys_plain_str(PyObject *dict) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!plain_str(key)) {
            return false;
        }
    }
    return true;
}

#ifndef SCHEME_NO_SHORTCUTS

namespace shortcuts {

Ref module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept
{
    const bool exact = PyModule_CheckExact(obj);
    if (exact && obj == cache.module) {
        PyObject *dict = PyModule_GetDict(obj);
        if (dict != nullptr && version_tag(dict) == cache.tag) {
            return Ref::retain(cache.value);
        }
    }
    Ref value = Ref::adopt(PyObject_GetAttr(obj, name));
    if (value && exact) {
        PyObject *dict = PyModule_GetDict(obj);
        // Found in the dictionary, not made by a module __getattr__.
        if (dict != nullptr && all_keys_plain_str(dict) &&
            PyDict_GetItemWithError(dict, name) == value.get()) {
            cache.module = obj;
            cache.tag = version_tag(dict);
            cache.value = value.get();
        }
    }
    return value;
}

// --- the real `re` -----------------------------------------------------------

namespace {

// What makes the real call of `re.fullmatch` with a pattern `_compile` has
// cached the lookup of its cache and the pattern's `fullmatch`, and nothing
// else: found once per state of the `re` module's dictionary, and checked at
// every test by version tags and pointers.  The pointers are borrowed and
// only compared or read while the tags show that what holds them is
// unchanged.
struct RealRe {
    PyObject *dict = nullptr;  // the module's dictionary, as validated
    uint64_t dict_tag = 0;
    PyObject *builtins = nullptr;  // the builtins of its functions
    uint64_t builtins_tag = 0;
    PyObject *fullmatch = nullptr;
    PyObject *fullmatch_code = nullptr;
    PyObject *fullmatch_defaults = nullptr;
    PyObject *compile = nullptr;
    PyObject *compile_code = nullptr;
    PyTypeObject *flag_meta = nullptr;  // the type of re.RegexFlag
    unsigned int flag_meta_version = 0;
    PyObject *cache = nullptr;     // the cache `_compile` consults first
    uint64_t plain_keys_tag = 0;   // its tag when its keys were found plain
    bool valid = false;
};

RealRe real_re;

// The compiled pattern type, immutable, and its `fullmatch` (borrowed from
// the type, which holds it for the life of the process).
PyTypeObject *pattern_type = nullptr;
PyObject *pattern_fullmatch = nullptr;
// sys.monitoring.get_tool, from 3.12 on.
PyObject *get_tool = nullptr;

// The Python frames of the real call, and a margin for the calls it makes.
constexpr int kFramesOfTheRealCall = 8;

// The `re` module that the module body imported last, and the code of its
// `fullmatch` and `_compile` as the body first found them: a function given
// other code later (even code that reads the same names) is not re's own.
struct Imported {
    PyObject *module = nullptr;
    PyObject *fullmatch_code = nullptr;
    PyObject *compile_code = nullptr;
};
Imported imported;

// An entry of a dict with plain str keys, by one of the state's names: the
// lookup runs no code and allocates nothing.
PyObject *dict_item(PyObject *dict, PyObject *name) noexcept
{
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

// Whether an exact int is 0; one too large for a C long is not, and raises
// nothing.
bool long_is_zero(PyObject *value) noexcept
{
    int overflow;
    return PyLong_AsLongAndOverflow(value, &overflow) == 0 && overflow == 0;
}

bool names_are(PyObject *names, const char *const *expected, Py_ssize_t n,
               bool whole) noexcept
{
    if (!PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) < n ||
        (whole && PyTuple_GET_SIZE(names) != n)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (!plain_str(name) || PyUnicode_CompareWithASCIIString(name, expected[i]) != 0) {
            return false;
        }
    }
    return true;
}

// A plain function of the module whose dictionary is `dict`, defined in its
// file, with `argcount` positional parameters and no closure.
PyCodeObject *module_function(PyObject *fn, PyObject *dict, PyObject *file,
                              int argcount) noexcept
{
    if (fn == nullptr || !PyFunction_Check(fn) ||
        PyFunction_GET_GLOBALS(fn) != dict ||
        PyFunction_GET_CLOSURE(fn) != nullptr ||
        PyFunction_GET_KW_DEFAULTS(fn) != nullptr) {
        return nullptr;
    }
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(fn));
    if (code->co_argcount != argcount || code->co_posonlyargcount != 0 ||
        code->co_kwonlyargcount != 0 || !plain_str(code->co_filename) ||
        !str_equal(code->co_filename, file)) {
        return nullptr;
    }
    return code;
}

// Checks the `re` module's dictionary against what the real call needs, and
// records it.  Runs no caller code: it reads exact dicts with plain str keys
// and compares exact strs, tuples and ints.
bool validate(PyObject *dict) noexcept
{
    real_re.valid = false;
    real_re.dict = dict;
    real_re.dict_tag = version_tag(dict);
    if (!all_keys_plain_str(dict)) {
        return false;
    }
    PyObject *file = dict_item(dict, state.dunder_file);
    if (file == nullptr || !plain_str(file)) {
        return false;
    }
    // def fullmatch(pattern, string, flags=0):
    //     return _compile(pattern, flags).fullmatch(string)
    PyObject *fullmatch = dict_item(dict, state.fullmatch);
    PyCodeObject *fm = module_function(fullmatch, dict, file, 3);
    static const char *const kFullmatchNames[] = {"_compile", "fullmatch"};
    PyObject *defaults = fm != nullptr ? PyFunction_GET_DEFAULTS(fullmatch) : nullptr;
    if (fm == nullptr ||
        reinterpret_cast<PyObject *>(fm) != imported.fullmatch_code ||
        !names_are(fm->co_names, kFullmatchNames, 2, true) ||
        defaults == nullptr || !PyTuple_CheckExact(defaults) ||
        PyTuple_GET_SIZE(defaults) != 1 ||
        !PyLong_CheckExact(PyTuple_GET_ITEM(defaults, 0)) ||
        !long_is_zero(PyTuple_GET_ITEM(defaults, 0))) {
        return false;
    }
    PyObject *compile = dict_item(dict, state.underscore_compile);
    PyCodeObject *cp = module_function(compile, dict, file, 2);
    constexpr Py_ssize_t kNames =
        sizeof compat::kReCompileNames / sizeof compat::kReCompileNames[0];
    if (cp == nullptr || reinterpret_cast<PyObject *>(cp) != imported.compile_code ||
        PyFunction_GET_DEFAULTS(compile) != nullptr ||
        !names_are(cp->co_names, compat::kReCompileNames, kNames, false)) {
        return false;
    }
    // The builtins its functions read: `isinstance` and `type`, the real
    // ones, not shadowed by globals of the module.
    PyObject *builtins = reinterpret_cast<PyFunctionObject *>(compile)->func_builtins;
    if (builtins == nullptr || !PyDict_CheckExact(builtins) ||
        !all_keys_plain_str(builtins) ||
        dict_item(dict, state.isinstance_name) != nullptr ||
        dict_item(dict, state.type_name) != nullptr) {
        return false;
    }
    PyObject *isinstance = dict_item(builtins, state.isinstance_name);
    if (isinstance == nullptr || !PyCFunction_Check(isinstance) ||
        PyCFunction_GET_SELF(isinstance) != state.builtins ||
        std::strcmp(reinterpret_cast<PyCFunctionObject *>(isinstance)->m_ml->ml_name,
                    "isinstance") != 0 ||
        dict_item(builtins, state.type_name) != reinterpret_cast<PyObject *>(&PyType_Type)) {
        return false;
    }
    // isinstance(0, RegexFlag) asks the metaclass of RegexFlag, which must
    // answer as `type` does: false, since int is no subclass of it.
    PyObject *flag = dict_item(dict, state.regex_flag_name);
    if (flag == nullptr || !PyType_Check(flag) ||
        PyType_IsSubtype(&PyLong_Type, reinterpret_cast<PyTypeObject *>(flag))) {
        return false;
    }
    PyTypeObject *meta = Py_TYPE(flag);
    PyObject *check = _PyType_Lookup(meta, state.dunder_instancecheck);
    if (check == nullptr ||
        check != _PyType_Lookup(&PyType_Type, state.dunder_instancecheck) ||
        compat::type_version(meta) == 0) {
        return false;
    }
    PyObject *cache = dict_item(dict, state.re_first_cache);
    if (cache == nullptr || !PyDict_CheckExact(cache)) {
        return false;
    }
    real_re.builtins = builtins;
    real_re.builtins_tag = version_tag(builtins);
    real_re.fullmatch = fullmatch;
    real_re.fullmatch_code = reinterpret_cast<PyObject *>(fm);
    real_re.fullmatch_defaults = defaults;
    real_re.compile = compile;
    real_re.compile_code = reinterpret_cast<PyObject *>(cp);
    real_re.flag_meta = meta;
    real_re.flag_meta_version = compat::type_version(meta);
    real_re.cache = cache;
    real_re.plain_keys_tag = 0;
    real_re.valid = true;
    return true;
}

// Whether `re` is the real module as validated, unchanged.  When its
// dictionary, the builtins or RegexFlag's metaclass has changed, it is
// checked again (a failed check is kept until one of them changes again).
bool holds(PyObject *re) noexcept
{
    if (re != imported.module || !PyModule_CheckExact(re)) {
        return false;
    }
    PyObject *dict = PyModule_GetDict(re);
    if (dict != real_re.dict || version_tag(dict) != real_re.dict_tag ||
        (real_re.valid &&
         (version_tag(real_re.builtins) != real_re.builtins_tag ||
          compat::type_version(real_re.flag_meta) != real_re.flag_meta_version))) {
        validate(dict);
    }
    // Functions can change in place, without their module's dictionary.
    return real_re.valid &&
           PyFunction_GET_CODE(real_re.fullmatch) == real_re.fullmatch_code &&
           PyFunction_GET_DEFAULTS(real_re.fullmatch) == real_re.fullmatch_defaults &&
           PyFunction_GET_KW_DEFAULTS(real_re.fullmatch) == nullptr &&
           PyFunction_GET_CODE(real_re.compile) == real_re.compile_code &&
           PyFunction_GET_DEFAULTS(real_re.compile) == nullptr &&
           PyFunction_GET_KW_DEFAULTS(real_re.compile) == nullptr;
}

// Whether comparing a key of ours, (str, pattern, 0), with any key of the
// cache runs no caller code: every key is an exact 3-tuple led by a type
// whose metaclass is `type` itself (compared by identity alone); only a key
// led by str goes on to compare its pattern and flags, which must then be an
// exact str and an int that compares as int does.  Found again whenever the
// cache has changed.
bool cache_keys_plain(uint64_t tag) noexcept
{
    if (real_re.plain_keys_tag == tag) {
        return true;
    }
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(real_re.cache, &pos, &key, &value)) {
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 3) {
            return false;
        }
        PyObject *type = PyTuple_GET_ITEM(key, 0);
        if (!PyType_Check(type) || Py_TYPE(type) != &PyType_Type) {
            return false;
        }
        // The flags may be an int of a subclass that compares as int does
        // (3.13's re keeps the default flags of `split`, `sub` and `subn`
        // as such a sentinel, equal to 0).
        PyObject *flags = PyTuple_GET_ITEM(key, 2);
        if (type == reinterpret_cast<PyObject *>(&PyUnicode_Type) &&
            (!PyUnicode_CheckExact(PyTuple_GET_ITEM(key, 1)) || !PyLong_Check(flags) ||
             Py_TYPE(flags)->tp_richcompare != PyLong_Type.tp_richcompare)) {
            return false;
        }
    }
    real_re.plain_keys_tag = tag;
    return true;
}

// The compiled pattern that the cache holds for a plain str pattern with
// no flags, or null.
PyObject *cached_pattern(PyObject *pattern) noexcept
{
    // The key (str, pattern, 0) is the state's own tuple, with the pattern
    // put in place for the lookup alone.
    PyObject *key = state.re_cache_key;
    PyTuple_SET_ITEM(key, 1, pattern);
    PyObject *compiled = PyDict_GetItemWithError(real_re.cache, key);
    PyTuple_SET_ITEM(key, 1, Py_None);
    if (compiled == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (Py_TYPE(compiled) == pattern_type) {
        return compiled;
    }
    // The first compiled pattern met gives the type; it must be immutable,
    // so that its `fullmatch` stays what it is.
    if (pattern_type != nullptr || Py_TYPE(compiled)->tp_name == nullptr ||
        std::strcmp(Py_TYPE(compiled)->tp_name, "re.Pattern") != 0 ||
        !PyType_HasFeature(Py_TYPE(compiled), Py_TPFLAGS_IMMUTABLETYPE)) {
        return nullptr;
    }
    PyObject *method = _PyType_Lookup(Py_TYPE(compiled), state.fullmatch);
    // The one immutable type named re.Pattern is _sre's, which defines fullmatch.
    if (method == nullptr) {  // GCOVR_EXCL_LINE
        return nullptr;  // GCOVR_EXCL_LINE
    }
    pattern_type = Py_TYPE(compiled);
    pattern_fullmatch = method;
    return compiled;
}

}  // namespace

void note_imported_re(PyObject *re) noexcept
{
    // The new value is in place before the old one is released.
    Py_XSETREF(imported.module, Py_NewRef(re));
    if (imported.fullmatch_code != nullptr || !PyModule_CheckExact(re)) {
        return;
    }
    PyObject *dict = PyModule_GetDict(re);
    if (!all_keys_plain_str(dict)) {
        return;
    }
    PyObject *fullmatch = dict_item(dict, state.fullmatch);
    PyObject *compile = dict_item(dict, state.underscore_compile);
    if (fullmatch != nullptr && compile != nullptr && PyFunction_Check(fullmatch) &&
        PyFunction_Check(compile)) {
        imported.fullmatch_code = Py_NewRef(PyFunction_GET_CODE(fullmatch));
        imported.compile_code = Py_NewRef(PyFunction_GET_CODE(compile));
    }
}

bool RegexTests::no_monitoring_tool() noexcept
{
    if (get_tool == nullptr) {
        // sys.monitoring's own get_tool, read from the module's dictionary:
        // a sys.monitoring replaced by another object, or a get_tool that is
        // not the module's own function, is never asked, since asking could
        // run the caller's code.
        PyObject *monitoring = PySys_GetObject("monitoring");  // borrowed
        if (monitoring == nullptr || !PyModule_CheckExact(monitoring)) {
            return false;
        }
        PyObject *dict = PyModule_GetDict(monitoring);
        PyObject *fn = all_keys_plain_str(dict)
                           ? PyDict_GetItemString(dict, "get_tool")  // borrowed
                           : nullptr;
        if (fn == nullptr || !PyCFunction_CheckExact(fn) ||
            PyCFunction_GET_SELF(fn) != monitoring ||
            std::strcmp(reinterpret_cast<PyCFunctionObject *>(fn)->m_ml->ml_name,
                        "get_tool") != 0) {
            return false;
        }
        get_tool = Py_NewRef(fn);
    }
    // Tools 0 to 5 are the ones sys.monitoring gives out.
    for (long id = 0; id < 6; id++) {
        Ref number = Ref::adopt(PyLong_FromLong(id));
        // Small ints are preallocated: making one of 0 to 5 does not fail.
        Ref name = number ? Ref::adopt(PyObject_CallOneArg(get_tool, number.get()))  // GCOVR_EXCL_BR_LINE
                          : Ref();
        if (!name || name.get() != Py_None) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

namespace {

// The answer of `no_monitoring_tool` for one monitoring version: no event
// can be watched that was not already when the version last changed.
struct Watch {
    bool known = false;
    uint64_t version = 0;
    bool unwatched = false;
};
Watch watch;

}  // namespace

bool RegexTests::unwatched_now(PyThreadState *ts) noexcept
{
    uint64_t version;
    if (!compat::monitoring_version(ts, version)) {
        return no_monitoring_tool();
    }
    if (!watch.known || watch.version != version) {
        watch.unwatched = no_monitoring_tool();
        watch.version = version;
        watch.known = true;
    }
    // Events of a tool on re's own code are set on the code objects.
    return watch.unwatched && !compat::local_events(real_re.fullmatch_code) &&
           !compat::local_events(real_re.compile_code);
}

bool RegexTests::reserve(Py_ssize_t n) noexcept
{
    if (n <= size_) {
        return true;
    }
    Memo *grown = memo_.ensure(n);
    if (grown == nullptr) {
        return false;
    }
    entries_ = grown;
    for (; size_ < n; size_++) {
        entries_[size_].tag = 0;
    }
    return true;
}

Taken RegexTests::test(Py_ssize_t j, PyObject *re, PyObject *pattern,
                       PyObject *flag, int &match) noexcept
{
    // The real call runs two Python frames (fullmatch and _compile) and
    // more calls below them: near the recursion limit it is the one to fail.
    PyThreadState *ts = PyThreadState_Get();
    if (!plain_str(pattern) || !plain_str(flag) || compat::tracing(ts) ||
        !compat::frames_fit(ts, kFramesOfTheRealCall) || !holds(re) ||
        !reserve(j + 1) || (compat::kHasMonitoring && !unwatched_now(ts))) {
        return Taken::No;
    }
    const uint64_t tag = version_tag(real_re.cache);
    Memo &memo = entries_[j];
    if (memo.tag != tag || !str_equal(memo.key, pattern)) {
        if (!cache_keys_plain(tag)) {
            return Taken::No;
        }
        PyObject *compiled = cached_pattern(pattern);
        if (compiled == nullptr) {
            return Taken::No;
        }
        // The compiled pattern's own text, held by it: it stands for the key.
        Ref key = Ref::adopt(PyObject_GetAttr(compiled, state.pattern));
        if (!key || !plain_str(key.get()) || !str_equal(key.get(), pattern)) {
            PyErr_Clear();
            return Taken::No;
        }
        memo = Memo{tag, compiled, key.get()};
    }
    // Held across the match, as the real call holds what `_compile` gave:
    // the matcher can run caller code (a signal handler, the collector),
    // which may purge the cache.
    Ref compiled = Ref::retain(memo.compiled);
    PyObject *args[2] = {compiled.get(), flag};
    Ref result = Ref::adopt(PyObject_Vectorcall(pattern_fullmatch, args, 2, nullptr));
    if (!result) {
        return Taken::Failed;
    }
    match = truth(result.get());
    // A match object or None: its truth does not fail.
    return match < 0 ? Taken::Failed : Taken::Yes;  // GCOVR_EXCL_BR_LINE
}

// --- delete ---------------------------------------------------------------------

Decision DeleteFlags::decide_otherwise(PyObject *flag, GlobalCache &re_cache,
                                       Ref &pattern) noexcept
{
    if (plain_str(flag) && !may_free(pattern)) {
        bool match;
        if (literal_ && literal(flag, pattern, match)) {
            return {match ? Decision::MatchedEqual : Decision::Unmatched, 0};
        }
        if (regex_) {
            return regex(flag, re_cache, pattern);
        }
    }
    // Caller code may run before the next flag: the literal patterns are
    // looked at afresh then.
    stale_ = true;
    ready_ = false;
    return Decision::at(0);
}

bool DeleteFlags::literal(PyObject *flag, Ref &pattern, bool &match) noexcept
{
    if (stale_) {
        find_plain();
    }
    if (!plain_) {
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(patterns_);
    if (n >= kSetFrom && slots_ == nullptr) {
        build_set();
    }
    match = slots_ != nullptr ? in_set(flag) : contains(flag, n);
    if (n > 0) {
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, match ? 0 : n - 1));
    }
    return true;
}

bool DeleteFlags::build_set() noexcept
{
    const Py_ssize_t n = PyList_GET_SIZE(patterns_);
    size_t size = 32;
    while (size < 2 * static_cast<size_t>(n)) {
        size *= 2;
    }
    PyObject **slots = set_.ensure(static_cast<Py_ssize_t>(size));
    if (slots == nullptr) {
        return false;
    }
    std::memset(slots, 0, size * sizeof *slots);
    mask_ = size - 1;
    for (Py_ssize_t j = 0; j < n; j++) {
        PyObject *p = PyList_GET_ITEM(patterns_, j);
        size_t i = static_cast<size_t>(str_hash(p)) & mask_;
        while (slots[i] != nullptr && !str_equal(slots[i], p)) {
            i = (i + 1) & mask_;
        }
        slots[i] = p;
    }
    slots_ = slots;
    return true;
}

Decision DeleteFlags::regex(PyObject *flag, GlobalCache &re_cache,
                            Ref &pattern) noexcept
{
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(patterns_); j++) {
        // As each step of the walk: the pattern in hand, `re` found again.
        pattern = Ref::retain(PyList_GET_ITEM(patterns_, j));
        PyObject *re = cached_global(re_cache);
        int m;
        Taken taken = re != nullptr ? tests_.test(j, re, pattern.get(), flag, m)
                                    : Taken::No;
        if (taken == Taken::Failed) {
            return {Decision::Failed, 0};
        }
        if (taken == Taken::No) {
            return Decision::at(j);
        }
        if (m) {
            return {Decision::MatchedRegex, 0};
        }
    }
    return {Decision::Unmatched, 0};
}

// --- replace ----------------------------------------------------------------------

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

}  // namespace

void RuleTable::fill(PyObject *rule, Entry &e) noexcept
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
    met_regex_ = met_regex_ || e.regex == Py_True;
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
    if (slots == nullptr || regex_at == nullptr) {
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
        snapshot[j] = Snapshot{r, version_tag(r), e->item};
        if (e->regex == Py_True) {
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
    return true;
}

// Whether the index still answers for the rules: the same dicts in the same
// places, each with the version tag it had when the index was built, and
// each replacement still with an element 0.  A list can be emptied in place,
// which changes no dict; a tuple cannot.
bool ReplaceFlags::index_holds() const noexcept
{
    if (PyList_GET_SIZE(rules_) != snapshot_count_) {
        return false;
    }
    for (Py_ssize_t j = 0; j < snapshot_count_; j++) {
        const Snapshot &s = snapshot_at_[j];
        PyObject *r = PyList_GET_ITEM(rules_, j);
        if (r != s.rule || version_tag(r) != s.tag ||
            (PyList_CheckExact(s.replacement) && PyList_GET_SIZE(s.replacement) == 0)) {
            return false;
        }
    }
    return true;
}

Py_ssize_t ReplaceFlags::equality_rule(PyObject *flag) const noexcept
{
    const Py_hash_t hash = PyObject_Hash(flag);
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
    const Py_ssize_t n = PyList_GET_SIZE(rules_);
    if (stale_) {
        // At the start of a stretch the locals may hold objects of the walk
        // before, which the caller's code may have dropped from the rules;
        // within a stretch they hold values of unchanged rules.
        if (may_free(rule) || may_free(pattern) || may_free(replacement) ||
            may_free(regex)) {
            return Decision::at(0);
        }
        indexed_ = n >= kIndexFrom && ((indexed_ && index_holds()) || build_index());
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
    bool indexed = indexed_;
    const Py_ssize_t candidate = indexed ? equality_rule(flag) : n;
    Decision outcome{Decision::Unmatched, 0};
    Py_ssize_t last = -1;  // the last rule visited and not yet in the locals
    auto keep = [&](Py_ssize_t j) {
        PyObject *r = PyList_GET_ITEM(rules_, j);
        PyObject *first;
        const RuleTable::Entry *e = table_.peek(j, r, first);
        return e != nullptr && assign_without_freeing(rule, r) &&
               assign_without_freeing(pattern, e->pattern) &&
               assign_without_freeing(replacement, first) &&
               assign_without_freeing(regex, e->regex);
    };
    Py_ssize_t j = -1;
    for (Py_ssize_t step = 0;; step++) {
        if (indexed) {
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
        if (by_regex) {
            PyObject *re = cached_global(re_cache);
            if (re != nullptr && keep(j)) {
                last = -1;
                taken = tests_.test(j, re, e->pattern, flag, m);
                indexed = false;
                stale_ = true;
                if (taken == Taken::Yes && !m &&
                    (may_free(rule) || may_free(pattern) || may_free(replacement) ||
                     may_free(regex))) {
                    outcome = Decision::at(j + 1);
                    return outcome;
                }
            }
        } else if (v == Py_False || v == Py_None) {
            taken = str_pair_equal(flag, e->pattern, m) ? Taken::Yes : Taken::No;
        }
        if (taken == Taken::No) {
            outcome = Decision::at(j);
            break;
        }
        if (!by_regex) {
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
    if (outcome.kind == Decision::Resume || outcome.kind == Decision::Failed) {
        stale_ = true;
    }
    return outcome;
}

}  // namespace shortcuts

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace scheme
