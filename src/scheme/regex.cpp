// The regular-expression tests and the attribute lookup of `re` (see
// regex.hpp).
#include "regex.hpp"

#include <algorithm>
#include <cstring>

namespace scheme {

#ifndef SCHEME_NO_SHORTCUTS

namespace shortcuts {

Ref module_attr(PyObject *obj, PyObject *name, AttrCache &cache) noexcept
{
    const bool exact = PyModule_CheckExact(obj);
    if (exact && obj == cache.module) {
        PyObject *dict = PyModule_GetDict(obj);
        if (dict != nullptr && fresh(cache.stamp, cache.dict.stamp(dict))) {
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
            cache.stamp = cache.dict.stamp(dict);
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
// every test by stamps and pointers.  The pointers are borrowed and only
// compared or read while the stamps show that what holds them is unchanged.
struct RealRe {
    PyObject *dict = nullptr;  // the module's dictionary, as validated
    Stamp dict_stamp = 0;
    PyObject *builtins = nullptr;  // the builtins of its functions
    Stamp builtins_stamp = 0;
    PyObject *fullmatch = nullptr;
    PyObject *fullmatch_code = nullptr;
    PyObject *fullmatch_defaults = nullptr;
    PyObject *compile = nullptr;
    PyObject *compile_code = nullptr;
    PyObject *flag_class = nullptr;     // re.RegexFlag
    PyTypeObject *flag_meta = nullptr;  // its type, as validated
    unsigned int flag_meta_version = 0;
    PyObject *cache = nullptr;     // the cache `_compile` consults first
    Stamp plain_keys_stamp = 0;    // its stamp when its keys were found plain
    Stamp dicts_stamp = 0;  // the stamp of the three dicts when found unchanged
    bool valid = false;
};

RealRe real_re;

// The dicts the tests read, each watched on its own and the three together.
WatchedGroup re_dicts;
WatchedDict re_namespace(re_dicts);
WatchedDict re_builtins(re_dicts);
WatchedDict re_cache(re_dicts);

// The compiled pattern type, immutable, and its `fullmatch` (borrowed from
// the type, which holds it for the life of the process).
PyTypeObject *pattern_type = nullptr;
PyObject *pattern_fullmatch = nullptr;
// sys.monitoring.get_events, from 3.12 on.
PyObject *get_events = nullptr;

// The Python frames of the real call, and a margin for the calls it makes;
// and its nested C calls, with a margin.
constexpr int kFramesOfTheRealCall = 8;
constexpr int kCallsOfTheRealCall = 8;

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
bool validate(PyObject *dict, Stamp stamp) noexcept
{
    real_re.valid = false;
    real_re.dict = dict;
    real_re.dict_stamp = stamp;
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
    const Stamp builtins_stamp = re_builtins.stamp(builtins);
    if (builtins_stamp == 0) {
        return false;
    }
    real_re.builtins = builtins;
    real_re.builtins_stamp = builtins_stamp;
    real_re.fullmatch = fullmatch;
    real_re.fullmatch_code = reinterpret_cast<PyObject *>(fm);
    real_re.fullmatch_defaults = defaults;
    real_re.compile = compile;
    real_re.compile_code = reinterpret_cast<PyObject *>(cp);
    real_re.flag_class = flag;
    real_re.flag_meta = meta;
    real_re.flag_meta_version = compat::type_version(meta);
    real_re.cache = cache;
    real_re.plain_keys_stamp = 0;
    real_re.valid = true;
    return true;
}

// Whether re's namespace and the builtins of its functions are as they were
// validated, validating them again when either has changed (a failed check
// is kept until one of them changes again); and RegexFlag's class.
bool dicts_hold(PyObject *re) noexcept
{
    if (!PyModule_CheckExact(re)) {
        return false;
    }
    PyObject *dict = PyModule_GetDict(re);
    const Stamp stamp = re_namespace.stamp(dict);
    if (stamp == 0) {
        return false;
    }
    // RegexFlag's class can be assigned (to a metaclass of the caller's),
    // which changes neither re's dict nor the old metaclass.
    if (dict != real_re.dict || stamp != real_re.dict_stamp ||
        (real_re.valid &&
         (!fresh(real_re.builtins_stamp, re_builtins.stamp(real_re.builtins)) ||
          Py_TYPE(real_re.flag_class) != real_re.flag_meta ||
          compat::type_version(real_re.flag_meta) != real_re.flag_meta_version))) {
        validate(dict, stamp);
    }
    // The three dicts found unchanged, together (the cache too, watched
    // since it was validated: its changes only send the next check here).
    real_re.dicts_stamp =
        real_re.valid && re_cache.stamp(real_re.cache) != 0 ? re_dicts.stamp() : 0;
    return real_re.valid;
}

// Whether `re` is the real module as validated, unchanged.  Where the dicts
// are watched together, one comparison tells that they are unchanged
// (3.12 on); a module keeps its namespace dict for life.
bool holds(PyObject *re) noexcept
{
    // A module's class can be assigned (to a subclass of the module type),
    // which changes no dict.
    if (re != imported.module || !PyModule_CheckExact(re)) {
        return false;
    }
    const bool dicts_unchanged = WatchedGroup::kAvailable && real_re.dicts_stamp != 0 &&
                                 real_re.dicts_stamp == re_dicts.stamp();
    if (dicts_unchanged) {
        if (Py_TYPE(real_re.flag_class) != real_re.flag_meta ||
            compat::type_version(real_re.flag_meta) != real_re.flag_meta_version) {
            validate(real_re.dict, real_re.dict_stamp);
            real_re.dicts_stamp = 0;
        }
    } else if (!dicts_hold(re)) {
        return false;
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
bool cache_keys_plain(Stamp stamp) noexcept
{
    if (real_re.plain_keys_stamp == stamp) {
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
    real_re.plain_keys_stamp = stamp;
    return true;
}

// The compiled pattern that the cache holds for a plain str pattern with
// no flags, or null.
PyObject *cached_pattern(PyObject *pattern) noexcept
{
    // The key (str, pattern, 0) is the state's own tuple, with the pattern
    // put in place for the lookup alone.
    PyObject *key = state.re_cache_key;
    compat::set_tuple_item_in_place(key, 1, pattern);
    PyObject *compiled = PyDict_GetItemWithError(real_re.cache, key);
    compat::set_tuple_item_in_place(key, 1, Py_None);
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
    real_re.dicts_stamp = 0;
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

// --- leads ----------------------------------------------------------------------

namespace {

// The pattern's text, read by position.
struct Text {
    int kind;
    const void *data;
    Py_ssize_t size;
    Py_UCS4 at(Py_ssize_t i) const noexcept { return PyUnicode_READ(kind, data, i); }
};

// An escaped character that stands for itself in a pattern and in a set:
// ASCII punctuation and space (an escaped letter or digit is a class, an
// anchor, a reference or a code, and other characters are left alone).
bool plain_escape(Py_UCS4 c) noexcept
{
    return c < 128 && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') &&
           !(c >= 'A' && c <= 'Z');
}

// Whether `c` is one of the ASCII characters of `chars`.
bool one_of(Py_UCS4 c, const char *chars) noexcept
{
    return c != 0 && c < 128 && std::strchr(chars, static_cast<int>(c)) != nullptr;
}

// The plain escape at `i` (its backslash): the character it stands for and
// the position after it; false for any other escape.
bool escaped(const Text &t, Py_ssize_t &i, Py_UCS4 &c) noexcept
{
    if (i + 1 >= t.size || !plain_escape(t.at(i + 1))) {
        return false;
    }
    c = t.at(i + 1);
    i += 2;
    return true;
}

// The position of the first character after the set that starts at `i`
// (its '['), skipping it as the parser reads it: a ']' right after the '['
// (or '[^') is a member, an escape takes the character after it, and the
// first other ']' ends the set.  -1 when the text ends first.
Py_ssize_t set_end(const Text &t, Py_ssize_t i) noexcept
{
    i++;
    if (i < t.size && t.at(i) == '^') {
        i++;
    }
    if (i < t.size && t.at(i) == ']') {
        i++;
    }
    while (i < t.size) {
        const Py_UCS4 c = t.at(i);
        if (c == ']') {
            return i + 1;
        }
        i += c == '\\' ? 2 : 1;
    }
    return -1;
}

// Whether the pattern has an alternation outside every group, or a comment
// (inline, or of a verbose group), which could hide one from this reading.
bool alternation_or_comment(const Text &t) noexcept
{
    int depth = 0;
    Py_ssize_t i = 0;
    while (i < t.size) {
        const Py_UCS4 c = t.at(i);
        switch (c) {
        case '#':
            return true;
        case '|':
            if (depth == 0) {
                return true;
            }
            i++;
            break;
        case '\\':
            i += 2;
            break;
        case '[':
            i = set_end(t, i);
            if (i < 0) {
                return true;
            }
            break;
        case '(':
            depth++;
            i++;
            break;
        case ')':
            depth--;
            i++;
            break;
        default:
            i++;
        }
    }
    return false;
}

void allow(Lead &lead, int at, Py_UCS4 lo, Py_UCS4 hi) noexcept
{
    if (hi >= 128) {
        lead.wide[at] = true;
        hi = 127;
    }
    for (Py_UCS4 c = lo; c <= hi; c++) {
        lead.bits[at][c >> 6] |= uint64_t{1} << (c & 63);
    }
}

// One member character of a set at `i`: the character, its position after
// it, false for anything but a plain character or a plain escape.
bool set_member(const Text &t, Py_ssize_t &i, Py_UCS4 &c) noexcept
{
    if (i >= t.size) {
        return false;
    }
    c = t.at(i);
    if (c == '\\') {
        return escaped(t, i, c);
    }
    // A '[' inside a set is read as a member, with a warning: such sets are
    // not read here.
    if (c == '[') {
        return false;
    }
    i++;
    return true;
}

// The set at `i` (its '['), as the parser reads it: each member or range
// given to `add` (which may refuse it), and the position after the set;
// false for a set with anything but plain members and ranges.
template <typename Add>
bool read_members(const Text &t, Py_ssize_t &i, bool &negate, Add add) noexcept
{
    i++;
    negate = false;
    if (i < t.size && t.at(i) == '^') {
        negate = true;
        i++;
    }
    bool first = true;
    for (;;) {
        if (i >= t.size) {
            return false;
        }
        if (t.at(i) == ']' && !first) {
            i++;
            return true;
        }
        first = false;
        Py_UCS4 lo;
        if (!set_member(t, i, lo)) {
            return false;
        }
        Py_UCS4 hi = lo;
        if (i + 1 < t.size && t.at(i) == '-' && t.at(i + 1) != ']') {
            i++;
            if (!set_member(t, i, hi) || hi < lo) {
                return false;
            }
        }
        if (!add(lo, hi)) {
            return false;
        }
    }
}

// The set at `i` into position `at` of the lead, which holds no character
// yet.
bool read_set(const Text &t, Py_ssize_t &i, Lead &lead, int at) noexcept
{
    bool negate;
    if (!read_members(t, i, negate, [&](Py_UCS4 lo, Py_UCS4 hi) {
            allow(lead, at, lo, hi);
            return true;
        })) {
        return false;
    }
    if (negate) {
        lead.bits[at][0] = ~lead.bits[at][0];
        lead.bits[at][1] = ~lead.bits[at][1];
        lead.wide[at] = true;
    }
    return true;
}

// Whether a compiled pattern's flags are those of a str pattern compiled
// without flags and without inline global flags (re.UNICODE alone), so that
// its characters match as the lead reads them.  A cache that a caller has
// filled may hold, under the key of no flags, a pattern compiled with others.
bool compiled_plainly(PyObject *compiled) noexcept
{
    constexpr long kUnicode = 32;
    Ref flags = Ref::adopt(PyObject_GetAttr(compiled, state.flags));
    if (!flags || !PyLong_CheckExact(flags.get())) {
        PyErr_Clear();
        return false;
    }
    int overflow;
    return PyLong_AsLongAndOverflow(flags.get(), &overflow) == kUnicode && overflow == 0;
}

// --- exact answers ------------------------------------------------------------

// The reading of a pattern into its position automaton: each element that
// matches one character is a position, with the characters it matches; the
// reading of a part gives whether it matches the empty string, the
// positions that can start and end it, and adds to each position those that
// can follow it.
class ExactReader {
public:
    ExactReader(const Text &t, Exact &e) noexcept : t_(t), e_(e) {}

    bool read() noexcept
    {
        e_.n = 0;
        e_.wide_count = 0;
        std::memset(e_.follow, 0, sizeof e_.follow);
        Part p;
        if (!alternation(p) || i_ != t_.size) {
            return false;
        }
        e_.nullable = p.nullable;
        e_.first = p.first;
        e_.last = p.last;
        return true;
    }

private:
    struct Part {
        bool nullable = true;
        uint64_t first = 0;
        uint64_t last = 0;
    };

    bool at_end() const noexcept { return i_ >= t_.size; }
    Py_UCS4 peek() const noexcept { return t_.at(i_); }

    void follow(uint64_t from, uint64_t to) noexcept
    {
        for (; from != 0; from &= from - 1) {
            e_.follow[__builtin_ctzll(from)] |= to;
        }
    }

    bool alternation(Part &out) noexcept
    {
        if (!sequence(out)) {
            return false;
        }
        while (!at_end() && peek() == '|') {
            i_++;
            Part next;
            if (!sequence(next)) {
                return false;
            }
            out.nullable = out.nullable || next.nullable;
            out.first |= next.first;
            out.last |= next.last;
        }
        return true;
    }

    bool sequence(Part &out) noexcept
    {
        out = Part{};
        while (!at_end() && peek() != '|' && peek() != ')') {
            Part a;
            if (!repeated(a)) {
                return false;
            }
            follow(out.last, a.first);
            out.first |= out.nullable ? a.first : 0;
            out.last = a.last | (a.nullable ? out.last : 0);
            out.nullable = out.nullable && a.nullable;
        }
        return true;
    }

    // An element and its quantifier: *, + or ?, greedy or lazy (the way
    // through that the matcher tries first), never possessive or repeated.
    bool repeated(Part &out) noexcept
    {
        if (!element(out)) {
            return false;
        }
        if (at_end() || !one_of(peek(), "*+?{")) {
            return true;
        }
        const Py_UCS4 q = peek();
        if (q == '{') {
            return false;
        }
        i_++;
        if (!at_end() && peek() == '?') {
            i_++;
        }
        if (!at_end() && one_of(peek(), "*+?{")) {
            return false;
        }
        if (q != '?') {
            follow(out.last, out.first);
        }
        if (q != '+') {
            out.nullable = true;
        }
        return true;
    }

    bool element(Part &out) noexcept
    {
        const Py_UCS4 c = peek();
        if (c == '(') {
            i_++;
            if (!at_end() && peek() == '?') {
                if (i_ + 1 >= t_.size || t_.at(i_ + 1) != ':') {
                    return false;
                }
                i_ += 2;
            }
            if (!alternation(out) || at_end() || peek() != ')') {
                return false;
            }
            i_++;
            return true;
        }
        if (e_.n == Exact::kMax) {
            return false;
        }
        Exact::Class &cls = e_.classes[e_.n];
        cls = Exact::Class{{0, 0}, static_cast<uint16_t>(e_.wide_count), 0, false};
        if (c == '[') {
            if (!set(cls)) {
                return false;
            }
        } else if (c == '.') {
            // Any character but a newline.
            cls.ascii[0] = ~(uint64_t{1} << '\n');
            cls.ascii[1] = ~uint64_t{0};
            cls.negated = true;
            i_++;
        } else if (c == '\\') {
            Py_UCS4 lit;
            if (!escaped(t_, i_, lit)) {
                return false;
            }
            if (!add(cls, lit, lit)) {
                return false;
            }
        } else if (c == 0 || one_of(c, "^$*+?{)|")) {
            return false;
        } else {
            if (!add(cls, c, c)) {
                return false;
            }
            i_++;
        }
        cls.wide_end = static_cast<uint16_t>(e_.wide_count);
        const uint64_t bit = uint64_t{1} << e_.n;
        e_.n++;
        out = Part{false, bit, bit};
        return true;
    }

    bool add(Exact::Class &cls, Py_UCS4 lo, Py_UCS4 hi) noexcept
    {
        for (Py_UCS4 c = lo; c <= hi && c < 128; c++) {
            cls.ascii[c >> 6] |= uint64_t{1} << (c & 63);
        }
        if (hi >= 128) {
            if (e_.wide_count == Exact::kWide) {
                return false;
            }
            e_.wide[e_.wide_count][0] = lo < 128 ? 128 : lo;
            e_.wide[e_.wide_count][1] = hi;
            e_.wide_count++;
        }
        return true;
    }

    // A set as the parser reads it (see read_members).
    bool set(Exact::Class &cls) noexcept
    {
        bool negate;
        if (!read_members(t_, i_, negate,
                          [&](Py_UCS4 lo, Py_UCS4 hi) { return add(cls, lo, hi); })) {
            return false;
        }
        if (negate) {
            cls.ascii[0] = ~cls.ascii[0];
            cls.ascii[1] = ~cls.ascii[1];
            cls.negated = true;
        }
        return true;
    }

    const Text &t_;
    Exact &e_;
    Py_ssize_t i_ = 0;
};

// The positions that accept a character beyond ASCII.
uint64_t wide_mask(const Exact &e, Py_UCS4 c) noexcept
{
    uint64_t mask = 0;
    for (int p = 0; p < e.n; p++) {
        const Exact::Class &cls = e.classes[p];
        bool in = false;
        for (int w = cls.wide_begin; w < cls.wide_end && !in; w++) {
            in = e.wide[w][0] <= c && c <= e.wide[w][1];
        }
        if (in != cls.negated) {
            mask |= uint64_t{1} << p;
        }
    }
    return mask;
}

// The exact answers kept between calls, by pattern text: a small table of
// the texts seen last, with their automata (or none, for a text that has
// none).  An entry's automaton is shared with the calls that hold it, and
// freed by the last of them to let it go.
struct ExactEntry {
    Py_hash_t hash;
    int kind;
    Py_ssize_t size;  // 0: an empty slot
    unsigned char text[Exact::kText * 4];
    Exact *exact;
};
constexpr int kExactEntries = 64;  // a power of two
ExactEntry exact_entries[kExactEntries];
unsigned exact_next_victim = 0;

void release(Exact *e) noexcept
{
    if (e != nullptr && --e->refs == 0) {
        PyMem_RawFree(e);
    }
}

// The reach of an automaton: the positions that can hold each of a flag's
// first characters, whatever the characters before, and the characters
// they accept; a flag of L characters can match when a position that can
// hold its last character ends the pattern.
Reach reach_of(const Exact &e) noexcept
{
    Reach r{};
    r.lengths = e.nullable ? 1 : 0;
    uint64_t now = e.first;
    for (int k = 0; k < Reach::kDepth; k++) {
        uint64_t next = 0;
        for (uint64_t s = now; s != 0; s &= s - 1) {
            const int p = __builtin_ctzll(s);
            const Exact::Class &cls = e.classes[p];
            r.bits[k][0] |= cls.ascii[0];
            r.bits[k][1] |= cls.ascii[1];
            r.wide[k] = r.wide[k] || cls.negated || cls.wide_end > cls.wide_begin;
            next |= e.follow[p];
        }
        if (k + 1 < Reach::kDepth && (now & e.last) != 0) {
            r.lengths |= uint32_t{1} << (k + 1);
        }
        now = next;
    }
    return r;
}

}  // namespace

Reach Reach::of(const Lead &lead) noexcept
{
    Reach r{};
    const int n = lead.n < kDepth ? lead.n : kDepth;
    for (int k = 0; k < kDepth; k++) {
        if (k < n) {
            r.bits[k][0] = lead.bits[k][0];
            r.bits[k][1] = lead.bits[k][1];
            r.wide[k] = lead.wide[k];
        } else {
            r.bits[k][0] = r.bits[k][1] = ~uint64_t{0};
            r.wide[k] = true;
        }
    }
    r.lengths = ~((uint32_t{1} << n) - 1) & ((uint32_t{1} << kDepth) - 1);
    return r;
}

bool Exact::matches(PyObject *flag) const noexcept
{
    const Py_ssize_t size = PyUnicode_GET_LENGTH(flag);
    if (size == 0) {
        return nullable;
    }
    const int kind = PyUnicode_KIND(flag);
    const void *data = PyUnicode_DATA(flag);
    auto accepting = [&](Py_UCS4 c) { return c < 128 ? ascii_mask[c] : wide_mask(*this, c); };
    uint64_t now = first & accepting(PyUnicode_READ(kind, data, 0));
    for (Py_ssize_t i = 1; i < size && now != 0; i++) {
        uint64_t next = 0;
        for (uint64_t s = now; s != 0; s &= s - 1) {
            next |= follow[__builtin_ctzll(s)];
        }
        now = next & accepting(PyUnicode_READ(kind, data, i));
    }
    return (now & last) != 0;
}

void Exact::hold(const Exact *e) noexcept
{
    if (e != nullptr) {
        const_cast<Exact *>(e)->refs++;
    }
}

void Exact::drop(const Exact *e) noexcept { release(const_cast<Exact *>(e)); }

const Exact *exact_of(PyObject *pattern) noexcept
{
    const Py_ssize_t size = PyUnicode_GET_LENGTH(pattern);
    if (size == 0 || size > Exact::kText) {
        return nullptr;
    }
    const int kind = PyUnicode_KIND(pattern);
    const size_t bytes = static_cast<size_t>(size) * static_cast<size_t>(kind);
    const Py_hash_t hash = str_hash(pattern);
    const unsigned home = static_cast<unsigned>(hash) & (kExactEntries - 1);
    for (unsigned k = 0; k < 4; k++) {
        const ExactEntry &entry = exact_entries[(home + k) & (kExactEntries - 1)];
        if (entry.size == size && entry.hash == hash && entry.kind == kind &&
            std::memcmp(entry.text, PyUnicode_DATA(pattern), bytes) == 0) {
            return entry.exact;
        }
    }
    // Not seen lately: read, and kept in an empty slot of the four, or in
    // place of one of them in turn.
    unsigned slot = (home + (exact_next_victim++ & 3)) & (kExactEntries - 1);
    for (unsigned k = 0; k < 4; k++) {
        if (exact_entries[(home + k) & (kExactEntries - 1)].size == 0) {
            slot = (home + k) & (kExactEntries - 1);
            break;
        }
    }
    Exact *e = static_cast<Exact *>(PyMem_RawMalloc(sizeof(Exact)));
    if (e == nullptr) {
        return nullptr;
    }
    const Text t{kind, PyUnicode_DATA(pattern), size};
    if (!ExactReader(t, *e).read()) {
        PyMem_RawFree(e);
        e = nullptr;
    } else {
        std::memset(e->ascii_mask, 0, sizeof e->ascii_mask);
        for (int p = 0; p < e->n; p++) {
            const Exact::Class &cls = e->classes[p];
            for (int c = 0; c < 128; c++) {
                if ((cls.ascii[c >> 6] >> (c & 63)) & 1) {
                    e->ascii_mask[c] |= uint64_t{1} << p;
                }
            }
        }
        e->lead = lead_of(pattern);
        e->reached = false;
        e->refs = 1;
    }
    ExactEntry &entry = exact_entries[slot];
    release(entry.exact);
    entry.hash = hash;
    entry.kind = kind;
    entry.size = size;
    std::memcpy(entry.text, PyUnicode_DATA(pattern), bytes);
    entry.exact = e;
    return e;
}

Lead lead_of(PyObject *pattern) noexcept
{
    Lead lead{};
    const Text t{static_cast<int>(PyUnicode_KIND(pattern)), PyUnicode_DATA(pattern),
                 PyUnicode_GET_LENGTH(pattern)};
    if (alternation_or_comment(t)) {
        return lead;
    }
    // Each element is read into the position after the last one taken; it
    // counts only once it is known to match exactly one character.
    Py_ssize_t i = 0;
    while (lead.n < Lead::kMax && i < t.size) {
        Py_UCS4 c = t.at(i);
        Py_ssize_t next = i;
        if (c == '[') {
            if (!read_set(t, next, lead, lead.n)) {
                break;
            }
        } else if (c == '\\') {
            if (!escaped(t, next, c)) {
                break;
            }
            allow(lead, lead.n, c, c);
        } else if (c == 0 || one_of(c, ".^$*+?{}()|]")) {
            break;
        } else {
            allow(lead, lead.n, c, c);
            next = i + 1;
        }
        // An element with a quantifier may match no character, or several.
        if (next < t.size && one_of(t.at(next), "*+?{")) {
            break;
        }
        lead.n++;
        i = next;
    }
    return lead;
}

bool Lead::admits(PyObject *flag) const noexcept
{
    if (PyUnicode_GET_LENGTH(flag) < n) {
        return false;
    }
    const int kind = PyUnicode_KIND(flag);
    const void *data = PyUnicode_DATA(flag);
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto *chars = static_cast<const Py_UCS1 *>(data);
        for (int i = 0; i < n; i++) {
            const Py_UCS1 c = chars[i];
            if (c < 128 ? ((bits[i][c >> 6] >> (c & 63)) & 1) == 0 : !wide[i]) {
                return false;
            }
        }
        return true;
    }
    for (int i = 0; i < n; i++) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 128 ? ((bits[i][c >> 6] >> (c & 63)) & 1) == 0 : !wide[i]) {
            return false;
        }
    }
    return true;
}

bool RegexTests::no_global_events() noexcept
{
    if (get_events == nullptr) {
        // sys.monitoring's own get_events, read from the module's dictionary:
        // a sys.monitoring replaced by another object, or a get_events that
        // is not the module's own function, is never asked, since asking
        // could run the caller's code.
        PyObject *monitoring = PySys_GetObject("monitoring");  // borrowed
        if (monitoring == nullptr || !PyModule_CheckExact(monitoring)) {
            return false;
        }
        PyObject *dict = PyModule_GetDict(monitoring);
        PyObject *fn = all_keys_plain_str(dict)
                           ? PyDict_GetItemString(dict, "get_events")  // borrowed
                           : nullptr;
        if (fn == nullptr || !PyCFunction_CheckExact(fn) ||
            PyCFunction_GET_SELF(fn) != monitoring ||
            std::strcmp(reinterpret_cast<PyCFunctionObject *>(fn)->m_ml->ml_name,
                        "get_events") != 0) {
            return false;
        }
        get_events = Py_NewRef(fn);
    }
    // Tools 0 to 5 are the ones sys.monitoring gives out.  A tool's events
    // are asked whether it is in use or not: until 3.13 a freed tool keeps
    // its events, and its callbacks see them.
    for (long id = 0; id < 6; id++) {
        Ref number = Ref::adopt(PyLong_FromLong(id));
        // Small ints are preallocated: making one of 0 to 5 does not fail.
        Ref events = number ? Ref::adopt(PyObject_CallOneArg(get_events, number.get()))  // GCOVR_EXCL_BR_LINE
                            : Ref();
        if (!events || !PyLong_CheckExact(events.get()) || !long_is_zero(events.get())) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

namespace {

// The answer of `no_global_events` for one monitoring version: no global
// event can be set without changing the version.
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
        return no_global_events();
    }
    if (!watch.known || watch.version != version) {
        watch.unwatched = no_global_events();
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
        entries_[size_].stamp = 0;
        entries_[size_].exact = nullptr;
        entries_[size_].plain = false;
    }
    return true;
}

bool RegexTests::refuses_quietly(Py_ssize_t j, PyObject *re, PyObject *pattern,
                                 PyObject *flag) noexcept
{
    if (flag != quiet_ || re != imported.module || j >= size_ || !plain_str(pattern)) {
        return false;
    }
    const Memo &memo = entries_[j];
    if (memo.stamp != quiet_stamp_ || !str_equal(memo.key, pattern)) {
        return false;
    }
    read_flag_ = flag;
    read_j_ = j;
    read_refused_ = memo.refuses(flag);
    return read_refused_;
}

bool RegexTests::guard(PyObject *re, PyObject *flag, Stamp &stamp) noexcept
{
    // The real call's first frame does the work waiting for it (a signal
    // handler, a thread waiting for the lock, a collection): it is made.
    if (ts_ == nullptr) {
        ts_ = PyThreadState_Get();
    }
    PyThreadState *ts = ts_;
    if (compat::work_pending(ts)) {
        return false;
    }
    // The real call runs two Python frames (fullmatch and _compile) and
    // nested C calls below them (isinstance, the comparison of cache keys):
    // near either limit it is the one to fail.
    if (!plain_str(flag) || compat::tracing(ts) || !compat::own_evaluator(ts) ||
        !compat::frames_fit(ts, kFramesOfTheRealCall) ||
        (compat::kStackMeasuredByInterpreter && !calls_fit) ||
        !compat::c_calls_fit(ts, kCallsOfTheRealCall) || !holds(re) ||
        (compat::kHasMonitoring && !unwatched_now(ts))) {
        return false;
    }
    stamp = re_cache.stamp(real_re.cache);
    return stamp != 0;
}

namespace {

// A table of the sieve made from the reaches of `n` patterns.
SieveTable *make_table(const Reach *reaches, Py_ssize_t n) noexcept
{
    auto *t = static_cast<SieveTable *>(PyMem_RawMalloc(sizeof(SieveTable)));
    if (t == nullptr) {
        return nullptr;
    }
    // A place that allows nearly every character (as '.' does) is taken to
    // allow them all, which keeps the table small to fill: the sieve then
    // leaves a few more patterns to their tests.
    uint64_t any[Reach::kDepth] = {};
    t->depth = 0;
    for (Py_ssize_t k = 0; k < n; k++) {
        const Reach &r = reaches[k];
        for (int d = 0; d < Reach::kDepth; d++) {
            int missing = 0;
            for (int half = 0; half < 2; half++) {
                for (uint64_t b = ~r.bits[d][half]; b != 0 && missing < 8; b &= b - 1) {
                    missing++;
                }
            }
            if (r.wide[d] && missing < 8) {
                any[d] |= uint64_t{1} << k;
            } else if (d >= t->depth) {
                t->depth = d + 1;
            }
        }
    }
    std::memset(t->lengths, 0, sizeof t->lengths);
    for (int d = 0; d < t->depth; d++) {
        std::fill_n(t->at[d], 129, any[d]);
    }
    for (Py_ssize_t k = 0; k < n; k++) {
        const Reach &r = reaches[k];
        const uint64_t bit = uint64_t{1} << k;
        for (int length = 0; length < Reach::kDepth; length++) {
            if ((r.lengths >> length) & 1) {
                t->lengths[length] |= bit;
            }
        }
        for (int d = 0; d < t->depth; d++) {
            if ((any[d] & bit) != 0) {
                continue;
            }
            for (int half = 0; half < 2; half++) {
                for (uint64_t b = r.bits[d][half]; b != 0; b &= b - 1) {
                    t->at[d][half * 64 + __builtin_ctzll(b)] |= bit;
                }
            }
            if (r.wide[d]) {
                t->at[d][128] |= bit;
            }
        }
    }
    t->count = n;
    t->refs = 1;
    return t;
}

void release(SieveTable *t) noexcept
{
    if (t != nullptr && --t->refs == 0) {
        PyMem_RawFree(t);
    }
}

// The tables kept between calls, by the texts of their patterns in order:
// each text's hash, kind and length, and its characters, copied into the
// entry's own block.  A few entries, replaced in turn; and the keys of the
// lists that calls asked a table for and did not make one, with the call
// that asked, so that a list met again in a later call gets its table.
struct TableEntry {
    Py_hash_t hash;  // of the list of texts
    Py_ssize_t count;
    size_t bytes;    // of `key`
    unsigned char *key;  // raw memory: count (hash, kind, length) then the texts
    SieveTable *table;
};
constexpr int kTableEntries = 8;
constexpr size_t kKeyBytes = 4096;  // the largest key kept
TableEntry table_entries[kTableEntries];
unsigned table_next_victim = 0;
struct Sighting {
    Py_hash_t hash;
    uint64_t call;
};
constexpr int kSightings = 16;
Sighting sightings[kSightings];
unsigned next_sighting = 0;
uint64_t calls_made = 0;  // calls that asked for a table

struct TextKey {
    Py_hash_t hash;
    Py_ssize_t kind;
    Py_ssize_t size;
};

Py_hash_t list_hash(Py_ssize_t n, PyObject *const *patterns) noexcept
{
    Py_uhash_t h = 0x345678UL + static_cast<Py_uhash_t>(n);
    for (Py_ssize_t k = 0; k < n; k++) {
        h = (h ^ static_cast<Py_uhash_t>(str_hash(patterns[k]))) * 1000003UL;
    }
    return static_cast<Py_hash_t>(h);
}

size_t key_bytes(Py_ssize_t n, PyObject *const *patterns) noexcept
{
    size_t bytes = static_cast<size_t>(n) * sizeof(TextKey);
    for (Py_ssize_t k = 0; k < n; k++) {
        bytes += static_cast<size_t>(PyUnicode_GET_LENGTH(patterns[k])) *
                 static_cast<size_t>(PyUnicode_KIND(patterns[k]));
    }
    return bytes;
}

bool same_key(const TableEntry &e, Py_hash_t hash, Py_ssize_t n,
              PyObject *const *patterns) noexcept
{
    if (e.table == nullptr || e.hash != hash || e.count != n) {
        return false;
    }
    const auto *keys = reinterpret_cast<const TextKey *>(e.key);
    const unsigned char *text = e.key + static_cast<size_t>(n) * sizeof(TextKey);
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *p = patterns[k];
        const size_t bytes = static_cast<size_t>(PyUnicode_GET_LENGTH(p)) *
                             static_cast<size_t>(PyUnicode_KIND(p));
        if (keys[k].hash != str_hash(p) || keys[k].kind != PyUnicode_KIND(p) ||
            keys[k].size != PyUnicode_GET_LENGTH(p) ||
            std::memcmp(text, PyUnicode_DATA(p), bytes) != 0) {
            return false;
        }
        text += bytes;
    }
    return true;
}

void keep(SieveTable *t, Py_hash_t hash, Py_ssize_t n, PyObject *const *patterns) noexcept
{
    const size_t bytes = key_bytes(n, patterns);
    if (bytes > kKeyBytes) {
        return;
    }
    auto *key = static_cast<unsigned char *>(PyMem_RawMalloc(bytes));
    if (key == nullptr) {
        return;
    }
    auto *keys = reinterpret_cast<TextKey *>(key);
    unsigned char *text = key + static_cast<size_t>(n) * sizeof(TextKey);
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *p = patterns[k];
        keys[k] = TextKey{str_hash(p), PyUnicode_KIND(p), PyUnicode_GET_LENGTH(p)};
        const size_t size = static_cast<size_t>(keys[k].size) * static_cast<size_t>(keys[k].kind);
        std::memcpy(text, PyUnicode_DATA(p), size);
        text += size;
    }
    TableEntry &e = table_entries[table_next_victim++ % kTableEntries];
    release(e.table);
    PyMem_RawFree(e.key);
    t->refs++;
    e = TableEntry{hash, n, bytes, key, t};
}

}  // namespace

void SieveTable::hold(const SieveTable *t) noexcept
{
    if (t != nullptr) {
        const_cast<SieveTable *>(t)->refs++;
    }
}

void SieveTable::drop(const SieveTable *t) noexcept { release(const_cast<SieveTable *>(t)); }

void RegexTests::drop_sieve() noexcept
{
    if (sieve_ == nullptr) {
        return;
    }
    for (Py_ssize_t k = 0; k < sieve_->count; k++) {
        Py_DECREF(sieve_->patterns[k]);
    }
    SieveTable::drop(sieve_->table);
    PyMem_Free(sieve_);
    sieve_ = nullptr;
}

const SieveTable *RegexTests::table_for(Py_ssize_t n, const Py_ssize_t *positions,
                                        PyObject *const *patterns) noexcept
{
    const Py_hash_t hash = list_hash(n, patterns);
    for (const TableEntry &e : table_entries) {
        if (same_key(e, hash, n, patterns)) {
            SieveTable::hold(e.table);
            return e.table;
        }
    }
    // Made on the second sighting of a list, by a later call, or in a call
    // with flags enough to pay for it.
    if (call_ == 0) {
        call_ = ++calls_made;
    }
    bool seen = false;
    bool noted = false;  // by this call
    for (const Sighting &s : sightings) {
        if (s.hash == hash) {
            seen = seen || s.call != call_;
            noted = noted || s.call == call_;
        }
    }
    if (!seen && ++sift_asks_ < kAsksBeforeMaking) {
        if (!noted) {
            sightings[next_sighting++ % kSightings] = Sighting{hash, call_};
        }
        return nullptr;
    }
    Reach reaches[SieveTable::kMax];
    for (Py_ssize_t k = 0; k < n; k++) {
        const Memo &memo = entries_[positions != nullptr ? positions[k] : k];
        if (memo.exact == nullptr) {
            reaches[k] = Reach::of(memo.lead);
            continue;
        }
        auto *e = const_cast<Exact *>(memo.exact);
        if (!e->reached) {
            e->reach = reach_of(*e);
            e->reached = true;
        }
        reaches[k] = e->reach;
    }
    SieveTable *t = make_table(reaches, n);
    if (t != nullptr) {
        keep(t, hash, n, patterns);
    }
    return t;
}

bool RegexTests::renew_sieve(Stamp stamp, Py_ssize_t n, const Py_ssize_t *positions,
                             PyObject *const *patterns) noexcept
{
    // Each pattern tested last in this state of the cache: found there,
    // plainly compiled from its text, as its memo tells (a table, kept by
    // the texts, answers for those alone).
    for (Py_ssize_t k = 0; k < n; k++) {
        const Py_ssize_t j = positions != nullptr ? positions[k] : k;
        if (j >= size_ || entries_[j].stamp != stamp || !entries_[j].plain ||
            !plain_str(patterns[k]) || !str_equal(entries_[j].key, patterns[k])) {
            return false;
        }
    }
    if (sieve_ != nullptr && sieve_->made_for(n, patterns)) {
        sieve_->stamp = stamp;
        return true;
    }
    const SieveTable *table = table_for(n, positions, patterns);
    if (table == nullptr) {
        return false;
    }
    drop_sieve();
    sieve_ = static_cast<Sieve *>(PyMem_Malloc(sizeof(Sieve)));
    if (sieve_ == nullptr) {
        SieveTable::drop(table);
        return false;
    }
    for (Py_ssize_t k = 0; k < n; k++) {
        sieve_->patterns[k] = Py_NewRef(patterns[k]);
    }
    sieve_->count = n;
    sieve_->stamp = stamp;
    sieve_->table = table;
    return true;
}

bool RegexTests::sift(PyObject *re, PyObject *flag, Py_ssize_t n,
                      const Py_ssize_t *positions, PyObject *const *patterns,
                      uint64_t &candidates) noexcept
{
    if (n < 2 || n > SieveTable::kMax) {
        return false;
    }
    Stamp stamp;
    if (!guard(re, flag, stamp)) {
        return false;
    }
    if ((sieve_ == nullptr || sieve_->stamp != stamp || !sieve_->made_for(n, patterns)) &&
        !renew_sieve(stamp, n, positions, patterns)) {
        return false;
    }
    candidates = sieve_->table->candidates(flag);
    // Every guard held just now, and the walk runs no code until the first
    // test it makes, which can answer from the text with no guard read.
    quiet_ = flag;
    quiet_stamp_ = stamp;
    read_flag_ = nullptr;
    return true;
}

Taken RegexTests::test(Py_ssize_t j, PyObject *re, PyObject *pattern,
                       PyObject *flag, int &match) noexcept
{
    // Every test of this flag since the guards last held was answered by a
    // lead, running no code: they hold still, and so does the cache, whose
    // entry for this position was found at that stamp.  (Work that comes to
    // wait meanwhile, from outside or from another thread, could as well
    // have come a moment later: the first test of the next flag sees it.)
    if (refuses_quietly(j, re, pattern, flag)) {
        match = 0;
        return Taken::Yes;
    }
    quiet_ = nullptr;
    Stamp stamp;
    if (!plain_str(pattern) || !guard(re, flag, stamp) || !reserve(j + 1)) {
        return Taken::No;
    }
    Memo &memo = entries_[j];
    // The answer just read from this memo by a quiet look, if any.
    bool read = read_flag_ == flag && read_j_ == j;
    read_flag_ = nullptr;
    if (memo.stamp != stamp || !str_equal(memo.key, pattern)) {
        read = false;
        if (!cache_keys_plain(stamp)) {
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
        memo.stamp = stamp;
        memo.compiled = compiled;
        memo.key = key.get();
        Exact::drop(memo.exact);
        memo.exact = nullptr;
        memo.lead = Lead{};
        memo.plain = compiled_plainly(compiled);
        if (memo.plain) {
            memo.exact = exact_of(key.get());
            Exact::hold(memo.exact);
            if (memo.exact == nullptr) {
                memo.lead = lead_of(key.get());
            }
        }
    }
    if (read ? read_refused_ : memo.refuses(flag)) {
        quiet_ = flag;
        quiet_stamp_ = stamp;
        match = 0;
        return Taken::Yes;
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
    // Work that came to wait during the match (a signal that the matcher
    // did not look for, a thread waiting for the lock) is done as re's frame
    // does it when the match returns, before the walk goes on.
    if (compat::work_pending(ts_) && compat::do_waiting_work() < 0) {
        return Taken::Failed;
    }
    match = truth(result.get());
    // A match object or None: its truth does not fail.
    return match < 0 ? Taken::Failed : Taken::Yes;  // GCOVR_EXCL_BR_LINE
}

}  // namespace shortcuts

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace scheme
