"""Cases where a shortcut's guard must fail and the general route run.

The module answers some steps without running any caller code: an attribute
of an exact module read from its dictionary while the dictionary is
unchanged, and equality of plain strs compared by characters.  Each test
here builds the case where that would be wrong and checks that the caller's
code runs exactly as often as the general route makes it run.
"""

import ctypes
import re
import sys
import types
import warnings

import pytest

from tests.conftest import module_entries


@pytest.fixture
def fake_re(mod, monkeypatch):
    """A module object of its own bound as the module's global `re`."""
    fake = types.ModuleType("fake_re")
    monkeypatch.setattr(mod, "re", fake)
    return fake


def regex_calls(AH, op, patterns, flags):
    if op == "delete":
        return AH.delete(patterns, flags, True)
    rules = [{"pattern": p, "replacement": ["R"], "regex": True} for p in patterns]
    return AH.replace(rules, flags)


OPS = ["delete", "replace"]
LINE = {"delete": 16, "replace": 51}


@pytest.mark.parametrize("op", OPS)
def test_rebinding_fullmatch_within_a_call_takes_effect(AH, fake_re, op):
    seen = []

    def second(pattern, flag):
        seen.append(("second", pattern, flag))
        return None

    def first(pattern, flag):
        seen.append(("first", pattern, flag))
        fake_re.fullmatch = second
        return None

    fake_re.fullmatch = first
    regex_calls(AH, op, ["a", "b"], ["x", "y"])
    assert seen == [
        ("first", "a", "x"),
        ("second", "b", "x"),
        ("second", "a", "y"),
        ("second", "b", "y"),
    ]


@pytest.mark.parametrize("op", OPS)
def test_fullmatch_removed_between_calls_fails(AH, fake_re, op):
    fake_re.fullmatch = lambda p, f: None
    regex_calls(AH, op, ["a"], ["x"])
    del fake_re.fullmatch
    with pytest.raises(AttributeError) as info:
        regex_calls(AH, op, ["a"], ["x"])
    assert [line for _, line, _, _ in module_entries(info.value)] == [LINE[op]]


@pytest.mark.parametrize("op", OPS)
def test_module_getattr_hook_runs_at_every_step(AH, fake_re, op):
    asked = []

    def hook(name):
        asked.append(name)
        return lambda p, f: None

    fake_re.__getattr__ = hook
    regex_calls(AH, op, ["a", "b"], ["x", "y"])
    regex_calls(AH, op, ["a"], ["x"])
    assert asked == ["fullmatch"] * 5


@pytest.mark.parametrize("op", OPS)
def test_data_descriptor_of_a_module_subclass_wins(AH, fake_re, op):
    reads = []

    class Module(types.ModuleType):
        @property
        def fullmatch(self):
            reads.append(1)
            return lambda p, f: None

    # Read from the dictionary once while the module is exact, then shadowed
    # by the property of the class the module is given: the dictionary is
    # unchanged, but its entry is no longer the attribute.
    fake_re.fullmatch = lambda p, f: pytest.fail("dictionary entry used")
    with pytest.raises(pytest.fail.Exception):
        regex_calls(AH, op, ["a"], ["x"])
    fake_re.__class__ = Module
    regex_calls(AH, op, ["a", "b"], ["x"])
    assert len(reads) == 2


class CollidingKey:
    """A key that hashes like "fullmatch" and counts its comparisons."""

    def __init__(self):
        self.compared = 0

    def __hash__(self):
        return hash("fullmatch")

    def __eq__(self, other):
        self.compared += 1
        return False


@pytest.mark.parametrize("op", OPS)
def test_lookup_that_runs_caller_code_is_never_skipped(AH, fake_re, op):
    # Inserted before "fullmatch", the key sits first on its probe path, so
    # every lookup of "fullmatch" in the dictionary compares it.
    key = CollidingKey()
    del fake_re.__dict__["__doc__"]
    fake_re.__dict__[key] = None
    fake_re.fullmatch = lambda p, f: None
    key.compared = 0
    getattr(fake_re, "fullmatch")
    per_lookup = key.compared
    assert per_lookup > 0
    key.compared = 0
    regex_calls(AH, op, ["a", "b"], ["x", "y"])
    regex_calls(AH, op, ["a"], ["x"])
    assert key.compared == 5 * per_lookup


@pytest.mark.parametrize("op", OPS)
def test_real_re_unchanged_by_caching(AH, mod, op):
    assert mod.re is re
    flags = ["-O2", "-O", "x-O2"]
    assert regex_calls(AH, op, ["-O."], flags) == (
        ["-O", "x-O2"] if op == "delete" else ["R", "-O", "x-O2"]
    )


class CountingStr(str):
    """A str subclass: equality with it runs caller code, so a comparison of
    characters must not stand in for it."""

    compared = 0

    def __eq__(self, other):
        CountingStr.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "patterns, flags, compared, result_is_flags",
    [
        # plain name against a subclass element: the element's __eq__ runs
        (["-g"], ["-O2", CountingStr("-g")], 1, True),
        # subclass name against plain elements: reflected __eq__ for each
        ([CountingStr("-g")], ["-O2", "-g"], 2, True),
        # a miss compares every element for every name
        ([CountingStr("-x"), "-y"], [CountingStr("-a"), "-b"], 3, True),
    ],
)
def test_add_membership_with_str_subclasses(AH, patterns, flags, compared, result_is_flags):
    CountingStr.compared = 0
    flags = list(flags)
    before = list(flags)
    result = AH.add(patterns, flags)
    assert (result is flags) is result_is_flags
    assert CountingStr.compared == compared
    assert flags[: len(before)] == before


def not_ready_str(text):
    """A str in the legacy form of 3.11, whose characters are not yet in
    their compact storage: no comparison of that storage may stand in for
    its equality."""
    new = ctypes.pythonapi.PyUnicode_FromUnicode
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    buffer = ctypes.pythonapi.PyUnicode_AsUnicode
    buffer.restype = ctypes.c_void_p
    buffer.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        s = new(None, len(text))
    ctypes.memmove(buffer(s), ctypes.create_unicode_buffer(text), len(text) * ctypes.sizeof(ctypes.c_wchar))
    return s


NOT_READY_CALLS = {
    "delete, flag": lambda AH, s: AH.delete(["-a"], [s("-a"), "-b"], False) == ["-b"],
    "delete, pattern": lambda AH, s: AH.delete([s("-a")], ["-a", "-b"], False) == ["-b"],
    "add, name": lambda AH, s: AH.add([s("-a")], ["-a"]) == ["-a"],
    "add, flag": lambda AH, s: AH.add(["-a"], [s("-a")]) == ["-a"],
    "replace, flag": lambda AH, s: AH.replace([{"pattern": "-a", "replacement": ["A"]}], [s("-a")]) == ["A"],
    "replace, pattern": lambda AH, s: AH.replace([{"pattern": s("-a"), "replacement": ["A"]}], ["-a"]) == ["A"],
}


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="strs are always ready from 3.12 on")
@pytest.mark.parametrize("call", NOT_READY_CALLS.values(), ids=NOT_READY_CALLS.keys())
def test_str_not_yet_ready_is_compared_by_the_host(AH, call):
    assert call(AH, not_ready_str)


# --- rule values kept while a rule dict is unchanged ---------------------------


@pytest.fixture
def calling_re(mod, monkeypatch):
    """A global `re` whose fullmatch runs `on_call` and never matches."""
    fake = types.SimpleNamespace(on_call=lambda pattern, flag: None)

    def fullmatch(pattern, flag):
        fake.on_call(pattern, flag)
        return None

    fake.fullmatch = fullmatch
    monkeypatch.setattr(mod, "re", fake)
    return fake


def test_rule_changed_between_flags_is_read_again(AH, calling_re):
    seen = []
    regex_rule = {"pattern": "r", "replacement": ["R"], "regex": True}
    equality_rule = {"pattern": "-a", "replacement": ["A"]}

    def on_call(pattern, flag):
        seen.append(pattern)
        if flag == "-x":
            equality_rule["pattern"] = "-b"
            regex_rule["pattern"] = "r2"

    calling_re.on_call = on_call
    result = AH.replace([regex_rule, equality_rule], ["-x", "-a", "-b"])
    assert seen == ["r", "r2", "r2"]
    assert result == ["-x", "-a", "A"]


def test_replacement_list_changed_in_place_is_read_again(AH, calling_re):
    # The list changes, the dict holding it does not.
    replacements = ["R1"]
    rule = {"pattern": "-a", "replacement": replacements}

    def on_call(pattern, flag):
        replacements[0] = "R2"
        if flag == "-c":
            replacements.clear()

    calling_re.on_call = on_call
    probe = {"pattern": "p", "replacement": ["P"], "regex": True}
    assert AH.replace([rule, probe], ["-a", "-b", "-a"]) == ["R1", "-b", "R2"]
    with pytest.raises(IndexError) as info:
        AH.replace([rule, probe], ["-c", "-a"])
    assert [line for _, line, _, _ in module_entries(info.value)] == [47]


def test_rule_with_other_keys_gives_only_its_own_three(AH):
    # The other keys come before and after the three, one of them true and
    # named like "regex": none of them counts.
    rule = {"regexp": True, "pattern": "a.", "note": "x", "replacement": ["A"], "z": 1}
    assert AH.replace([rule], ["ab", "a.", "ab", "a."]) == ["ab", "A", "ab", "A"]
    rule["regex"] = True
    assert AH.replace([rule], ["ab", "a.", "b"]) == ["A", "A", "b"]


def test_rule_value_with_colliding_key_is_looked_up_every_visit(AH):
    # A key hashing like "pattern": every lookup of "pattern" compares it.
    class Colliding(str):
        compared = 0

        def __hash__(self):
            return hash("pattern")

        def __eq__(self, other):
            Colliding.compared += 1
            return False

    rule = {Colliding("x"): 0, "pattern": "-z", "replacement": ["Z"]}
    # How often one lookup compares the key depends on where the hash seed
    # puts it on the probe path.
    Colliding.compared = 0
    rule["pattern"]
    per_lookup = Colliding.compared
    assert per_lookup > 0
    Colliding.compared = 0
    AH.replace([rule], ["-a", "-b", "-c"])
    assert Colliding.compared == 3 * per_lookup
