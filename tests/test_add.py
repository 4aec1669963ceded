"""ActionHandler.add: append the first name of an option unless one is present."""

import pytest

from tests.conftest import (
    PREFIX,
    EqGivesBoolRaises,
    Recorder,
    StrEqAll,
    StrEqNone,
    StrEqRaises,
    assert_refcounts_steady,
    assert_unchanged,
    call_under_failing_allocations,
    entries,
    same_items,
    snapshot,
)
from tests.helpers import Boom, EqRaises

FUNC = PREFIX + "add"


NEVER_EQUAL = StrEqNone("-g")
EQUAL_TO_ALL = StrEqAll("-zzz")


@pytest.mark.parametrize(
    "patterns, flags, appended",
    [
        (["-g", "-g3"], ["-O2", "-g3"], False),
        (["-g", "-g3"], ["-O2"], True),
        (["-g"], [], True),
        (["-g", "-g"], ["-O2"], True),
        # Whole elements only: a flag that begins with or contains the name.
        (["-O"], ["-O2", "x-O", "-o"], True),
        ([1], [1.0], False),
        (["-g"], [None, 3, "-g"], False),
        # The first equal element decides; later ones are never compared.
        (["-g"], ["-g", EqRaises()], False),
        # Same length and storage width, differing only past the first byte;
        # made at run time, so that no hash is known yet.
        ([chr(0x101)], [chr(0x201)], True),
        ([chr(0x10001)], [chr(0x20001)], True),
        # Same length, other storage width: the narrower string's bytes are
        # the start of the wider one's, so only the width tells them apart.
        (["a" + chr(0x101)], ["a" + chr(0)], True),
        ([chr(0x101) + chr(0x10000)], [chr(0x101) + chr(0)], True),
        (["a" + chr(0x10000)], ["a" + chr(0)], True),
        (["a" + chr(0)], ["a" + chr(0x101)], True),
        # str subclasses: their own __eq__ decides, whichever side they are on.
        (["-g"], [EQUAL_TO_ALL], False),
        ([EQUAL_TO_ALL], ["-O2"], False),
        (["-g"], [NEVER_EQUAL], True),
        ([NEVER_EQUAL], [NEVER_EQUAL], False),
    ],
)
def test_results(AH, patterns, flags, appended):
    snap = snapshot(patterns)
    flags = list(flags)
    flags_before = list(flags)
    assert AH.add(patterns, flags) is flags
    expected = flags_before + [patterns[0]] if appended else flags_before
    assert same_items(flags, expected)
    assert_unchanged(snap)


def test_same_list_as_both(AH):
    both = ["-a", "-b"]
    assert AH.add(both, both) is both
    assert both == ["-a", "-b"]


def test_twice_appends_once(AH):
    flags = ["-O2"]
    AH.add(["-g", "-ggdb"], flags)
    AH.add(["-g", "-ggdb"], flags)
    assert flags == ["-O2", "-g"]


@pytest.mark.parametrize(
    "patterns, flags, exc_type, line",
    [
        ([], ["-a"], IndexError, 36),
        ([EqRaises()], ["-a"], Boom, 33),
        (["-a"], [EqRaises()], Boom, 33),
        # The comparison answers, but the truth of its answer fails.
        (["-a"], [EqGivesBoolRaises()], Boom, 33),
        # The first name is absent and the second fails: nothing is appended.
        (["-g", EqRaises()], ["-a"], Boom, 33),
        (["-g"], ["-a", StrEqRaises("-g")], Boom, 33),
        ([StrEqRaises("-a")], ["-a"], Boom, 33),
    ],
)
def test_failures_leave_flags_unchanged(AH, patterns, flags, exc_type, line):
    snap = snapshot(flags)
    with pytest.raises(exc_type) as info:
        AH.add(patterns, flags)
    assert entries(info.value) == [(FUNC, line)]
    assert_unchanged(snap)


def test_empty_list_as_both(AH):
    both = []
    with pytest.raises(IndexError) as info:
        AH.add(both, both)
    assert entries(info.value) == [(FUNC, 36)]
    assert both == []


def test_each_name_searched_through_the_whole_flags_in_order(AH):
    log = []
    flags = [Recorder("f1", log), Recorder("f2", log)]
    assert AH.add(["p1", "p2"], flags) is flags
    assert log == [("f1", "p1"), ("f2", "p1"), ("f1", "p2"), ("f2", "p2")]
    assert flags[2] == "p1" and len(flags) == 3


def test_search_stops_at_the_first_name_present(AH):
    log = []
    flags = [Recorder("f1", log, equals=("p2",)), Recorder("f2", log)]
    AH.add(["p1", "p2", "p3"], flags)
    assert log == [("f1", "p1"), ("f2", "p1"), ("f1", "p2")]
    assert len(flags) == 2


# --- lists changed by the caller's code during the call ---------------------


def test_patterns_emptied_during_the_loop(AH):
    log = []
    patterns = ["p1", "p2"]
    flags = [Recorder("f", log, action=patterns.clear)]
    with pytest.raises(IndexError) as info:
        AH.add(patterns, flags)
    assert entries(info.value) == [(FUNC, 36)]
    assert log == [("f", "p1")]
    assert len(flags) == 1


def test_patterns_refilled_during_the_loop(AH):
    # The name appended is the first one that patterns holds once the loop
    # has ended, not the one it held when the call began.
    log = []
    new = "".join(["-", "new"])
    patterns = ["p1", "p2", "p3"]
    flags = [Recorder("f", log, action=lambda: patterns.__setitem__(slice(None), [new, "p9"]))]
    assert AH.add(patterns, flags) is flags
    assert log == [("f", "p1"), ("f", "p9")]
    assert len(flags) == 2 and flags[1] is new


def test_pattern_appended_during_the_loop_is_tried(AH):
    log = []
    present = "".join(["-", "present"])
    patterns = ["p1"]
    flags = [Recorder("f", log, action=lambda: patterns.append(present)), present]
    assert AH.add(patterns, flags) is flags
    assert same_items(flags[1:], [present]) and len(flags) == 2


def test_flags_emptied_during_the_search(AH):
    log = []
    flags = []
    flags.extend([Recorder("f", log, action=flags.clear), "p1"])
    assert AH.add(["p1"], flags) is flags
    assert flags == ["p1"]


@pytest.mark.parametrize(
    "expression, outcome",
    [
        ("A.add(['-x', '-y'], ['-a', '-b', '-c', '-d'])", "['-a', '-b', '-c', '-d', '-x']"),
        ("A.add(['-x'], [1, 2])", "[1, 2, '-x']"),
        ("A.add([], [])", "IndexError"),
    ],
    ids=["plain strs", "other objects", "no names"],
)
def test_failing_allocations(expression, outcome):
    assert call_under_failing_allocations(expression) == outcome


# --- reference counts ----------------------------------------------------------


def test_refcounts_unchanged(AH):
    names = ["".join(["-", c]) for c in "gh"]
    # Holds a name equal to, but not the same object as, names[1].
    present = ["".join(["-", c]) for c in "abh"]
    absent = ["".join(["-", c]) for c in "xy"]
    raising = EqRaises()
    empty = []

    def work():
        assert AH.add(names, present) is present
        AH.add(names, list(absent))
        AH.add(names, [])
        for patterns, flags, exc in [
            (empty, absent, IndexError),
            ([names[0], raising], absent, Boom),
            (names, [raising], Boom),
        ]:
            try:
                AH.add(patterns, flags)
            except exc:
                pass
            else:
                raise AssertionError("no failure")

    watched = [names, present, absent, raising, empty, *names, *present, *absent]
    assert_refcounts_steady(watched, work)
    assert len(present) == 3 and len(absent) == 2
