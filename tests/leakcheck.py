"""Reference-leak check of scheme.actionhandler, for a debug interpreter.

Run by .ci/leakcheck.sh under Debian's python3.11-dbg against the installed
package; not collected by pytest (the name has no test_ prefix).

Every case below takes one path through the module: a success or a failure
of an operation, a binding error, a traceback entry, a metadata getter or
setter, a call through ``__call__`` with a keyword dictionary.  Each case
first checks that it really took its path (the exception type and the line
of the module's traceback entry), then it is measured the way CPython's own
runner measures with ``-R``: a few warm-up rounds, then measured rounds; each
round repeats the case, clears the interpreter's caches, collects garbage and
takes the change of ``sys.gettotalrefcount()`` and ``sys.getallocatedblocks()``.
A case leaks when every measured round grew.

    python3.11-dbg tests/leakcheck.py [-k SUBSTRING] [--list] [-v]
        [--warmups 3] [--rounds 3] [--repeat 20]

Exit status: 0 clean, 1 leaks or broken cases, 2 not a usable debug setup.
"""

import argparse
import builtins
import contextlib
import copy
import ctypes
import gc
import importlib
import inspect
import linecache
import pickle
import re
import sys
import traceback
import typing
import warnings
import weakref

if not hasattr(sys, "gettotalrefcount"):
    sys.exit("leakcheck: this interpreter is not a debug build "
             "(no sys.gettotalrefcount); run it under python3.11-dbg")

import scheme.actionhandler as mod  # noqa: E402

AH = mod.ActionHandler
SOURCE = AH.add.__code__.co_filename
MISSING = object()


class CaseBroken(Exception):
    """A case did not take the path it is meant to take."""


class Boom(Exception):
    """Raised by the adversarial objects below."""


# --- helpers ------------------------------------------------------------------


def module_lines(exc):
    """Lines of the traceback entries that name the module's source."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE:
            out.append(tb.tb_lineno)
        tb = tb.tb_next
    return out


def expect(exc_type, line, fn, *args, **kwargs):
    """Calls fn and checks that it raised exc_type with one traceback entry
    of the module at `line` (line 0: no entry of the module at all)."""
    try:
        fn(*args, **kwargs)
    except exc_type as e:
        got = module_lines(e)
        want = [] if line == 0 else [line]
        if got != want:
            raise CaseBroken(f"{exc_type.__name__}: module entries {got}, "
                             f"expected {want}: {e!r}") from None
        return e.args
    raise CaseBroken(f"no {exc_type.__name__} raised")


def check(cond, what):
    if not cond:
        raise CaseBroken(what)


@contextlib.contextmanager
def module_global(name, value=MISSING):
    """Rebinds (or, with MISSING, removes) a global of the module for the
    duration of the block."""
    ns = vars(mod)
    old = ns.get(name, MISSING)
    if value is MISSING:
        ns.pop(name, None)
    else:
        ns[name] = value
    try:
        yield
    finally:
        if old is MISSING:
            ns.pop(name, None)
        else:
            ns[name] = old


@contextlib.contextmanager
def builtin_attr(name, value):
    had = hasattr(builtins, name)
    old = getattr(builtins, name, None)
    setattr(builtins, name, value)
    try:
        yield
    finally:
        if had:
            setattr(builtins, name, old)
        else:
            delattr(builtins, name)


# A call through the host's vectorcall with any keyword-name tuple, which the
# call syntax cannot produce (names that are not strings).
_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                        ctypes.c_size_t, ctypes.py_object]


def vectorcall(func, positional, kwnames=None, kwvalues=()):
    values = list(positional) + list(kwvalues)
    vector = (ctypes.py_object * max(len(values), 1))(*values)
    names = ctypes.py_object() if kwnames is None else kwnames
    return _vectorcall(func, vector, len(positional), names)


# --- adversarial objects -------------------------------------------------------


class RaisingBool:
    def __bool__(self):
        raise Boom("bool")


class Truthy:
    """True through a real __bool__ call (not by identity)."""

    def __bool__(self):
        return True


class Falsy:
    def __bool__(self):
        return False


class RaisingEq:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class EqGivesRaisingBool:
    def __eq__(self, other):
        return RaisingBool()

    __hash__ = object.__hash__


class Hook:
    """An element whose equality runs a callback, then answers `answer`."""

    def __init__(self, callback, answer=False):
        self.callback = callback
        self.answer = answer

    def __eq__(self, other):
        self.callback()
        return self.answer

    __hash__ = object.__hash__


class CollidingKey:
    """A dictionary key with the hash of a given string whose equality
    raises: a lookup of that string that probes it fails."""

    def __init__(self, text):
        self.h = hash(text)

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        raise Boom("key eq")


class Rule:
    """A rule that is no dict: subscript and get only."""

    def __init__(self, pattern, replacement, regex=False):
        self.data = {"pattern": pattern, "replacement": replacement,
                     "regex": regex}

    def __getitem__(self, key):
        return self.data[key]

    def get(self, key, default):
        return self.data.get(key, default)


class RuleNoGet:
    def __getitem__(self, key):
        return {"pattern": "-a", "replacement": ["-x"]}[key]


class RuleGetNotCallable(RuleNoGet):
    get = 5


class RuleGetRaises(RuleNoGet):
    def get(self, key, default):
        raise Boom("get")


class RuleGetOneArg(RuleNoGet):
    def get(self, key):
        return None


class RuleGetRegexRaisingBool(RuleNoGet):
    def get(self, key, default):
        return RaisingBool()


class RuleItemRaises:
    def __getitem__(self, key):
        raise Boom("getitem")

    def get(self, key, default):
        return default


class MissingDict(dict):
    def __missing__(self, key):
        return {"pattern": "-m", "replacement": ["-M"]}[key]


class FakeRe:
    """Stands in for the module global `re`."""

    def __init__(self, fullmatch):
        self.fullmatch = fullmatch


class NoFullmatch:
    pass


class PlainDict(dict):
    pass


class StrSub(str):
    pass


class RaisingEqStr(str):
    def __eq__(self, other):
        raise Boom("name eq")

    __hash__ = str.__hash__


class ListSub(list):
    pass


def runtime(text):
    """An equal string that is not the interned literal."""
    return "".join(list(text))


# --- the cases -----------------------------------------------------------------

CASES = []


def case(fn=None, *, blocks_per_call=0):
    """Registers a case.  `blocks_per_call`: memory blocks that each call may
    keep for a reason outside the module (the case says which)."""
    def register(fn):
        fn.blocks_per_call = blocks_per_call
        CASES.append(fn)
        return fn
    return register(fn) if fn is not None else register


# delete: successes

@case
def delete_literal_plain():
    r = AH.delete(["-a", "-b"], ["-a", "-c", "-a", "-d", "-c"], False)
    check(r == ["-c", "-d", "-c"], r)


@case
def delete_literal_none_regex():
    r = AH.delete(["-a"], ["-a", "-b"], None)
    check(r == ["-b"], r)


@case
def delete_literal_nonstr():
    r = AH.delete([1, 2], [1, 3, "1"], False)
    check(r == [3, "1"], r)


@case
def delete_literal_falsy_objects():
    for regex in (0, "", [], Falsy()):
        r = AH.delete(["-a", "-b", "-c"], ["-a", "-z"], regex)
        check(r == ["-z"], r)


@case
def delete_regex_true():
    r = AH.delete(["-O.", "-W.*"], ["-O2", "-O", "-Wall", "x-O2"], True)
    check(r == ["-O", "x-O2"], r)


@case
def delete_regex_truthy_objects():
    for regex in (1, "yes", [0], Truthy()):
        r = AH.delete(["a+b"], ["a+b", "aab"], regex)
        check(r == ["a+b"], r)


@case
def delete_empty_lists():
    check(AH.delete(["("], [], RaisingBool()) == [], "empty flags")
    check(AH.delete([], ["-a", "-a"], RaisingBool()) == ["-a", "-a"],
          "empty patterns")


@case
def delete_regex_first_pattern_matches_all():
    check(AH.delete([".*", "("], ["a", "b"], True) == [], "invalid not reached")


@case
def delete_keywords():
    r = AH.delete(regex=False, flags=["-a", "-b"], patterns=["-a"])
    check(r == ["-b"], r)


@case
def delete_re_rebound():
    seen = []

    def fullmatch(pattern, flag):
        seen.append((pattern, flag))
        return flag == "-x" or None

    with module_global("re", FakeRe(fullmatch)):
        r = AH.delete(["p"], ["-x", "-y"], True)
    check(r == ["-y"] and len(seen) == 2, (r, seen))


@case
def delete_re_from_builtins():
    with module_global("re"), builtin_attr("re", re):
        r = AH.delete(["-a"], ["-a", "-b"], True)
    check(r == ["-b"], r)


# delete: failures

@case
def delete_fail_regex_truth():
    expect(Boom, 15, AH.delete, ["-a"], ["-a"], RaisingBool())


@case
def delete_fail_invalid_pattern():
    expect(re.error, 16, AH.delete, ["("], ["a"], True)


@case
def delete_fail_nonstr_flag_regex():
    expect(TypeError, 16, AH.delete, ["a"], [1], True)


@case
def delete_fail_re_deleted():
    with module_global("re"):
        expect(NameError, 16, AH.delete, ["a"], ["a"], True)
        # literal mode does not need `re`
        check(AH.delete(["a"], ["a", "b"], False) == ["b"], "literal")


@case
def delete_fail_no_fullmatch():
    with module_global("re", NoFullmatch()):
        expect(AttributeError, 16, AH.delete, ["a"], ["a"], True)


@case
def delete_fail_fullmatch_raises():
    def fullmatch(pattern, flag):
        raise Boom("fullmatch")

    with module_global("re", FakeRe(fullmatch)):
        expect(Boom, 16, AH.delete, ["a"], ["a"], True)


@case
def delete_fail_fullmatch_result_truth():
    with module_global("re", FakeRe(lambda p, f: RaisingBool())):
        expect(Boom, 16, AH.delete, ["a"], ["a"], True)


@case
def delete_fail_module_dict_lookup():
    with module_global("re"), module_global(CollidingKey("re"), 1):
        expect(Boom, 16, AH.delete, ["a"], ["a"], True)


@case
def delete_fail_builtins_lookup():
    def getattr_hook(name):
        raise Boom("builtins getattr")

    with module_global("re"), builtin_attr("__getattr__", getattr_hook):
        expect(Boom, 16, AH.delete, ["a"], ["a"], True)


@case
def delete_fail_membership_eq():
    expect(Boom, 20, AH.delete, [RaisingEq()], ["-a"], False)


@case
def delete_fail_membership_eq_in_flags():
    expect(Boom, 20, AH.delete, ["-a"], [RaisingEq()], False)


# delete: lists changed during the call

@case
def delete_eq_appends_to_flags():
    flags = []

    def grow():
        if len(flags) < 6:
            flags.append("-z")

    flags.extend([Hook(grow), "-a"])
    r = AH.delete(["-a", Hook(grow)], flags, False)
    check("-a" not in r, r)


@case
def delete_eq_clears_flags():
    flags = []
    flags.extend([Hook(flags.clear), "-a", "-b"])
    r = AH.delete(["-q"], flags, False)
    check(len(r) == 1 and isinstance(r[0], Hook), r)


@case
def delete_eq_clears_patterns():
    patterns = []
    patterns.extend([Hook(patterns.clear), "-a", "-b"])
    r = AH.delete(patterns, ["-a", "-b"], False)
    check(r == ["-a", "-b"], r)


@case
def delete_fullmatch_clears_flags():
    flags = ["-a", "-b", "-c"]

    def fullmatch(pattern, flag):
        flags.clear()
        return None

    with module_global("re", FakeRe(fullmatch)):
        r = AH.delete(["x", "y"], flags, True)
    check(r == ["-a"], r)


@case
def delete_regex_truth_changes():
    class Flip:
        n = 0

        def __bool__(self):
            Flip.n += 1
            return Flip.n % 2 == 0

    r = AH.delete(["-a", "-b", "-c"], ["-a", "-z"], Flip())
    check(isinstance(r, list), r)


# add

@case
def add_hit():
    flags = ["-g", "-O2"]
    check(AH.add(["-ggdb", "-g"], flags) is flags and flags == ["-g", "-O2"],
          flags)


@case
def add_miss():
    flags = ["-O2"]
    check(AH.add(["-g", "-ggdb"], flags) is flags and flags == ["-O2", "-g"],
          flags)


@case
def add_same_list():
    flags = ["-a"]
    check(AH.add(flags, flags) is flags and flags == ["-a"], flags)


@case
def add_nonstr():
    flags = [1.0]
    check(AH.add([1], flags) is flags and flags == [1.0], flags)


@case
def add_through_instance_and_keywords():
    flags = []
    AH().add(["-g"], flags)
    AH.add(flags=flags, patterns=["-h"])
    AH.add(["-i"], flags=flags)
    check(flags == ["-g", "-h", "-i"], flags)


@case
def add_fail_empty_patterns():
    flags = ["-a"]
    expect(IndexError, 36, AH.add, [], flags)
    check(flags == ["-a"], flags)


@case
def add_fail_membership_eq():
    expect(Boom, 33, AH.add, ["-a"], [RaisingEq()])


@case
def add_fail_membership_eq_pattern():
    expect(Boom, 33, AH.add, [RaisingEq()], ["-a"])


@case
def add_fail_membership_eq_truth():
    expect(Boom, 33, AH.add, ["-a"], [EqGivesRaisingBool()])


@case
def add_eq_clears_patterns():
    patterns = []
    patterns.extend(["-a", "-b"])
    flags = [Hook(patterns.clear)]
    expect(IndexError, 36, AH.add, patterns, flags)


@case
def add_eq_appends_to_flags():
    flags = []

    def grow():
        if len(flags) < 5:
            flags.append("-z")

    flags.append(Hook(grow))
    AH.add(["-a", "-b"], flags)
    check(flags[-1] == "-a" or "-a" in flags, flags)


# replace: successes

@case
def replace_empty_rules():
    flags = ["-a", "-b"]
    r = AH.replace([], flags)
    check(r == flags and r is not flags, r)


@case
def replace_empty_flags():
    check(AH.replace([None, 42], []) == [], "empty flags")


@case
def replace_equality():
    rules = [{"pattern": "-a", "replacement": ["-x", "-y"]}]
    r = AH.replace(rules, ["-a", "-b", "-a"])
    check(r == ["-x", "-b", "-x"], r)


@case
def replace_first_rule_wins():
    rules = [{"pattern": "-a", "replacement": ["-x"]},
             {"pattern": "-a", "replacement": ["-y"]}, {}]
    check(AH.replace(rules, ["-a"]) == ["-x"], "first rule")


@case
def replace_regex_match_and_miss():
    rules = [{"pattern": "-O.", "replacement": ["-O2"], "regex": True}]
    r = AH.replace(rules, ["-O3", "-O", "x-O3"])
    check(r == ["-O2", "-O", "x-O3"], r)


@case
def replace_regex_truth_objects():
    for regex, want in (("no", ["r", "a+b"]), ("", ["aab", "r"]),
                        (None, ["aab", "r"]), (0, ["aab", "r"]),
                        (Truthy(), ["r", "a+b"]), (Falsy(), ["aab", "r"])):
        rules = [{"pattern": "a+b", "replacement": ["r"], "regex": regex}]
        r = AH.replace(rules, ["aab", "a+b"])
        check(r == want, (regex, r))


@case
def replace_replacement_kinds():
    for value, want in (("-x", "-"), (("-x",), "-x"), (["-x"], "-x"),
                        (range(7, 9), 7)):
        r = AH.replace([{"pattern": "-a", "replacement": value}], ["-a"])
        check(r == [want], (value, r))


@case
def replace_nonstr_flags_and_patterns():
    rules = [{"pattern": 1, "replacement": ["one"]},
             {"pattern": "-b", "replacement": ["-B"]}]
    r = AH.replace(rules, [1.0, 2, "-b"])
    check(r == ["one", 2, "-B"], r)


@case
def replace_non_dict_rule():
    rules = [Rule("-a", ["-x"]), Rule("-O.", ["-O2"], True)]
    r = AH.replace(rules, ["-a", "-O3", "-c"])
    check(r == ["-x", "-O2", "-c"], r)


@case
def replace_dict_subclass_missing():
    rules = [MissingDict(), MissingDict(pattern="-a", replacement=["-x"])]
    r = AH.replace(rules, ["-m", "-a", "-z"])
    check(r == ["-M", "-x", "-z"], r)
    rules = [MissingDict(pattern="-a")]
    r = AH.replace(rules, ["-a", "-b"])
    check(r == ["-M", "-b"], r)


@case
def replace_re_rebound():
    with module_global("re", FakeRe(lambda p, f: f == "-a" or None)):
        rules = [{"pattern": "q", "replacement": ["-x"], "regex": True}]
        r = AH.replace(rules, ["-a", "-b"])
    check(r == ["-x", "-b"], r)


@case
def replace_keywords():
    rules = [{"pattern": "-a", "replacement": ["-x"]}]
    r = AH.replace(flags=["-a"], rules=rules)
    check(r == ["-x"], r)


# replace: failures, one per line

@case
def replace_fail_46_keyerror():
    args = expect(KeyError, 46, AH.replace, [{}], ["-a"])
    check(args == ("pattern",), args)


@case
def replace_fail_46_after_match_only_for_unmatched():
    rules = [{"pattern": "-a", "replacement": ["-x"]}, {}]
    check(AH.replace(rules, ["-a"]) == ["-x"], "matched flag")
    expect(KeyError, 46, AH.replace, rules, ["-b"])


@case
def replace_fail_46_typeerror():
    expect(TypeError, 46, AH.replace, [["-a"]], ["-a"])
    expect(TypeError, 46, AH.replace, [None], ["-a"])


@case
def replace_fail_46_getitem_raises():
    expect(Boom, 46, AH.replace, [RuleItemRaises()], ["-a"])


@case
def replace_fail_46_dict_lookup_raises():
    expect(Boom, 46, AH.replace, [{CollidingKey("pattern"): 1}], ["-a"])


@case
def replace_fail_dict_subclass_without_missing():
    expect(KeyError, 46, AH.replace, [PlainDict(replacement=["-x"])], ["-a"])
    expect(KeyError, 47, AH.replace, [PlainDict(pattern="-a")], ["-a"])


@case
def replace_fail_47_keyerror():
    args = expect(KeyError, 47, AH.replace, [{"pattern": "-a"}], ["-a"])
    check(args == ("replacement",), args)


@case
def replace_fail_47_indexerror():
    for value in ([], (), ""):
        expect(IndexError, 47, AH.replace,
               [{"pattern": "-z", "replacement": value}], ["-a"])


@case
def replace_fail_47_typeerror():
    expect(TypeError, 47, AH.replace,
           [{"pattern": "-a", "replacement": 5}], ["-a"])


@case
def replace_fail_47_dict_lookup_raises():
    rule = {"pattern": "-a", CollidingKey("replacement"): 1}
    expect(Boom, 47, AH.replace, [rule], ["-a"])


@case
def replace_fail_48_no_get():
    expect(AttributeError, 48, AH.replace, [RuleNoGet()], ["-a"])


@case
def replace_fail_48_get_not_callable():
    expect(TypeError, 48, AH.replace, [RuleGetNotCallable()], ["-a"])


@case
def replace_fail_48_get_raises():
    expect(Boom, 48, AH.replace, [RuleGetRaises()], ["-a"])


@case
def replace_fail_48_get_signature():
    expect(TypeError, 48, AH.replace, [RuleGetOneArg()], ["-a"])


@case
def replace_fail_48_dict_regex_lookup_raises():
    rule = {"pattern": "-a", "replacement": ["-x"], CollidingKey("regex"): 1}
    expect(Boom, 48, AH.replace, [rule], ["-a"])


@case
def replace_fail_50_regex_truth():
    rule = {"pattern": "-a", "replacement": ["-x"], "regex": RaisingBool()}
    expect(Boom, 50, AH.replace, [rule], ["-a"])
    expect(Boom, 50, AH.replace, [RuleGetRegexRaisingBool()], ["-a"])


@case
def replace_fail_51_invalid_regex():
    rules = [{"pattern": ".*", "replacement": ["x"], "regex": True},
             {"pattern": "(", "replacement": ["y"], "regex": True}]
    check(AH.replace(rules, ["a", "b"]) == ["x", "x"], "not reached")
    expect(re.error, 51, AH.replace, rules[1:], ["a"])


@case
def replace_fail_51_nonstr_flag():
    rule = {"pattern": "a", "replacement": ["x"], "regex": True}
    expect(TypeError, 51, AH.replace, [rule], [1])


@case
def replace_fail_51_re_deleted():
    rules = [{"pattern": "a", "replacement": ["x"], "regex": True}]
    with module_global("re"):
        expect(NameError, 51, AH.replace, rules, ["a"])
        eq_rules = [{"pattern": "a", "replacement": ["x"]}]
        check(AH.replace(eq_rules, ["a"]) == ["x"], "equality without re")


@case
def replace_fail_51_no_fullmatch():
    rules = [{"pattern": "a", "replacement": ["x"], "regex": True}]
    with module_global("re", NoFullmatch()):
        expect(AttributeError, 51, AH.replace, rules, ["a"])


@case
def replace_fail_51_fullmatch_truth():
    rules = [{"pattern": "a", "replacement": ["x"], "regex": True}]
    with module_global("re", FakeRe(lambda p, f: RaisingBool())):
        expect(Boom, 51, AH.replace, rules, ["a"])


@case
def replace_fail_56_eq_raises():
    rules = [{"pattern": RaisingEq(), "replacement": ["x"]}]
    expect(Boom, 56, AH.replace, rules, ["a"])
    rules = [{"pattern": "a", "replacement": ["x"]}]
    expect(Boom, 56, AH.replace, rules, [RaisingEq()])


@case
def replace_fail_56_eq_truth_raises():
    rules = [{"pattern": EqGivesRaisingBool(), "replacement": ["x"]}]
    expect(Boom, 56, AH.replace, rules, ["a"])


# replace: lists changed during the call

@case
def replace_get_appends_to_flags():
    flags = ["-a"]

    class Growing(RuleNoGet):
        def get(self, key, default):
            if len(flags) < 5:
                flags.append("-b")
            return default

    r = AH.replace([Growing()], flags)
    check(len(r) == 5, r)


@case
def replace_eq_clears_flags_and_rules():
    flags = []
    rules = []
    flags.extend([Hook(flags.clear), "-b"])
    rules.extend([{"pattern": "-z", "replacement": ["x"]},
                  {"pattern": Hook(rules.clear), "replacement": ["y"]}])
    r = AH.replace(rules, flags)
    check(len(r) == 1, r)


@case
def replace_last_reference_dropped_midcall():
    flags = []

    def drop():
        flags.clear()
        rules.clear()

    rules = [{"pattern": Hook(drop), "replacement": [object()]}]
    flags.append(object())
    r = AH.replace(rules, flags)
    check(len(r) == 1, r)


# binding errors, for each method

SIGNATURES = (("delete", 3, 9), ("add", 2, 27), ("replace", 2, 40))


@case
def bind_count_errors():
    for name, n, line in SIGNATURES:
        f = getattr(AH, name)
        expect(TypeError, line, f)
        expect(TypeError, line, f, [])
        expect(TypeError, line, f, *([[]] * (n + 1)))
        expect(TypeError, line, f, *([[]] * (n + 1)), flags=[])
    expect(TypeError, 27, AH().add, [])


@case
def bind_missing_parameter():
    expect(TypeError, 27, AH.add, flags=[])
    expect(TypeError, 9, AH.delete, [], regex=False)
    expect(TypeError, 27, AH.add, [], patterns=[])
    expect(TypeError, 40, AH.replace, flags=[], bogus=1)


@case
def bind_multiple_values():
    expect(TypeError, 27, AH.add, [], flags=[], patterns=[])
    expect(TypeError, 27, AH.add, [], [], flags=[])
    expect(TypeError, 9, AH.delete, [], [], False, **{runtime("patterns"): 1})


@case
def bind_unexpected_keyword():
    expect(TypeError, 27, AH.add, patterns=[], flags=[], bogus=1, other=2)
    expect(TypeError, 40, AH.replace, [], [], **{runtime("bogus"): 1})
    expect(TypeError, 9, AH.delete, [], [], False, regex=1)


@case
def bind_runtime_keyword_names():
    flags = []
    r = AH.add(["-a"], **{runtime("flags"): flags})
    check(r is flags and flags == ["-a"], flags)
    r = AH.delete(**{runtime("patterns"): [], runtime("flags"): ["-a"],
                     runtime("regex"): True})
    check(r == ["-a"], r)
    expect(TypeError, 27, AH.add, ["-a"],
           **{runtime("flags"): [], runtime("bogus"): 1})


@case
def bind_str_subclass_keyword_names():
    flags = []
    AH.add(["-a"], **{StrSub("flags"): flags})
    check(flags == ["-a"], flags)
    kw = {RaisingEqStr("flags"): []}
    expect(Boom, 27, lambda: AH.add(["-a"], **kw))


@case
def bind_nonstring_keyword_vectorcall():
    for name, n, line in SIGNATURES:
        f = getattr(AH, name)
        # all parameters by position and a keyword that is no string
        expect(TypeError, line, vectorcall, f, [[]] * n, (1,), (2,))
    # the non-string name is compared by == while a parameter is looked for
    expect(TypeError, 27, vectorcall, AH.add, [[]], (1,), ([],))
    expect(Boom, 27, vectorcall, AH.add, [[]], (RaisingEq(),), ([],))
    flags = []
    r = vectorcall(AH.add, [["-a"]], (runtime("flags"),), (flags,))
    check(r is flags and flags == ["-a"], flags)
    r = vectorcall(AH.add, [["-b"], flags], ())
    check(r is flags, r)


@case
def bind_type_errors():
    for name, n, line in SIGNATURES:
        f = getattr(AH, name)
        rest = [False] if n == 3 else []
        expect(TypeError, 0, f, (), [], *rest)
        expect(TypeError, 0, f, None, [], *rest)
        expect(TypeError, 0, f, [], ListSub(), *rest)
        expect(TypeError, 0, f, (), None, *rest)
        expect(TypeError, 0, f, [], "ab", *rest)


@case
def call_through_dunder_call():
    flags = []
    r = AH.add.__call__(["-a"], flags)
    check(r is flags and flags == ["-a"], flags)
    r = AH.add.__call__(["-b"], flags=flags)
    check(r is flags and flags == ["-a", "-b"], flags)
    r = AH.delete.__call__(patterns=["-a"], flags=flags, regex=False)
    check(r == ["-b"], r)
    r = AH.replace.__call__(**{"rules": [], "flags": flags})
    check(r == flags, r)
    r = AH.add.__call__(["-c"], **{StrSub("flags"): flags})
    check(flags == ["-a", "-b", "-c"], flags)


@case
def call_through_dunder_call_errors():
    bad = {1: 2}
    expect(TypeError, 0, lambda: AH.add.__call__([], [], **bad))
    bad = {1: 2, "flags": []}
    expect(TypeError, 0, lambda: AH.add.__call__([], **bad))
    expect(TypeError, 27, AH.add.__call__, [], [], bogus=1)
    expect(TypeError, 27, AH.add.__call__, [], [], [])
    expect(TypeError, 0, AH.add.__call__, (), flags=[])
    expect(IndexError, 36, AH.add.__call__, [], flags=[])


@case
def call_through_type_call_slot():
    call = type(AH.add).__call__
    bad = {1: 2}
    expect(TypeError, 0, lambda: call(AH.add, [], [], **bad))
    flags = []
    check(call(AH.add, ["-a"], flags=flags) is flags, flags)


# traceback entries

@case
def traceback_entry_contents():
    try:
        AH.add([], [])
    except IndexError as e:
        tb = e.__traceback__
        while tb.tb_frame.f_code.co_filename != SOURCE:
            tb = tb.tb_next
        frame = tb.tb_frame
        check(frame.f_code.co_name == "scheme.actionhandler.ActionHandler.add",
              frame.f_code.co_name)
        check(tb.tb_lineno == 36 and frame.f_globals is vars(mod), tb.tb_lineno)
        check(frame.f_lineno == 36, frame.f_lineno)
        frame.f_locals
        text = "".join(traceback.format_exception(e))
        check("line 36" in text, text)


@case
def traceback_entries_of_all_failures_formatted():
    for fn, args in ((AH.delete, (["("], ["a"], True)),
                     (AH.replace, ([{}], ["a"])),
                     (AH.add, ([], []))):
        try:
            fn(*args)
        except Exception as e:
            traceback.format_exception(e)
            traceback.extract_tb(e.__traceback__)


# metadata

METHODS = (AH.delete, AH.add, AH.replace)


@case
def meta_getters():
    for f in METHODS:
        f.__name__, f.__qualname__, f.__module__, f.__doc__
        f.__annotations__, f.__code__, f.__defaults__, f.__kwdefaults__
        f.__globals__, f.__closure__, f.__dict__
        check(f.__code__.co_filename == SOURCE, f.__code__.co_filename)
        check(f.__closure__ is None and f.__doc__ is None, "None values")
        check(f.__globals__ is vars(mod), "globals")


@case
def meta_name_qualname():
    for f in METHODS:
        for attr in ("__name__", "__qualname__"):
            old = getattr(f, attr)
            setattr(f, attr, runtime(old) + "x")
            setattr(f, attr, StrSub(old))
            setattr(f, attr, old)
            try:
                setattr(f, attr, 5)
            except TypeError:
                pass
            else:
                raise CaseBroken(f"{attr} = 5 accepted")
            try:
                delattr(f, attr)
            except TypeError:
                pass
            else:
                raise CaseBroken(f"del {attr} accepted")
            check(getattr(f, attr) is old, attr)


@case
def meta_module_doc():
    for f in METHODS:
        f.__module__ = object()
        del f.__module__
        check(f.__module__ is None, "deleted __module__")
        f.__module__ = "scheme.actionhandler"
        f.__doc__ = "doc " + runtime("x")
        f.__doc__ = None
        f.__doc__ = object()
        del f.__doc__
        check(f.__doc__ is None, "deleted __doc__")


@case
def meta_annotations():
    for f in METHODS:
        old = f.__annotations__
        f.__annotations__ = {"x": runtime("int")}
        f.__annotations__ = None
        fresh = f.__annotations__
        check(fresh == {} and fresh is f.__annotations__, fresh)
        del f.__annotations__
        check(f.__annotations__ == {}, "after del")
        try:
            f.__annotations__ = [1]
        except TypeError:
            pass
        else:
            raise CaseBroken("__annotations__ = [1] accepted")
        f.__annotations__ = old
        check(f.__annotations__ is old, "restored")


@case
def meta_defaults_ignored_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for f in METHODS:
            f.__defaults__ = (1, runtime("x"))
            check(f.__defaults__ == (1, "x"), f.__defaults__)
            f.__defaults__ = None
            f.__kwdefaults__ = {"flags": [runtime("x")]}
            f.__kwdefaults__ = None
            for attr, bad in (("__defaults__", [1]), ("__kwdefaults__", (1,))):
                try:
                    setattr(f, attr, bad)
                except TypeError:
                    pass
                else:
                    raise CaseBroken(f"{attr} = {bad!r} accepted")
            check(f.__defaults__ is None and f.__kwdefaults__ is None, "None")


@case
def meta_defaults_warning_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for f in METHODS:
            for attr, value in (("__defaults__", (1,)),
                                ("__kwdefaults__", {"x": 1})):
                try:
                    setattr(f, attr, value)
                except RuntimeWarning:
                    pass
                check(getattr(f, attr) == value, attr)
                try:
                    setattr(f, attr, None)
                except RuntimeWarning:
                    pass
                check(getattr(f, attr) is None, attr)


@case
def meta_defaults_warning_recorded():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        AH.add.__defaults__ = (1,)
        AH.add.__defaults__ = None
    check(len(caught) == 2 and caught[0].category is RuntimeWarning, caught)


@case
def meta_dict_and_custom_attributes():
    for f in METHODS:
        old = f.__dict__
        f.custom = [runtime("x")]
        check(f.custom == ["x"] and f.__dict__["custom"] == ["x"], "custom")
        del f.custom
        f.__dict__ = {"other": 1}
        check(f.other == 1, "other")
        for bad in (None, [1]):
            try:
                f.__dict__ = bad
            except TypeError:
                pass
            else:
                raise CaseBroken("__dict__ = non-dict accepted")
        try:
            del f.__dict__
        except TypeError:
            pass
        else:
            raise CaseBroken("del __dict__ accepted")
        f.__dict__ = old
        try:
            f.missing_attribute
        except AttributeError:
            pass
        else:
            raise CaseBroken("missing attribute found")


@case
def meta_read_only_attributes():
    for f in METHODS:
        for attr in ("__code__", "__globals__", "__closure__"):
            try:
                setattr(f, attr, None)
            except (AttributeError, TypeError):
                pass
            else:
                raise CaseBroken(f"{attr} writable")


@case
def meta_reduce_repr_pickle():
    for f in METHODS:
        check(f.__reduce__() == f.__qualname__, f.__reduce__())
        f.__reduce_ex__(2)
        check(f.__qualname__ in repr(f), repr(f))
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            check(pickle.loads(pickle.dumps(f, protocol)) is f, protocol)
        check(copy.copy(f) is f and copy.deepcopy(f) is f, "copy")


@case
def meta_weakref_eq_hash():
    for f in METHODS:
        r = weakref.ref(f)
        check(r() is f, "weakref")
        p = weakref.proxy(f)
        check(p.__name__ == f.__name__, "proxy")
        d = weakref.WeakKeyDictionary()
        d[f] = 1
        check(f == f and (f is AH.add or f != AH.add), "eq")
        hash(f)
        {f: 1}
        del r, p, d


@case
def meta_introspection():
    for f in METHODS:
        sig = inspect.signature(f)
        check(list(sig.parameters)[-1] in ("regex", "flags"), sig)
        typing.get_type_hints(f)
        sig.bind(*([[]] * len(sig.parameters)))
        gc.get_referents(f)
    check(str(inspect.signature(AH.add)) ==
          "(patterns: 'List[str]', flags: 'List[str]') -> 'List[str]'",
          str(inspect.signature(AH.add)))


@case
def meta_descriptor_binding():
    raw = vars(AH)["add"].__func__
    holder = type("Holder", (), {"f": raw})
    bound = holder().f
    check(bound.__func__ is raw, "bound method")
    expect(TypeError, 0, bound, [])
    check(raw.__get__(None, holder) is raw, "unbound")
    flags = []
    check(raw.__get__(["-a"], list)(flags) is flags and flags == ["-a"],
          "bound to a list")


# import

# The create step hands back the executed module on a later import, and the
# interpreter then replaces that module's (empty) state block; the module
# frees the old one, so a re-import leaves no block behind.
@case
def reimport_returns_same_module():
    saved = sys.modules.pop("scheme.actionhandler")
    try:
        again = importlib.import_module("scheme.actionhandler")
        check(again is mod, "same module")
    finally:
        sys.modules["scheme.actionhandler"] = saved


@case
def module_attributes():
    check(mod.re is re and mod.List is typing.List, "globals")
    check(mod.Dict is typing.Dict and mod.__test__ == {}, "globals")
    check(mod.__builtins__ is builtins, "__builtins__")
    dir(mod)
    vars(AH)


# --- measuring ------------------------------------------------------------------


def cleanup():
    """What CPython's runner clears between rounds, as far as these cases
    touch it, then a full collection."""
    sys._clear_type_cache()
    re.purge()
    for clear in getattr(typing, "_cleanups", ()):
        clear()
    linecache.clearcache()
    gc.collect()
    gc.collect()


def snapshot():
    blocks = sys.getallocatedblocks()
    quickened = getattr(sys, "_getquickenedcount", None)
    if quickened is not None:
        blocks -= quickened()
    return sys.gettotalrefcount(), blocks


def measure(fn, warmups, rounds, repeat):
    # The result lists exist before the first snapshot, so that storing a
    # delta neither takes a reference nor allocates.
    refs = [0] * rounds
    blocks = [0] * rounds
    loop = range(repeat)
    cleanup()
    rc0, ab0 = snapshot()
    for i in range(warmups + rounds):
        for _ in loop:
            fn()
        cleanup()
        rc1, ab1 = snapshot()
        if i >= warmups:
            refs[i - warmups] = rc1 - rc0
            blocks[i - warmups] = ab1 - ab0
        rc0, ab0 = rc1, ab1
    return refs, blocks


def leaked(deltas):
    # As CPython's runner: a leak only when every measured round grew.
    return all(d >= 1 for d in deltas)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-k", default="", help="run the cases whose name "
                        "contains this")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=20)
    opts = parser.parse_args(argv)

    suffix = mod.__file__.rsplit("/", 1)[-1]
    print(f"leakcheck: {sys.executable} {sys.version.split()[0]} "
          f"abiflags={sys.abiflags!r}")
    print(f"leakcheck: module {mod.__file__}")
    if "311d" not in suffix or sys.abiflags != "d":
        print("leakcheck: the module is not the debug build "
              f"(suffix {suffix!r})")
        return 2

    cases = [c for c in CASES if opts.k in c.__name__]
    if opts.list:
        for c in cases:
            print(c.__name__)
        return 0
    if not cases:
        print(f"leakcheck: no case matches {opts.k!r}")
        return 2

    # The cases rebind module globals and builtins: they must have been
    # restored exactly when each case ends.
    globals_before = dict(vars(mod))
    builtins_before = dict(vars(builtins))
    broken = []
    leaks = []
    for c in cases:
        try:
            c()
        except CaseBroken as e:
            broken.append(c.__name__)
            print(f"BROKEN {c.__name__}: {e}")
            continue
        except Exception:
            broken.append(c.__name__)
            print(f"BROKEN {c.__name__}: unexpected exception")
            traceback.print_exc()
            continue
        refs, blocks = measure(c, opts.warmups, opts.rounds, opts.repeat)
        bad = []
        if leaked(refs):
            bad.append(f"references {refs}")
        allowed = c.blocks_per_call * opts.repeat
        if leaked([b - allowed for b in blocks]):
            bad.append(f"memory blocks {blocks}")
        if bad:
            leaks.append(c.__name__)
            print(f"LEAK   {c.__name__}: leaked {' and '.join(bad)}, "
                  f"sum {sum(refs)} refs over {opts.rounds} rounds of "
                  f"{opts.repeat} calls")
        elif opts.verbose or c.blocks_per_call:
            note = (f" (allowed {c.blocks_per_call} block per call)"
                    if c.blocks_per_call else "")
            print(f"ok     {c.__name__}: refs {refs} blocks {blocks}{note}")
    if dict(vars(mod)) != globals_before or dict(vars(builtins)) != builtins_before:
        print("leakcheck: a case left the module globals or builtins changed")
        broken.append("(restore)")

    # The whole run again as one case: growth spread thinly over cases.
    together = [c for c in cases if c.__name__ not in broken]
    allowed = sum(c.blocks_per_call for c in together)

    def everything():
        for c in together:
            c()
    refs, blocks = measure(everything, opts.warmups, opts.rounds, 1)
    if leaked(refs) or leaked([b - allowed for b in blocks]):
        leaks.append("(all cases together)")
        print(f"LEAK   all cases together: refs {refs} blocks {blocks}")
    elif opts.verbose:
        print(f"ok     all cases together: refs {refs} blocks {blocks}")

    print(f"leakcheck: {len(cases)} cases, {len(leaks)} leaking, "
          f"{len(broken)} broken ({opts.warmups} warm-up and {opts.rounds} "
          f"measured rounds of {opts.repeat} calls each)")
    return 1 if leaks or broken else 0


if __name__ == "__main__":
    sys.exit(main())
