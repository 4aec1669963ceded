"""ActionHandler.delete: literal membership and whole-flag regular expressions."""

import builtins
import re

import pytest

from tests.conftest import (
    PREFIX,
    CountingBool,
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
    same_or_equal,
    snapshot,
)
from tests.helpers import BoolRaises, Boom, EqRaises

FUNC = PREFIX + "delete"


NEVER_EQUAL = StrEqNone("-a")


@pytest.mark.parametrize(
    "patterns, flags, regex, expected",
    [
        (["-a"], [], True, []),
        (["-a", "-b"], ["-a", "-c", "-a", "-d", "-c"], False, ["-c", "-d", "-c"]),
        (["-O."], ["-O2", "-O", "-O23", "x-O2"], True, ["-O", "-O23", "x-O2"]),
        (["-O"], ["-O2", "-O", "x-O"], False, ["-O2", "x-O"]),
        (["a+b"], ["a+b", "aab"], True, ["a+b"]),
        (["a+b"], ["a+b", "aab"], False, ["aab"]),
        ([""], ["", "x"], True, ["x"]),
        (["-o"], ["-O"], False, ["-O"]),
        (["-o"], ["-O"], True, ["-O"]),
        # An invalid expression that is never reached does no harm.
        ([".*", "("], ["a", "b"], True, []),
        ([".*", "("], ["(", "b"], False, ["b"]),
        # Patterns go to re.fullmatch as they are, compiled ones included.
        ([re.compile("a.")], ["ab", "b"], True, ["b"]),
        ([1, 2], [1, 3, "1"], False, [3, "1"]),
        ([1], [1.0, True, 2, None], False, [2, None]),
        # Same length and storage width, differing only past the first byte;
        # made at run time, so that no hash is known yet.
        ([chr(0x101)], [chr(0x201), chr(0x101)], False, [chr(0x201)]),
        ([chr(0x10001)], [chr(0x20001), chr(0x10001)], False, [chr(0x20001)]),
        ([chr(0x101)], [chr(0x201), chr(0x101)], True, [chr(0x201)]),
        (["é", "ab"], ["é", "abc", "ab"], False, ["abc"]),
        # Same length, other storage width: the narrower string's bytes are
        # the start of the wider one's, so only the width tells them apart.
        (["a" + chr(0)], ["a" + chr(0x101), "a\x00"], False, ["a" + chr(0x101)]),
        ([chr(0x101) + chr(0)], [chr(0x101) + chr(0x10000)], False, [chr(0x101) + chr(0x10000)]),
        (["a" + chr(0)], ["a" + chr(0x10000)], False, ["a" + chr(0x10000)]),
        (["a" + chr(0x101)], ["a" + chr(0)], False, ["a\x00"]),
        # str subclasses: their own __eq__ decides, whichever side they are on.
        (["-a"], [StrEqAll("-zz"), "-b"], False, ["-b"]),
        ([StrEqAll("-zz")], ["-a", 5], False, []),
        (["-a"], [NEVER_EQUAL, "-a"], False, [NEVER_EQUAL]),
    ],
)
def test_results(AH, patterns, flags, regex, expected):
    snap = snapshot(patterns, flags)
    result = AH.delete(patterns, flags, regex)
    assert type(result) is list
    assert same_or_equal(result, expected)
    assert_unchanged(snap)


def test_result_holds_the_flag_objects_and_is_new(AH):
    flags = ["".join(["-", c]) for c in "abab"]
    result = AH.delete(["-b"], flags, False)
    assert result is not flags
    assert [x is y for x, y in zip(result, [flags[0], flags[2]])] == [True, True]
    kept = AH.delete(["-z"], flags, True)
    assert kept is not flags
    assert all(x is y for x, y in zip(kept, flags)) and len(kept) == 4


def test_same_object_matches_by_identity(AH):
    nothing_equal = StrEqNone("-a")
    assert AH.delete([nothing_equal], [nothing_equal, "-a"], False) == ["-a"]


@pytest.mark.parametrize("regex", [True, 1, "yes", [0], CountingBool(True)])
def test_true_regex_values_select_fullmatch(AH, regex):
    assert AH.delete(["a+b"], ["a+b", "aab"], regex) == ["a+b"]


@pytest.mark.parametrize("regex", [False, None, 0, "", [], CountingBool(False)])
def test_false_regex_values_select_membership(AH, regex):
    assert AH.delete(["a+b"], ["a+b", "aab"], regex) == ["aab"]


@pytest.mark.parametrize("value", [True, False])
def test_truth_of_regex_taken_once_per_pattern_step(AH, value):
    # 'a' is decided at its first step; 'z' takes all three.
    regex = CountingBool(value)
    assert AH.delete(["a", "b", "c"], ["a", "z"], regex) == ["z"]
    assert regex.calls == 4


@pytest.mark.parametrize("patterns, flags", [([], ["-a", "-b", "-a"]), (["-a"], [])])
def test_empty_list_takes_no_truth_test(AH, patterns, flags):
    result = AH.delete(patterns, flags, BoolRaises())
    assert result == flags and result is not flags


@pytest.mark.parametrize(
    "equals, expected_log, expected",
    [
        # Not a member: `flag in patterns` runs over the whole list at each of
        # the three steps.
        ((), ["a", "b", "c"] * 3, "kept"),
        # A member is found at the first step, scanning only up to it.
        (("b",), ["a", "b"], "deleted"),
    ],
)
def test_membership_over_the_whole_list_at_every_step(AH, equals, expected_log, expected):
    flag = Recorder("f", equals=equals)
    result = AH.delete(["a", "b", "c"], [flag], False)
    assert result == ([flag] if expected == "kept" else [])
    assert flag.log == expected_log


def test_membership_with_an_object_pattern_and_str_flags(AH):
    pattern = Recorder("p")
    assert AH.delete([pattern, "b", "c"], ["z", "b"], False) == ["z"]
    # Every membership test of 'z' compares with the pattern object (three
    # steps); 'b' is found at the first step, after one comparison.
    assert pattern.log == ["z", "z", "z", "b"]


@pytest.mark.parametrize(
    "patterns, flags, regex, exc_type, line",
    [
        (["("], ["a"], True, re.error, 16),
        (["a", "("], ["a", "b"], True, re.error, 16),
        (["a"], [1], True, TypeError, 16),
        ([1], ["a"], True, TypeError, 16),
        (["a"], ["a"], BoolRaises(), Boom, 15),
        ([EqRaises()], ["a"], False, Boom, 20),
        (["a"], [EqRaises()], False, Boom, 20),
        (["a"], ["b", StrEqRaises("a")], False, Boom, 20),
        ([StrEqRaises("x")], ["a"], False, Boom, 20),
        (["a", StrEqRaises("x")], ["b"], None, Boom, 20),
    ],
)
def test_failures(AH, patterns, flags, regex, exc_type, line):
    snap = snapshot(patterns, flags)
    with pytest.raises(exc_type) as info:
        AH.delete(patterns, flags, regex)
    assert entries(info.value) == [(FUNC, line)]
    assert_unchanged(snap)


# --- lists changed by the caller's code during the call ---------------------


def test_flag_appended_during_the_walk_is_visited(AH):
    flags = ["-a"]
    late = StrEqAll("-late")
    flag = Recorder("f", action=lambda: flags.append(late))
    flags.append(flag)
    # `late` equals every pattern, so it is dropped when it is visited.
    assert AH.delete(["-p"], flags, False) == ["-a", flag]
    assert flags == ["-a", flag, late]


def test_flags_emptied_during_the_walk_end_it_after_the_current_flag(AH):
    flags = []
    flag = Recorder("f", action=flags.clear)
    flags.extend([flag, "-p", "-b"])
    assert AH.delete(["-p", "-q"], flags, False) == [flag]
    assert flags == []


def test_patterns_emptied_during_the_walk(AH):
    patterns = ["-p", "-q", "-r"]
    flag = Recorder("f", action=patterns.clear)
    assert AH.delete(patterns, [flag, "-q"], False) == [flag, "-q"]
    assert flag.log == ["-p"]


def test_patterns_refilled_with_a_str_subclass_during_the_walk(AH):
    # Later flags are plain strings again, but the patterns they meet now
    # hold an object with an __eq__ of its own.
    patterns = ["-p"]
    flag = Recorder("f", action=lambda: patterns.__setitem__(0, StrEqAll("-p")))
    assert AH.delete(patterns, [flag, "-q", "-r"], False) == [flag]


def test_pattern_finaliser_changing_patterns(AH):
    # The pattern in hand outlives its place in the list; dropping it, when
    # the next flag's first pattern replaces it, changes the patterns that
    # flag's membership test then sees.
    patterns = []

    class Dying:
        def __eq__(self, other):
            patterns[:] = ["-q"]
            return False

        def __del__(self):
            patterns[:] = [StrEqAll("-z")]

    patterns.append(Dying())
    trigger = object()
    assert same_or_equal(AH.delete(patterns, [trigger, "-x"], False), [trigger])


def test_flag_finaliser_changing_patterns(AH):
    # A flag that takes itself out of the list is dropped when the next flag
    # replaces it; its finaliser changes the patterns.
    patterns = ["-p"]
    flags = []

    class Dying:
        def __eq__(self, other):
            flags.remove(self)
            return True

        def __del__(self):
            patterns[:] = [StrEqAll("-z")]

    flags.extend([Dying(), "-x", "-y"])
    assert AH.delete(patterns, flags, False) == []


def test_regex_truth_test_that_empties_patterns(AH):
    patterns = ["-a", "-b"]

    class Clearing:
        def __bool__(self):
            patterns.clear()
            return False

    assert AH.delete(patterns, ["-b", "-c"], Clearing()) == ["-b", "-c"]


def test_fullmatch_that_changes_the_lists(AH, mod, monkeypatch):
    patterns = ["p0", "p1"]
    flags = ["f0", "f1"]
    calls = []

    class ChangingRe:
        @staticmethod
        def fullmatch(pattern, flag):
            calls.append((pattern, flag))
            if len(calls) == 1:
                patterns.append("p2")
                flags.clear()
                flags.append("f0")
            return None

    monkeypatch.setattr(mod, "re", ChangingRe)
    assert AH.delete(patterns, flags, True) == ["f0"]
    assert calls == [("p0", "f0"), ("p1", "f0"), ("p2", "f0")]


# --- the global `re` ---------------------------------------------------------


def test_re_deleted_from_the_module(AH, mod, monkeypatch):
    # Fill the lookup cache first, so that the deletion must be noticed.
    assert AH.delete(["a"], ["a", "b"], True) == ["b"]
    monkeypatch.delattr(mod, "re")
    monkeypatch.delattr(builtins, "re", raising=False)
    with pytest.raises(NameError) as info:
        AH.delete(["a"], ["a", "b"], True)
    assert str(info.value) == "name 're' is not defined"
    assert entries(info.value) == [(FUNC, 16)]
    assert AH.delete(["a"], ["a", "b"], False) == ["b"]
    assert AH.delete([], ["a"], True) == ["a"]
    assert AH.delete(["a"], [], True) == []


@pytest.mark.parametrize("setup", FAILING_RE_LOOKUPS.values(), ids=FAILING_RE_LOOKUPS.keys())
def test_failing_lookup_of_re(AH, mod, monkeypatch, setup):
    assert AH.delete(["a"], ["a", "b"], True) == ["b"]
    setup(mod, monkeypatch)
    with pytest.raises(Boom) as info:
        AH.delete(["a"], ["a", "b"], True)
    assert entries(info.value) == [(FUNC, 16)]
    assert AH.delete(["a"], ["a", "b"], False) == ["b"]


def test_re_found_in_builtins(AH, mod, monkeypatch):
    monkeypatch.delattr(mod, "re")
    with pytest.raises(NameError):
        AH.delete(["a"], ["b"], True)
    # The module namespace has not changed since the failed lookup: a cached
    # absence still has to consult builtins.
    fake = RecordingRe(answer=1)
    monkeypatch.setattr(builtins, "re", fake, raising=False)
    assert AH.delete(["a"], ["b"], True) == []
    assert fake.calls == [(("a", "b"), {})]
    monkeypatch.setattr(mod, "re", re, raising=False)
    assert AH.delete(["a"], ["b"], True) == ["b"]
    assert len(fake.calls) == 1


def test_re_rebound_to_another_object(AH, mod, monkeypatch):
    assert AH.delete(["a"], ["a"], True) == []
    fake = RecordingRe(answer=None)
    monkeypatch.setattr(mod, "re", fake)
    assert AH.delete(["x", "y"], ["a"], True) == ["a"]
    assert fake.calls == [(("x", "a"), {}), (("y", "a"), {})]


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
    assert AH.delete(["a", "b"], ["x", "y"], True) == ["x", "y"]
    assert first_calls == [("a", "x")]
    assert second.calls == [(("b", "x"), {}), (("a", "y"), {}), (("b", "y"), {})]


def test_fullmatch_looked_up_at_every_step(AH, mod, monkeypatch):
    fake = RecordingRe()
    log = []

    def first(pattern, flag):
        log.append(("first", pattern, flag))
        fake.fullmatch = second
        return None

    def second(pattern, flag):
        log.append(("second", pattern, flag))
        return pattern == flag

    fake.fullmatch = first
    monkeypatch.setattr(mod, "re", fake)
    assert AH.delete(["a", "b"], ["b", "c"], True) == ["c"]
    assert log == [
        ("first", "a", "b"),
        ("second", "b", "b"),
        ("second", "a", "c"),
        ("second", "b", "c"),
    ]


@pytest.mark.parametrize(
    "answer, expected", [(0, ["a"]), ("", ["a"]), ("m", []), ([0], []), (None, ["a"])]
)
def test_truth_of_the_fullmatch_result(AH, mod, monkeypatch, answer, expected):
    monkeypatch.setattr(mod, "re", RecordingRe(answer))
    assert AH.delete(["p"], ["a"], True) == expected


@pytest.mark.parametrize("fake, exc_type", broken_re_objects())
def test_failures_of_the_re_object(AH, mod, monkeypatch, fake, exc_type):
    monkeypatch.setattr(mod, "re", fake)
    with pytest.raises(exc_type) as info:
        AH.delete(["p"], ["a"], True)
    assert entries(info.value) == [(FUNC, 16)]


# --- reference counts ----------------------------------------------------------


@pytest.mark.parametrize(
    "expression, outcome",
    [
        ("A.delete(['-b'], ['-a', '-b', '-c', '-d', '-e', '-f'], False)", "['-a', '-c', '-d', '-e', '-f']"),
        ("A.delete([1], ['-a', 1, 2], False)", "['-a', 2]"),
        ("A.delete([P], ['-a', '-b', '-c', '-d', '-e'], True)", "['-b', '-c', '-d', '-e']"),
        ("A.delete(['-b'])", "TypeError"),
        # Many patterns: a set of the literal ones, and room for the tests
        # of the regular expressions, made as the call needs them.
        ("A.delete(['-p%d' % i for i in range(20)], ['-p3', '-q', '-p19'], False)", "['-q']"),
        ("A.delete(['-r%d' % i for i in range(20)], ['-r3', '-q', '-r19'], True)", "['-q']"),
    ],
    ids=["plain strs", "other objects", "fullmatch", "missing arguments",
         "many literal patterns", "many regular expressions"],
)
def test_failing_allocations(expression, outcome):
    regexes = ["-r%d" % i for i in range(20)]
    assert call_under_failing_allocations(expression, regexes) == outcome


def test_refcounts_unchanged(AH):
    flags = ["".join(["-", c]) for c in "abcab"] + [object()]
    patterns = ["".join(["-", c]) for c in "b"] + ["-[ac]"]
    bad_patterns = ["".join(["-", "z"]), "("]
    raising = EqRaises()
    regex_on, regex_off = CountingBool(True), CountingBool(False)
    failing_regex = BoolRaises()

    def work():
        AH.delete(patterns, flags, regex_off)
        AH.delete(patterns, flags[:5], regex_on)
        AH.delete(patterns, flags, False)
        AH.delete(patterns, flags, None)
        AH.delete([], flags, failing_regex)
        for args, exc in [
            ((bad_patterns, flags, True), re.error),
            ((patterns, flags, failing_regex), Boom),
            (([raising], flags, False), Boom),
            ((patterns, [raising], False), Boom),
            ((patterns, flags[:5] + [raising], False), Boom),
            ((patterns, flags[5:], True), TypeError),
        ]:
            try:
                AH.delete(*args)
            except exc:
                pass
            else:
                raise AssertionError("no failure")

    assert_refcounts_steady(
        [flags, patterns, bad_patterns, raising, regex_on, regex_off, failing_regex]
        + flags
        + patterns
        + bad_patterns,
        work,
    )
