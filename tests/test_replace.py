"""ActionHandler.replace: rewrite flags through ordered rules."""

import builtins
import re

import pytest

from tests.conftest import (
    PREFIX,
    CountingBool,
    EqGivesBoolRaises,
    FAILING_RE_LOOKUPS,
    Recorder,
    RecordingRe,
    StrEqAll,
    StrEqNone,
    StrEqRaises,
    assert_refcounts_steady,
    assert_unchanged,
    broken_re_objects,
    call_under_failing_allocations,
    entries,
    same_items,
    same_or_equal,
    snapshot,
)
from tests.helpers import (
    BoolRaises,
    Boom,
    DictSub,
    EqRaises,
    GetNotCallable,
    GetOneArg,
    GetRaises,
    Mapping,
    NoGet,
)

FUNC = PREFIX + "replace"


def rule(pattern, replacement, regex=None):
    r = {"pattern": pattern, "replacement": replacement}
    if regex is not None:
        r["regex"] = regex
    return r


class KeyLike(str):
    """A dictionary key that hashes like `like` and compares by `eq`."""

    def __new__(cls, text, like, eq):
        self = super().__new__(cls, text)
        self.like = like
        self.eq = eq
        return self

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        return self.eq(other)


def raise_boom(other):
    raise Boom("key eq")


# A rule that is no dict, with its item access and without a working `get`.
NO_GET_RULE = {"pattern": "-z", "replacement": ["-y"]}


class Missing(dict):
    def __missing__(self, key):
        return {"pattern": "-a", "replacement": ["-m"], "regex": True}[key]


class Subscript(dict):
    """A dict subclass whose subscript answers instead of its contents."""

    def __getitem__(self, key):
        return {"pattern": "-a", "replacement": ["-s"]}[key]


class RegexGet(dict):
    def get(self, key, default):
        return True


class SubscriptList(list):
    def __getitem__(self, index):
        return "-sub"


class SubscriptTuple(tuple):
    def __getitem__(self, index):
        return "-sub"


NAN = float("nan")
NEVER_EQUAL = StrEqNone("-a")
X, Y = ["-x", "-y"], ("-x", "-y")


@pytest.mark.parametrize(
    "rules, flags, expected",
    [
        ([], ["-a", "-b"], ["-a", "-b"]),
        ([None, 42], [], []),
        ([rule("-a", X)], ["-a", "-b", "-a"], [X[0], "-b", X[0]]),
        ([rule("-a", Y)], ["-a"], [Y[0]]),
        ([rule("-a", "-x")], ["-a", "-b"], ["-", "-b"]),
        ([rule("-a", {0: "zero"})], ["-a"], ["zero"]),
        ([rule("-a", range(5, 9))], ["-a"], [5]),
        ([rule("-a", SubscriptList(["-x"]))], ["-a", "-a"], ["-sub", "-sub"]),
        ([rule("-a", SubscriptTuple(["-x"]))], ["-a"], ["-sub"]),
        # The first matching rule wins; the later ones are not read.
        ([rule("-a", ["-x"]), rule("-a", ["-y"])], ["-a"], ["-x"]),
        ([rule("-a", ["-x"]), {}], ["-a"], ["-x"]),
        ([rule("-a", ["-x"]), None, rule("-a", [])], ["-a", "-a"], ["-x", "-x"]),
        ([rule("-b", ["-y"]), rule("-a", ["-x"])], ["-a", "-b", "-c"], ["-x", "-y", "-c"]),
        # Whole flags by regular expression; case matters by equality.
        ([rule("-O.", ["-O2"], True)], ["-O3", "-O", "x-O3"], ["-O2", "-O", "x-O3"]),
        ([rule("-o", ["-x"])], ["-O"], ["-O"]),
        ([rule(re.compile("a."), ["r"], True)], ["ab", "b"], ["r", "b"]),
        ([rule(".*", ["x"], True), rule("(", ["y"], True)], ["a", "b"], ["x", "x"]),
        ([rule("(", ["y"])], ["(", "a"], ["y", "a"]),
        # Equality of other types, and of strings of wider storage (made at run
        # time, so that no hash is known yet) differing only past the first byte.
        ([rule(1, ["one"])], [1.0, "1", True], ["one", "1", "one"]),
        ([rule(chr(0x101), ["x"])], [chr(0x201), chr(0x101)], [chr(0x201), "x"]),
        ([rule(chr(0x10001), ["x"])], [chr(0x20001)], [chr(0x20001)]),
        # Same length, other storage width: the narrower string's bytes are
        # the start of the wider one's, so only the width tells them apart.
        ([rule("a" + chr(0x101), ["x"])], ["a" + chr(0)], ["a\x00"]),
        ([rule(chr(0x101) + chr(0x10000), ["x"])], [chr(0x101) + chr(0)], [chr(0x101) + "\x00"]),
        ([rule("a" + chr(0x10000), ["x"])], ["a" + chr(0), "a" + chr(0x10000)], ["a\x00", "x"]),
        ([rule("a" + chr(0), ["x"])], ["a" + chr(0x101)], ["a" + chr(0x101)]),
        # Equality is the comparison itself, with no identity shortcut.
        ([rule(NAN, ["x"])], [NAN], [NAN]),
        ([rule(NEVER_EQUAL, ["x"])], [NEVER_EQUAL], [NEVER_EQUAL]),
        # str subclasses: their own __eq__ decides, whichever side they are on.
        ([rule("-a", ["x"])], [StrEqAll("-zz")], ["x"]),
        ([rule(StrEqAll("-q"), ["x"])], ["-a", 5], ["x", "x"]),
        # Rules that are not dicts, and dict subclasses.
        ([Mapping(rule("-a", ["-m"]))], ["-a", "-b"], ["-m", "-b"]),
        ([Mapping(rule("a.", ["-m"], True))], ["ab", "a"], ["-m", "a"]),
        # __missing__ answers the subscript but not get: equality is used.
        ([Missing()], ["-a", "-b"], ["-m", "-b"]),
        ([Subscript(rule("-z", ["-no"]))], ["-a", "-z"], ["-s", "-z"]),
        ([RegexGet(rule("-.", ["-r"]))], ["-a", "x"], ["-r", "x"]),
    ],
)
def test_results(AH, rules, flags, expected):
    snap = snapshot(rules, flags)
    result = AH.replace(rules, flags)
    assert type(result) is list and result is not flags
    assert same_or_equal(result, expected)
    assert_unchanged(snap)


def test_result_holds_the_very_objects(AH):
    flags = ["".join(["-", c]) for c in "aba"]
    replacement = ["".join(["-", "x"])]
    result = AH.replace([rule("-a", replacement)], flags)
    assert same_items(result, [replacement[0], flags[1], replacement[0]])
    copy = AH.replace([], flags)
    assert copy is not flags and same_items(copy, flags)


@pytest.mark.parametrize("regex", [True, 1, "no", [0], "yes"])
def test_true_regex_values_select_fullmatch(AH, regex):
    assert AH.replace([rule("a+b", ["r"], regex)], ["aab", "a+b"]) == ["r", "a+b"]


@pytest.mark.parametrize("regex", [False, None, 0, "", [], ()])
def test_false_regex_values_select_equality(AH, regex):
    rules = [rule("a+b", ["r"])]
    rules[0]["regex"] = regex
    assert AH.replace(rules, ["aab", "a+b"]) == ["aab", "r"]


@pytest.mark.parametrize("value", [True, False])
def test_truth_of_regex_taken_at_every_rule_visit(AH, value):
    regex = CountingBool(value)
    rules = [rule("-z", ["-y"], regex), rule("-a", ["-x"]), rule("-b", [], regex)]
    # '-a' stops at the second rule; '-c' reaches the third, whose empty
    # replacement fails before its "regex" is tested.
    with pytest.raises(IndexError):
        AH.replace(rules, ["-a", "-c"])
    assert regex.calls == 2
    assert AH.replace(rules[:2], ["-a", "-c", "-a"]) == ["-x", "-c", "-x"]
    assert regex.calls == 5


def hashes_like_pattern(eq):
    return {KeyLike("k", "pattern", eq): "-a", "replacement": ["-x"]}


@pytest.mark.parametrize(
    "rules, flags, exc_type, line",
    [
        ([rule("-a", ["-x"]), {}], ["-b"], KeyError, 46),
        ([rule("-a", ["-x"]), {}], ["-a", "-b"], KeyError, 46),
        ([{}], ["-a"], KeyError, 46),
        ([["-a"]], ["-a"], TypeError, 46),
        (["-a"], ["-a"], TypeError, 46),
        ([None], ["-a"], TypeError, 46),
        ([hashes_like_pattern(raise_boom)], ["-a"], Boom, 46),
        ([{"pattern": "-a"}], ["-a"], KeyError, 47),
        ([DictSub(replacement=["-x"])], ["-a"], KeyError, 46),
        ([DictSub(pattern="-a")], ["-a"], KeyError, 47),
        ([{"pattern": "-z", KeyLike("k", "replacement", raise_boom): ["-x"]}], ["-a"], Boom, 47),
        ([rule("-z", [])], ["-a"], IndexError, 47),
        ([rule("-z", "")], ["-a"], IndexError, 47),
        ([rule("-z", ())], ["-a"], IndexError, 47),
        ([rule("-z", 5)], ["-a"], TypeError, 47),
        ([rule("-z", None)], ["-a"], TypeError, 47),
        ([NoGet(NO_GET_RULE)], ["-a"], AttributeError, 48),
        ([GetOneArg(NO_GET_RULE)], ["-a"], TypeError, 48),
        ([GetNotCallable(NO_GET_RULE)], ["-a"], TypeError, 48),
        ([GetRaises(NO_GET_RULE)], ["-a"], Boom, 48),
        ([{**rule("-z", ["-x"]), KeyLike("k", "regex", raise_boom): 1}], ["-a"], Boom, 48),
        ([rule("-z", ["-x"], BoolRaises())], ["-a"], Boom, 50),
        ([rule("(", ["-x"], True)], ["a"], re.error, 51),
        ([rule(".", ["-x"], True), rule("(", ["-y"], True)], ["a", "bc"], re.error, 51),
        ([rule("a", ["-x"], True)], [1], TypeError, 51),
        ([rule(1, ["-x"], True)], ["a"], TypeError, 51),
        ([rule("-a", ["-x"])], ["-b", EqRaises()], Boom, 56),
        ([rule("-a", ["-x"])], [EqGivesBoolRaises()], Boom, 56),
        ([rule("-a", ["-x"])], [StrEqRaises("-a")], Boom, 56),
        ([rule(StrEqRaises("-a"), ["-x"])], ["-a"], Boom, 56),
    ],
)
def test_failures(AH, rules, flags, exc_type, line):
    snap = snapshot(rules, flags)
    with pytest.raises(exc_type) as info:
        AH.replace(rules, flags)
    assert entries(info.value) == [(FUNC, line)]
    if exc_type is KeyError:
        assert info.value.args == (("pattern",) if line == 46 else ("replacement",))
    assert_unchanged(snap)


def test_dict_key_equal_to_pattern_answers_the_lookup(AH):
    calls = []

    def equal(other):
        calls.append(other)
        return other == "pattern"

    assert AH.replace([hashes_like_pattern(equal)], ["-a", "-b"]) == ["-x", "-b"]
    assert calls == ["pattern", "pattern"]


class RecordingRule:
    """Records every read a rule receives."""

    def __init__(self, log, name, items, regex=False, on_get=None):
        self.log, self.name, self.items = log, name, items
        self.regex, self.on_get = regex, on_get

    def __getitem__(self, key):
        self.log.append((self.name, "getitem", key))
        return self.items[key]

    def get(self, *args, **kwargs):
        self.log.append((self.name, "get", args, kwargs))
        if self.on_get is not None:
            on_get, self.on_get = self.on_get, None
            on_get()
        return self.regex


class RecordingDict(dict):
    """The same records, from a dict subclass with its own subscript and get."""

    def __init__(self, log, name, items, regex=False):
        super().__init__(items)
        self.log, self.name, self.regex = log, name, regex

    def __getitem__(self, key):
        self.log.append((self.name, "getitem", key))
        return super().__getitem__(key)

    def get(self, *args, **kwargs):
        self.log.append((self.name, "get", args, kwargs))
        return self.regex


@pytest.mark.parametrize("make", [RecordingRule, RecordingDict])
def test_order_of_reads_on_rules(AH, make):
    log = []
    first = make(log, "r1", rule("-z", ["-y"]))
    second = make(log, "r2", rule("-a", ["-x"]))
    third = make(log, "r3", rule("-a", ["-w"]))
    assert AH.replace([first, second, third], ["-a", "-b"]) == ["-x", "-b"]
    reads = [
        ("getitem", "pattern"),
        ("getitem", "replacement"),
        ("get", ("regex", False), {}),
    ]
    expected = [(name, *read) for name in ["r1", "r2"] for read in reads]
    expected += [(name, *read) for name in ["r1", "r2", "r3"] for read in reads]
    assert log == expected
    get_args = [entry[2] for entry in log if entry[1] == "get"]
    assert all(type(a[0]) is str and a[1] is False for a in get_args)


def test_flag_is_the_left_operand(AH):
    log = []

    class Left:
        def __eq__(self, other):
            log.append("flag")
            return True

    class Right:
        def __eq__(self, other):
            log.append("pattern")
            return False

    flag = Left()
    assert AH.replace([rule(Right(), ["-x"])], [flag]) == ["-x"]
    assert log == ["flag"]


def test_reflected_comparison_when_flag_declines(AH):
    log = []

    class Declines:
        def __eq__(self, other):
            log.append("flag")
            return NotImplemented

    class Pattern:
        def __eq__(self, other):
            log.append("pattern")
            return True

    assert AH.replace([rule(Pattern(), ["-x"])], [Declines()]) == ["-x"]
    assert log == ["flag", "pattern"]


# --- lists changed by the caller's code during the call ---------------------


def test_get_appending_to_flags(AH):
    log = []
    flags = ["-a"]
    r = RecordingRule(log, "r", rule("-a", ["-x"]), on_get=lambda: flags.append("-new"))
    assert AH.replace([r], flags) == ["-x", "-new"]


def test_get_emptying_flags_keeps_the_current_flag(AH):
    log = []
    flags = ["-a", "-b"]
    r = RecordingRule(log, "r", rule("-a", ["-x"]), on_get=flags.clear)
    assert AH.replace([r], flags) == ["-x"]


def test_get_emptying_rules(AH):
    # The rule in hand is referenced only by the list it is removed from.
    rules = []
    rules.append(RecordingRule([], "r", rule("-z", ["-y"]), on_get=rules.clear))
    rules.append(rule("-a", ["-x"]))
    assert AH.replace(rules, ["-a", "-a"]) == ["-a", "-a"]


def test_eq_appending_to_flags(AH):
    flags = []
    flag = Recorder("f", action=lambda: flags.append("-a"))
    flags.append(flag)
    assert same_items(AH.replace([rule("-a", X)], flags), [flag, X[0]])


def test_eq_emptying_flags(AH):
    flags = []
    flag = Recorder("f", action=flags.clear)
    flags.extend([flag, "-a"])
    assert same_items(AH.replace([rule("-a", X)], flags), [flag])


def test_eq_emptying_rules(AH):
    rules = [rule("-z", ["-y"]), rule("-a", X)]
    flag = Recorder("f", action=rules.clear)
    assert same_items(AH.replace(rules, [flag, "-a"]), [flag, "-a"])


def test_eq_replacing_rules_with_a_str_subclass_pattern(AH):
    # Later flags are plain strings, but the pattern they meet has an
    # __eq__ of its own.
    rules = [rule("-z", X)]
    flag = Recorder("f", action=lambda: rules.__setitem__(0, rule(StrEqAll("-z"), X)))
    assert same_items(AH.replace(rules, [flag, "-a"]), [flag, X[0]])


class Changing(str):
    """A flag equal to nothing, whose first comparison runs `action`."""

    def __new__(cls, text, action):
        self = super().__new__(cls, text)
        self.action = action
        return self

    def __eq__(self, other):
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return False

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "change, outcome",
    [
        (lambda rules, r: r.__setitem__("replacement", ["-new"]), "-new"),
        (lambda rules, r: r["replacement"].__setitem__(0, "-new"), "-new"),
        (lambda rules, r: r.__setitem__("pattern", "-b"), "-a"),
        (lambda rules, r: rules.__setitem__(0, rule("-a", ["-r"])), "-r"),
        (lambda rules, r: rules.clear(), "-a"),
        (lambda rules, r: r.update(pattern="(", regex=True), re.error),
        (lambda rules, r: r.__setitem__("regex", BoolRaises()), Boom),
    ],
)
def test_rules_changed_between_flags(AH, change, outcome):
    # The first and last flags are plain strings compared with a plain rule;
    # the flag between them changes the rules when it is compared.
    r = rule("-a", ["-x"])
    rules = [r]
    middle = Changing("-m", lambda: change(rules, r))
    flags = ["-a", middle, "-a"]
    if isinstance(outcome, str):
        assert same_items(AH.replace(rules, flags), ["-x", middle, outcome])
    else:
        with pytest.raises(outcome) as info:
            AH.replace(rules, flags)
        assert entries(info.value) == [(FUNC, 51 if outcome is re.error else 50)]


def test_rule_changed_by_a_finaliser_between_reads(AH):
    # The pattern of the first rule is a new object at every read, referenced
    # only by the operation once read; dropping it (when the next rule's
    # pattern replaces it) changes the next rule before its replacement is
    # read.
    plain = rule("-a", ["-x"])

    class Dying:
        def __eq__(self, other):
            return False

        def __del__(self):
            plain["replacement"] = ["-new"]

    class FreshPattern:
        def __getitem__(self, key):
            return Dying() if key == "pattern" else ["-y"]

        def get(self, key, default):
            return default

    assert AH.replace([FreshPattern(), plain], ["-a", "-a"]) == ["-new", "-new"]


def test_many_rules(AH):
    rules = [rule(f"-{i}", [f"-r{i}"]) for i in range(100)]
    flags = ["-0", "-63", "-64", "-99", "-z", "-64"]
    assert AH.replace(rules, flags) == ["-r0", "-r63", "-r64", "-r99", "-z", "-r64"]
    middle = Changing("-m", lambda: rules[70].__setitem__("replacement", ["-new"]))
    result = AH.replace(rules, ["-70", "-1", middle, "-70", "-1"])
    assert result == ["-r70", "-r1", middle, "-new", "-r1"]


# --- the global `re` ---------------------------------------------------------


def test_re_deleted_from_the_module(AH, mod, monkeypatch):
    # Fill the lookup cache first, so that the deletion must be noticed.
    assert AH.replace([rule(".", ["-x"], True)], ["a"]) == ["-x"]
    monkeypatch.delattr(mod, "re")
    monkeypatch.delattr(builtins, "re", raising=False)
    with pytest.raises(NameError) as info:
        AH.replace([rule("-a", ["-x"]), rule(".", ["-y"], True)], ["-a", "b"])
    assert str(info.value) == "name 're' is not defined"
    assert entries(info.value) == [(FUNC, 51)]
    assert AH.replace([rule("-a", ["-x"]), rule(".", ["-y"], True)], ["-a"]) == ["-x"]


@pytest.mark.parametrize("setup", FAILING_RE_LOOKUPS.values(), ids=FAILING_RE_LOOKUPS.keys())
def test_failing_lookup_of_re(AH, mod, monkeypatch, setup):
    assert AH.replace([rule(".", ["-x"], True)], ["a"]) == ["-x"]
    setup(mod, monkeypatch)
    with pytest.raises(Boom) as info:
        AH.replace([rule("-a", ["-x"]), rule(".", ["-y"], True)], ["-a", "b"])
    assert entries(info.value) == [(FUNC, 51)]
    assert AH.replace([rule("-a", ["-x"])], ["-a"]) == ["-x"]


def test_re_found_in_builtins(AH, mod, monkeypatch):
    monkeypatch.delattr(mod, "re")
    with pytest.raises(NameError):
        AH.replace([rule(".", ["-x"], True)], ["a"])
    fake = RecordingRe(answer=1)
    monkeypatch.setattr(builtins, "re", fake, raising=False)
    assert AH.replace([rule("p", ["-x"], True)], ["a"]) == ["-x"]
    assert fake.calls == [(("p", "a"), {})]


def test_re_rebound_within_a_call(AH, mod, monkeypatch):
    second = RecordingRe(answer=None)
    first_calls = []

    class First:
        @staticmethod
        def fullmatch(pattern, flag):
            first_calls.append((pattern, flag))
            mod.re = second
            return None

    monkeypatch.setattr(mod, "re", First)
    rules = [rule("p1", ["-x"], True), rule("p2", ["-y"], True)]
    assert AH.replace(rules, ["a", "b"]) == ["a", "b"]
    assert first_calls == [("p1", "a")]
    assert second.calls == [(("p2", "a"), {}), (("p1", "b"), {}), (("p2", "b"), {})]


def test_fullmatch_that_changes_the_lists(AH, mod, monkeypatch):
    rules = [rule("p1", ["-x"], True)]
    flags = ["a", "b"]

    class ChangingRe:
        @staticmethod
        def fullmatch(pattern, flag):
            if flag == "a":
                rules.append(rule("p2", ["-y"], True))
                flags.clear()
                flags.append("a")
            return pattern == "p2"

    monkeypatch.setattr(mod, "re", ChangingRe)
    assert AH.replace(rules, flags) == ["-y"]


@pytest.mark.parametrize("fake, exc_type", broken_re_objects())
def test_failures_of_the_re_object(AH, mod, monkeypatch, fake, exc_type):
    monkeypatch.setattr(mod, "re", fake)
    with pytest.raises(exc_type) as info:
        AH.replace([rule("p", ["-x"], True)], ["a"])
    assert entries(info.value) == [(FUNC, 51)]


# --- reference counts ----------------------------------------------------------


@pytest.mark.parametrize(
    "expression, outcome",
    [
        # The first append of each row is the one that allocates.
        ("A.replace([{'pattern': '-a', 'replacement': ['A']}], ['-b', '-a', '-b'])", "['-b', 'A', '-b']"),
        # A compiled pattern: a failure inside re's own cache of compiled
        # strings would make re compile again at every run.
        ("A.replace([{'pattern': P, 'replacement': ['A'], 'regex': True}], ['-a', '-b'])", "['A', '-b']"),
        ("A.replace([{'pattern': 1, 'replacement': 'A'}], [1.0, 2])", "['A', 2]"),
        ("A.replace([{'pattern': '-a'}], ['-a'])", "KeyError"),
        # Many rules: their values, the index of the equality rules and the
        # positions of the regular-expression ones, made as the call needs
        # them.
        ("A.replace([{'pattern': '-e%d' % i, 'replacement': ['=']} for i in range(40)]"
         " + [{'pattern': '-r.', 'replacement': ['R'], 'regex': True}], ['-e3', '-rr', '-q'])",
         "['=', 'R', '-q']"),
        ("A.replace([{'pattern': '-r%d.' % i, 'replacement': ['R'], 'regex': True}"
         " for i in range(20)], ['-r3x', '-q', '-r19y'])",
         "['R', '-q', 'R']"),
    ],
    ids=["equality", "fullmatch", "other objects", "malformed rule",
         "many rules", "many regular-expression rules"],
)
def test_failing_allocations(expression, outcome):
    regexes = ["-r.", *("-r%d." % i for i in range(20))]
    assert call_under_failing_allocations(expression, regexes) == outcome


def test_refcounts_unchanged(AH):
    def text(s):
        return "".join(["-", s])

    replacements = [[text("x")], (text("y"),), text("zz")]
    patterns = [text("a"), text("[bc]"), text("d")]
    rules = [
        rule(patterns[0], replacements[0]),
        rule(patterns[1], replacements[1], True),
        Mapping(rule(patterns[2], replacements[2])),
    ]
    flags = [text(c) for c in "abcde"] + [object()]
    raising = EqRaises()
    bad = [
        ([rule(text("z"), replacements[0]), {}], KeyError),
        ([rules[0], {}], KeyError),
        ([rule(text("z"), [])], IndexError),
        ([NoGet(NO_GET_RULE)], AttributeError),
        ([rule(text("("), replacements[0], True)], re.error),
        ([rule(raising, replacements[0])], Boom),
    ]

    def work():
        AH.replace(rules, flags[:5])
        AH.replace(rules[:1] + rules[2:], flags)
        AH.replace([], flags)
        for bad_rules, exc in bad:
            try:
                AH.replace(bad_rules, flags)
            except exc:
                pass
            else:
                raise AssertionError("no failure")

    watched = [rules, flags, raising, *rules, *patterns, *replacements, *flags]
    watched += [x for r in replacements for x in r]
    watched += [x for bad_rules, _ in bad for x in [bad_rules, *bad_rules]]
    assert_refcounts_steady(watched, work)
