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

import scheme.actionhandler as actionhandler_module
from tests.conftest import module_entries
from tests.model import ActionHandlerTwin

AH_CLASS = actionhandler_module.ActionHandler
TWIN = ActionHandlerTwin(actionhandler_module.__dict__)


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


# --- large inputs and inputs that change kind part-way, against the twin -------
#
# The walks over many patterns or rules answer through scratch tables (a set
# of literal patterns, the values of rule dicts, an index of equality rules)
# that grow with the input and are rebuilt when the caller's code changes it.
# Each case makes its arguments afresh for the module and for the twin, and
# both must give equal results and make the same calls into the caller's
# objects, in the same order.

CALLS = []


class Logged(str):
    """A str whose comparisons are logged; the first one (or the first with a
    str equal to `at`) runs `action`."""

    def __new__(cls, text, action=None, at=None):
        self = super().__new__(cls, text)
        self.action = action
        self.at = at
        return self

    def __eq__(self, other):
        CALLS.append(("eq", str(self), other if type(other) is str else type(other).__name__))
        if self.action is not None and (self.at is None or str.__eq__(self.at, other)):
            action, self.action = self.action, None
            action()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Dying(str):
    """A str that logs when it is let go."""

    def __del__(self):
        CALLS.append(("del", str(self)))


class Falsy:
    """A false `regex` value that logs when it is let go."""

    def __bool__(self):
        return False

    def __del__(self):
        CALLS.append(("del", "falsy"))


class LoggedRule(dict):
    def __getitem__(self, key):
        CALLS.append(("getitem", key))
        return dict.__getitem__(self, key)


def texts(prefix, n):
    # Made at run time, so that each is held by its list alone.
    return ["".join([prefix, str(i)]) for i in range(n)]


def eq_rules(n, prefix="-e"):
    return [{"pattern": p, "replacement": ["".join(["=", p])]} for p in texts(prefix, n)]


def rx_rule(pattern, regex=True):
    return {"pattern": pattern, "replacement": ["".join(["<", pattern, ">"])], "regex": regex}


REGEXES = texts("-r[0-9]", 20) + ["-O.", "-W[a-z]+", "-f(no-)?pic"]


def mixed_rules(n):
    """`n` rules: equality rules with a regular-expression rule every fifth,
    and a few equality patterns twice (the first rule for each matches)."""
    rules = []
    for i in range(n):
        if i % 5 == 2:
            rules.append(rx_rule(REGEXES[i // 5 % len(REGEXES)]))
        else:
            rules.append(eq_rules(1, "-e%d-" % (i % 40))[0])
    return rules


MIXED_FLAGS = ["-e0-0", "-r00", "-O2", "-e39-0", "-x", "-r17", "-Wall", "-e7-0", "-fpic", "-e0-0"]


def growing(lst, items):
    return lambda: lst.extend(items)


def delete_growing_patterns():
    patterns = texts("-p", 10)
    flags = ["-p3", "-q", Logged("-s", growing(patterns, texts("-g", 30))), "-g25", "-q",
             Logged("-t", growing(patterns, texts("-h", 100))), "-h99", "-p0", "-z"]
    return patterns, flags, False


def replace_growing_rules(first, more):
    def make():
        rules = mixed_rules(first)
        flags = list(MIXED_FLAGS)
        flags.insert(3, Logged("-s", growing(rules, mixed_rules(more))))
        flags.insert(7, Logged("-t", growing(rules, mixed_rules(more))))
        return rules, flags
    return make


def replace_dropping(key, make_value):
    """Rules whose last one, while a logged flag is compared with it, has the
    value under `key` replaced: the walk's local still holds the old one,
    which only it holds, when the next flag starts."""
    def make():
        rules = eq_rules(20)
        last = rules[-1]
        last["pattern"] = Dying("".join(["-e", "19"])) if key == "pattern" else last["pattern"]
        last["regex"] = Falsy() if key == "regex" else False
        last["replacement"] = [Dying("=19")] if key == "replacement" else last["replacement"]

        def drop():
            last[key] = make_value()

        return rules, ["-e1", Logged("-x", drop, at="-e19"), "-e2", "-x", "-e19"]
    return make


def replace_rule_dropped():
    """As `replace_dropping`, with the last rule itself replaced."""
    rules = eq_rules(20)

    def drop():
        rules[-1] = {"pattern": "-new", "replacement": ["N"]}

    rules[-1]["replacement"] = [Dying("=19")]
    return rules, ["-e1", Logged("-x", drop, at="-e19"), "-e2", "-x"]


def replace_replacement_emptied():
    """A flag's comparison with the last rule empties, in place, the
    replacement list of a rule before it: no dict changes, and the next
    flag's walk must stop at that rule."""
    rules = eq_rules(10)
    return rules, ["-x", Logged("-y", rules[3]["replacement"].clear, at="-e9"), "-z"]


class AttributeRule:
    """An object whose attribute dict serves as a rule.  From 3.13 on that
    dict shares the object's own values, and `obj.attr = value` changes
    them without going through the dict (3.13.0 tells nobody)."""

    def __init__(self, pattern, replacement):
        self.pattern = pattern
        self.replacement = replacement


def replace_attribute_dicts(n):
    """`n` rules that are objects' attribute dicts; a flag's comparison
    changes the first rule through its object, between two flags that
    match it before and after."""
    def make():
        objects = [AttributeRule(p, ["".join(["=", p])]) for p in texts("-e", n)]
        rules = [vars(obj) for obj in objects]

        def change():
            objects[0].pattern = "".join(["-chan", "ged"])
            objects[0].replacement = ["".join(["C", "!"])]

        return rules, ["-e0", "-e1", Logged("-x", change), "-e0", "-changed", "-e1"]
    return make


def with_rule(rules, at, rule):
    rules = list(rules)
    rules.insert(at, rule)
    return rules


AGAINST_TWIN = {
    # delete, literal: a set of the patterns from four on, past its first
    # size, with patterns that share their place in it and patterns twice
    "delete, 60 literal patterns": lambda: (
        texts("-p", 50) + texts("-p", 10), ["-p0", "-q", "-p49", "-p7", "-x", "-p10"] * 2, False),
    "delete, patterns grown by a flag's comparison": delete_growing_patterns,
    "delete, a str subclass flag among plain ones": lambda: (
        texts("-p", 8), ["-p1", "-q", Logged("-p2"), "-p3", Logged("-z"), "-p7", "-y"], False),
    "delete, a str subclass pattern among plain ones": lambda: (
        texts("-p", 6) + [Logged("-q")] + texts("-s", 6), ["-p1", "-q", "-s5", "-z"], None),
    # delete, regular expressions: more than the first few positions
    "delete, 23 regular expressions": lambda: (
        list(REGEXES), ["-r05", "-O2", "-x", "-fno-pic", "-r19", "-Wall", "-y"], True),
    "delete, a str subclass flag among regular expressions": lambda: (
        list(REGEXES), ["-r05", Logged("-O2"), "-x", "-r19"], True),
    # replace: rule tables past their first size, the index from 16 rules
    "replace, 120 mixed rules": lambda: (mixed_rules(120), list(MIXED_FLAGS)),
    "replace, 40 equality rules": lambda: (eq_rules(40), ["-e0", "-e39", "-x", "-e17", "-e0"]),
    "replace, rules grown from 20 by 30": replace_growing_rules(20, 30),
    "replace, rules grown from 40 by 80": replace_growing_rules(40, 80),
    "replace, rules grown from 10 by 20": replace_growing_rules(10, 20),
    # replace: rules that the index cannot take, among many
    "replace, a dict subclass rule in the middle": lambda: (
        with_rule(mixed_rules(40), 20, LoggedRule(pattern="-m", replacement=["M"])),
        list(MIXED_FLAGS) + ["-m"]),
    "replace, a rule with a key that is no str": lambda: (
        with_rule(mixed_rules(40), 20, {"pattern": "-k", "replacement": ["K"], 0: None}),
        list(MIXED_FLAGS) + ["-k"]),
    "replace, a rule whose regex is a true str": lambda: (
        with_rule(eq_rules(30), 15, rx_rule("-t.", "yes")), ["-e1", "-tt", "-e29", "-t."]),
    "replace, a rule whose regex is 1": lambda: (
        with_rule(eq_rules(30), 15, rx_rule("-t.", 1)), ["-e1", "-tt", "-e29", "-t."]),
    "replace, an equality pattern of a str subclass": lambda: (
        with_rule(eq_rules(30), 15, {"pattern": Logged("-l"), "replacement": ["L"]}),
        ["-e1", "-l", "-e29", "-x"]),
    "replace, a rule without a usable replacement": lambda: (
        with_rule(eq_rules(30), 15, {"pattern": "-s", "replacement": "S"}),
        ["-e1", "-s", "-e29", "-x"]),
    "replace, a str subclass flag among plain ones": lambda: (
        mixed_rules(40), ["-e0-0", Logged("-e1-0"), "-r00", Logged("-r05"), "-x", "-e3-0"]),
    # replace: rules that change without their dict telling (3.13.0), in the
    # table of rule values and in the index of equality rules
    "replace, attribute dicts changed through their objects": replace_attribute_dicts(3),
    "replace, 12 attribute dicts changed through their objects": replace_attribute_dicts(12),
    # replace: the walk's locals hold what a flag's comparison dropped
    "replace, the rule dropped": replace_rule_dropped,
    "replace, a replacement emptied in place": replace_replacement_emptied,
    "replace, the pattern dropped": replace_dropping("pattern", lambda: "-new"),
    "replace, the replacement dropped": replace_dropping("replacement", lambda: ["=new"]),
    "replace, the regex dropped": replace_dropping("regex", lambda: False),
}



def described(value):
    return [(type(x).__name__, str(x)) for x in value]


def run_both(op, make):
    seen = []
    for impl in (AH_CLASS, TWIN):
        args = make()
        if op == "delete":
            for p in args[0]:
                if type(p) is str:
                    re.compile(p)
        else:
            for r in args[0]:
                if type(r) is dict and r.get("regex") is True:
                    re.compile(r["pattern"])
        CALLS.clear()
        try:
            outcome = ("returned", described(getattr(impl, op)(*args)))
        except Exception as exc:
            outcome = ("raised", type(exc).__name__, str(exc))
        calls = list(CALLS)
        del args
        seen.append((outcome, calls))
    return seen


@pytest.mark.parametrize("name", AGAINST_TWIN)
def test_large_and_changing_inputs_against_the_twin(name):
    op = name.split(",")[0]
    mine, twins = run_both(op, AGAINST_TWIN[name])
    assert mine == twins


# --- no dict watcher to be had ---------------------------------------------------------
#
# From 3.12 on, changes to dicts are noticed through a dict watcher, whose
# ids are few and first come, first served.  With none left when the module
# is imported, nothing read from a dict may be used again: every lookup of
# `re` and every rule is read afresh.

WITHOUT_A_WATCHER = r"""
import ctypes, importlib.util, re, sys

# Every free id taken before the module is imported.
Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_void_p)
add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes = [Callback]
add_watcher.restype = ctypes.c_int
never_called = Callback(lambda *args: 0)
taken = []
try:
    while len(taken) < 16:
        taken.append(add_watcher(never_called))
except RuntimeError:  # "no more dict watcher IDs available"
    pass
assert 0 < len(taken) < 16, taken

import scheme.actionhandler as mod
spec = importlib.util.spec_from_file_location("model", sys.argv[1])
model = importlib.util.module_from_spec(spec)
spec.loader.exec_module(model)
AH, TWIN = mod.ActionHandler, model.ActionHandlerTwin(mod.__dict__)


class Changes(str):
    # A flag whose comparison changes the first rule, between two flags.
    def __eq__(self, other):
        RULES[0]["pattern"] = "-changed"
        return str.__eq__(self, other)
    __hash__ = str.__hash__


def run(impl):
    global RULES
    RULES = [{"pattern": "-e%d" % i, "replacement": ["=%d" % i]} for i in range(12)]
    RULES.append({"pattern": "-O.", "replacement": ["O"], "regex": True})
    flags = ["-e0", "-e1", Changes("-x"), "-e0", "-changed", "-O2", "-e11"]
    out = [impl.replace(RULES, flags), impl.delete(["-O.", "-g"], ["-O2", "-g", "-x"], True)]

    # The global `re` rebound between two calls, and back.
    class Recording:
        seen = []

        @staticmethod
        def fullmatch(pattern, flag):
            Recording.seen.append((pattern, flag))
            return None

    mod.re = Recording
    out.append(impl.delete(["-O."], ["-O2"], True))
    mod.re = re
    out.append(impl.delete(["-O."], ["-O2"], True))
    return out + [Recording.seen]


for _ in range(3):
    assert run(AH) == run(TWIN), (run(AH), run(TWIN))
print("ok")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers are 3.12+")
def test_without_a_watcher_id_nothing_read_from_a_dict_is_used_again():
    import pathlib

    from tests.conftest import run_python

    model = pathlib.Path(__file__).resolve().parent / "model.py"
    assert run_python(WITHOUT_A_WATCHER, str(model)).stdout.splitlines()[-1] == "ok"


def rule_calls(impl, change, calls=40):
    """The results (or exceptions) of `calls` replace calls, with the rules
    changed between calls as `change` says."""
    out = []
    rule = {"pattern": "-a", "replacement": ["A"]}
    for i in range(calls):
        try:
            out.append(impl.replace([rule, {"pattern": "-c", "replacement": ["C"]}],
                                    ["-a", "-b", "-c"]))
        except KeyError as e:
            out.append(("KeyError", e.args))
        if change == "pattern":
            rule["pattern"] = ["-b", "-c", "-a"][i % 3]
        elif change == "replacement":
            rule["replacement"] = ("R%d" % i,)
        elif change == "regex":
            rule["regex"] = i % 2 == 0
            rule["pattern"] = "-[ab]"
        elif change == "key":
            if "pattern" in rule:
                del rule["pattern"]
            else:
                rule["pattern"] = "-b"
        elif change == "fresh":
            # New dicts, often at the address of the one just freed.
            rule = {"pattern": "-" + "abc"[i % 3], "replacement": [str(i)]}
    return out


@pytest.mark.parametrize("change", ["pattern", "replacement", "regex", "key", "fresh"])
def test_rules_read_in_an_earlier_call_are_read_again_once_changed(AH, change):
    assert rule_calls(AH, change) == rule_calls(TWIN, change)


def unwatch(d):
    """Unwatches `d` for every dict watcher id, as other code can."""
    unwatch_dict = ctypes.pythonapi.PyDict_Unwatch
    unwatch_dict.argtypes = [ctypes.c_int, ctypes.py_object]
    for watcher in range(8):
        try:
            unwatch_dict(watcher, d)
        except ValueError:
            pass


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers are 3.12+")
def test_dict_unwatched_by_other_code_is_read_again(AH, mod, monkeypatch):
    # A rule read in one call, then unwatched and changed: its old values
    # are dropped, so a reading kept from before would be stale.
    rule = {"pattern": "-" + "old".upper(), "replacement": ["-" + "R".lower()]}
    assert AH.replace([rule], ["-OLD", "-new"]) == ["-r", "-new"]
    unwatch(rule)
    rule["pattern"] = "-new"
    rule["replacement"] = ["-N"]
    junk = [["-%d" % i] for i in range(10000)]
    assert AH.replace([rule], ["-OLD", "-new"]) == ["-OLD", "-N"]
    del junk
    # The module's namespace, unwatched, then `re` rebound in it.
    assert AH.delete(["c"], ["c"], True) == []
    unwatch(mod.__dict__)
    monkeypatch.setattr(mod, "re", types.SimpleNamespace(fullmatch=lambda p, f: None))
    assert AH.delete(["c"], ["c"], True) == ["c"]


@pytest.mark.parametrize("op", ["delete", "replace"])
def test_results_grow_as_appended_one_by_one(AH, op):
    # The result list is built flag by flag: at every length, it holds as
    # much room as a list that the interpreter's own append has grown.
    for n in range(0, 70):
        flags = ["-f%d" % i for i in range(n)]
        if op == "delete":
            got = AH.delete(["-x"], flags, False)
        else:
            got = AH.replace([{"pattern": "-f1", "replacement": ["-g"]}] * 9, flags)
        grown = []
        for flag in got:
            grown.append(flag)
        assert got == grown
        assert sys.getsizeof(got) == sys.getsizeof(grown), n


@pytest.mark.parametrize("op", ["delete", "replace"])
def test_kept_sieve_meets_a_pattern_compiled_with_other_flags(AH, op):
    # A list is sifted in two calls, so that its table is kept; then re's
    # cache holds one of its texts compiled with other flags, as a caller
    # can put it there.  That pattern answers as it was compiled.
    cache = re._cache2 if hasattr(re, "_cache2") else re._cache
    patterns = ["b", "a"]
    flags = ["x%d" % i for i in range(12)] + ["A", "q"]
    try:
        re.purge()
        for p in patterns:
            re.compile(p)
        for _ in range(2):
            regex_calls(AH, op, patterns, list(flags))
        cache[(str, "a", 0)] = re.compile("a", re.IGNORECASE)
        got = regex_calls(AH, op, patterns, list(flags))
        want = regex_calls(TWIN, op, patterns, list(flags))
    finally:
        re.purge()
    assert got == want
    assert "A" not in got
