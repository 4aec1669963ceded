"""Callers whose objects fight back: equality, truth tests, item access and
`get` that grow, shrink or empty the lists being walked, drop the last
reference to the element in use, raise, or rebind or delete the module's
`re`.

Each case must not crash, must give its documented outcome, must agree with
the plain-Python twin (tests/model.py) in outcome, final list contents and
the sequence of calls into the caller's objects, and must leak nothing: the
reference counts of the objects it passes are the same after many rounds,
and every object that a case lets go of mid-call is gone once the call and
its result are.
"""

import builtins
import contextlib
import gc
import re
import sys
import weakref

import pytest

import scheme.actionhandler as actionhandler
from tests.conftest import module_entries
from tests.model import ActionHandlerTwin

NS = actionhandler.__dict__
TWIN = ActionHandlerTwin(NS)
ROUNDS = 40
_MISSING = object()


# --- objects of the caller's making ---------------------------------------------


class World:
    """What the objects of one case reach: the log of calls made into them,
    the lists of the current call, and weak references to the objects that
    the case lets go of mid-call."""

    def __init__(self):
        self.log = []
        self.doomed = []
        self.made = []
        self.flags = self.patterns = self.rules = None

    def register(self, obj):
        # Objects made before the first call live across rounds.
        if self.made is not None:
            self.made.append(obj)

    def doom(self, obj, name=None):
        """`obj` loses its last reference outside the call during the call."""
        self.doomed.append((name or describe(obj), weakref.ref(obj)))
        return obj

    def doomed_ref(self, name):
        return [ref for known, ref in self.doomed if known == name][-1]

    def check_alive(self, name):
        obj = self.doomed_ref(name)()
        self.log.append(("alive", name, obj is not None and describe(obj) == name))

    def forget_lists(self):
        self.flags = self.patterns = self.rules = None


class Obj:
    """A caller object known by its name: equal to that string and to Objs
    of that name.  `on_eq` runs first and may answer instead."""

    def __init__(self, w, name, on_eq=None):
        self.w, self.name, self.on_eq = w, name, on_eq
        w.register(self)

    def __eq__(self, other):
        self.w.log.append(("eq", self.name, describe(other)))
        if self.on_eq is not None:
            answer = self.on_eq(other)
            if answer is not None:
                return answer
        return describe(other) == self.name

    __hash__ = object.__hash__


class Mortal(Obj):
    """An Obj whose finaliser logs and runs `on_del`: caller code that runs
    wherever the call lets go of its last reference."""

    def __init__(self, w, name, on_eq=None, on_del=None):
        super().__init__(w, name, on_eq)
        self.on_del = on_del

    def __del__(self):
        self.w.log.append(("del", self.name))
        if self.on_del is not None:
            self.on_del()


class Truth:
    """A truth value whose `answer(n)` decides the n-th question (from 0)."""

    def __init__(self, w, name, answer):
        self.w, self.name, self.answer, self.asked = w, name, answer, 0
        w.register(self)

    def __bool__(self):
        self.w.log.append(("bool", self.name))
        self.asked += 1
        return self.answer(self.asked - 1)


class Rule:
    """A rule that is no dict.  `on_getitem(key)` and `on_get()` run first
    and may answer instead of the data."""

    def __init__(self, w, name, data, on_getitem=None, on_get=None):
        self.w, self.name, self.data = w, name, data
        self.on_getitem, self.on_get = on_getitem, on_get
        w.register(self)

    def __getitem__(self, key):
        self.w.log.append(("getitem", self.name, key))
        if self.on_getitem is not None:
            answer = self.on_getitem(key)
            if answer is not None:
                return answer
        return self.data[key]

    def get(self, key, default):
        self.w.log.append(("get", self.name, key, default))
        if self.on_get is not None:
            answer = self.on_get()
            if answer is not None:
                return answer
        return self.data.get(key, default)


class FakeRe:
    """Stands in for the module `re`: `fullmatch` logs and asks `answer`."""

    def __init__(self, w, name, answer):
        self.w, self.name, self.answer = w, name, answer
        w.register(self)

    def fullmatch(self, pattern, flag):
        self.w.log.append(("fullmatch", self.name, describe(pattern), describe(flag)))
        return self.answer(pattern, flag)


class Collider:
    """A dict key with the hash of "pattern"; `on_eq(other)` answers for it."""

    def __init__(self, w, on_eq):
        self.w, self.on_eq = w, on_eq

    def __hash__(self):
        return hash("pattern")

    def __eq__(self, other):
        self.w.log.append(("eq", "collider", describe(other)))
        return self.on_eq(other)


def describe(x):
    if isinstance(x, (Obj, Truth, Rule, FakeRe)):
        return x.name
    if type(x) is list:
        return [describe(item) for item in x]
    if type(x) is tuple:
        return tuple(describe(item) for item in x)
    if type(x) is dict:
        return {describe(k): describe(v) for k, v in x.items()}
    if isinstance(x, Collider):
        return "collider"
    return x


def raising(exc_type, text):
    def hook(*args):
        raise exc_type(text)

    return hook


# --- the cases -----------------------------------------------------------------------
#
# A case takes a World, makes the objects that live across rounds, and returns
# a function that makes one round's call: (operation, arguments).  Lists are
# made afresh in every round, since callbacks change them.


def delete_regex_truth_appends_flags(w):
    def answer(n):
        if n < 2:
            w.flags.append(f"-n{n}")
        return False

    regex = Truth(w, "regex", answer)

    def call():
        regex.asked = 0
        w.flags = ["-a"]
        return "delete", (["-z"], w.flags, regex)

    return call


def delete_regex_truth_empties_flags(w):
    regex = Truth(w, "regex", lambda n: w.flags.clear() or False)

    def call():
        w.flags = ["-a", "-b", "-c"]
        return "delete", (["-z"], w.flags, regex)

    return call


def delete_regex_truth_empties_patterns(w):
    regex = Truth(w, "regex", lambda n: w.patterns.clear() or True)

    def call():
        w.patterns = ["-a", "-b"]
        w.flags = ["-b", "-c"]
        return "delete", (w.patterns, w.flags, regex)

    return call


def delete_equality_shrinks_flags(w):
    # The flag in use is popped from `flags`: the call still holds it.
    pattern = Obj(w, "p", on_eq=lambda other: w.flags.pop() and False)

    def call():
        w.flags = [w.doom(Obj(w, name)) for name in ("a", "b", "c")]
        return "delete", ([pattern], w.flags, False)

    return call


def delete_equality_drops_flag_in_use(w):
    def drop(other):
        if w.flags:
            del w.flags[0]
        return False

    first = Obj(w, "p1", on_eq=drop)
    second = Obj(w, "p2", on_eq=lambda other: w.check_alive("e") or False)

    def call():
        w.flags = [w.doom(Obj(w, "e"))]
        return "delete", ([first, second], w.flags, None)

    return call


def delete_freed_flag_adds_to_patterns(w):
    # The flag in use matches, so only the call holds it once `flags` lets
    # go of it; freeing it, when the walk moves on, adds a pattern that is
    # no str to a list of strs.
    def replace_self(other):
        w.flags[0] = "-q"
        return True

    def grow():
        w.patterns.append(Obj(w, "-a"))

    def call():
        w.patterns = ["-z"]
        w.flags = [Mortal(w, "m", on_eq=replace_self, on_del=grow), "-a", "-b"]
        return "delete", (w.patterns, w.flags, False)

    return call


def delete_equality_raises(w):
    pattern = Obj(w, "p", on_eq=raising(LookupError, "no equality"))

    def call():
        return "delete", ([pattern], ["-a"], False)

    return call


def delete_regex_truth_rebinds_re(w):
    fake = FakeRe(w, "fake", lambda pattern, flag: pattern == flag)

    def answer(n):
        if n == 1:
            NS["re"] = fake
        return True

    regex = Truth(w, "regex", answer)

    def call():
        regex.asked = 0
        return "delete", (["-a", "-b"], ["-b", "-c"], regex)

    return call


def delete_regex_truth_deletes_re(w):
    def answer(n):
        if n == 1:
            del NS["re"]
        return True

    regex = Truth(w, "regex", answer)

    def call():
        regex.asked = 0
        return "delete", (["-a", "-b"], ["-b"], regex)

    return call


class DroppingRe:
    """An `re` that unbinds itself, its last reference, when asked for
    `fullmatch`; the callable it hands out reports whether it still lives."""

    def __init__(self, w):
        self.w = w

    def __getattr__(self, name):
        w = self.w
        w.log.append(("getattr", name))
        del NS["re"]

        def fullmatch(pattern, flag):
            alive = w.doomed_ref("dropping re")() is not None
            w.log.append(("fullmatch, re alive", alive))
            return re.fullmatch(pattern, flag)

        return fullmatch

    def __repr__(self):
        return "dropping re"


def delete_re_drops_itself(w):
    def call():
        NS["re"] = w.doom(DroppingRe(w), "dropping re")
        return "delete", (["-a"], ["-a", "-b"], True)

    return call


def delete_re_without_fullmatch(w):
    def call():
        NS["re"] = object()
        return "delete", (["-a"], ["-a"], True)

    return call


def delete_regex_truth_raises(w):
    regex = Truth(w, "regex", raising(ValueError, "no truth"))
    return lambda: ("delete", (["-a"], ["-a"], regex))


def delete_regex_truth_not_bool(w):
    regex = Truth(w, "regex", lambda n: 1)
    return lambda: ("delete", (["-a"], ["-a"], regex))


def delete_match_truth_empties_flags(w):
    def fullmatch(pattern, flag):
        return w.doom(Truth(w, f"match {flag}", lambda n: w.flags.clear() or False))

    fake = FakeRe(w, "fake", fullmatch)

    def call():
        NS["re"] = fake
        w.flags = ["-a", "-b"]
        return "delete", (["-a"], w.flags, True)

    return call


def delete_fullmatch_raises(w):
    fake = FakeRe(w, "fake", raising(LookupError, "no match today"))

    def call():
        NS["re"] = fake
        return "delete", (["-a"], ["-a"], 1)

    return call


def add_equality_appends_patterns(w):
    def grow(other):
        if len(w.patterns) < 3:
            w.patterns.append(f"-p{len(w.patterns)}")
        return False

    flag = Obj(w, "f", on_eq=grow)

    def call():
        w.patterns = ["-x"]
        w.flags = [flag]
        return "add", (w.patterns, w.flags)

    return call


def add_equality_appends_flags(w):
    # The flag appended is compared too, as a str: the search reads the
    # length again after each comparison.
    def grow(other):
        w.flags.append(f"-n{len(w.flags)}")
        return False

    flag = Obj(w, "f", on_eq=grow)

    def call():
        w.flags = [flag]
        return "add", (["-x"], w.flags)

    return call


def add_equality_empties_patterns(w):
    flag = Obj(w, "f", on_eq=lambda other: w.patterns.clear() or False)

    def call():
        w.patterns = ["-x", "-y"]
        w.flags = [flag]
        return "add", (w.patterns, w.flags)

    return call


def add_equality_empties_flags(w):
    flag = Obj(w, "c", on_eq=lambda other: w.flags.clear() or False)

    def call():
        w.flags = [flag, "-z"]
        return "add", (["-x", "-y"], w.flags)

    return call


def add_equality_drops_name_in_use(w):
    def replace_patterns(other):
        w.patterns[:] = ["-new"]
        return False

    dropper = Obj(w, "d", on_eq=replace_patterns)
    checker = Obj(w, "k", on_eq=lambda other: w.check_alive("o") or False)

    def call():
        w.patterns = [w.doom(Obj(w, "o"))]
        w.flags = [dropper, checker]
        return "add", (w.patterns, w.flags)

    return call


def add_equality_raises(w):
    flag = Obj(w, "f", on_eq=raising(LookupError, "no equality"))

    def call():
        w.flags = ["-a", flag]
        return "add", (["-x"], w.flags)

    return call


def replace_get_appends_flags(w):
    def grow():
        if len(w.flags) < 3:
            w.flags.append(f"-n{len(w.flags)}")

    rule = Rule(w, "r", {"pattern": "-z", "replacement": ["-y"]}, on_get=grow)

    def call():
        w.flags = ["-a"]
        return "replace", ([rule], w.flags)

    return call


def replace_get_empties_flags(w):
    rule = Rule(
        w, "r", {"pattern": "-a", "replacement": ["-x"]}, on_get=lambda: w.flags.clear()
    )

    def call():
        w.flags = ["-a", "-b"]
        return "replace", ([rule], w.flags)

    return call


def replace_item_access_empties_rules(w):
    def empty_rules(key):
        if key == "pattern":
            w.rules.clear()

    first = Rule(
        w, "r1", {"pattern": "-z", "replacement": ["-y"]}, on_getitem=empty_rules
    )
    second = Rule(w, "r2", {"pattern": "-a", "replacement": ["-x"]})

    def call():
        w.rules = [first, second]
        return "replace", (w.rules, ["-a", "-b"])

    return call


def replace_rule_drops_itself(w):
    def drop(key):
        if key == "pattern":
            del w.rules[0]
            w.check_alive("r")

    def call():
        rule = Rule(w, "r", {"pattern": "-a", "replacement": ["-x"]}, on_getitem=drop)
        w.rules = [w.doom(rule)]
        del rule
        return "replace", (w.rules, ["-a"])

    return call


def replace_fresh_replacement(container):
    def case(w):
        # The container exists only for the call, which keeps its element.
        def fresh(key):
            if key == "replacement":
                return container([w.doom(Obj(w, "fresh")), "-unused"])

        rule = Rule(w, "r", {"pattern": "-a"}, on_getitem=fresh)
        return lambda: ("replace", ([rule], ["-a", "-b"]))

    return case


def replace_get_truth_empties_rules(w):
    def fresh_truth():
        return w.doom(Truth(w, "regex", lambda n: w.rules.clear() or False))

    first = Rule(w, "r1", {"pattern": "-z", "replacement": ["-y"]}, on_get=fresh_truth)
    second = Rule(w, "r2", {"pattern": "-a", "replacement": ["-x"]})

    def call():
        w.rules = [first, second]
        return "replace", (w.rules, ["-a"])

    return call


def replace_get_rebinds_re(w):
    fake = FakeRe(w, "fake", lambda pattern, flag: None)

    def rebind():
        NS["re"] = fake

    rule = Rule(
        w, "r", {"pattern": "-a.", "replacement": ["-x"], "regex": True}, on_get=rebind
    )
    return lambda: ("replace", ([rule], ["-ab", "-a"]))


def replace_get_deletes_re(w):
    by_equality = Rule(w, "eq", {"pattern": "-a", "replacement": ["-x"]})
    by_regex = Rule(
        w, "rx", {"pattern": ".*", "replacement": ["-y"], "regex": True},
        on_get=lambda: NS.pop("re", None) and None,
    )
    return lambda: ("replace", ([by_equality, by_regex], ["-a", "-b"]))


def replace_freed_pattern_rewrites_rule(w):
    # A pattern that only the call holds; freeing it, when the first rule's
    # pattern replaces it, rewrites that rule, an exact dict read before.
    def rewrite():
        w.rules[0].update({"pattern": "-b", "replacement": ["".join(["-", "z"])]})

    def fresh(key):
        if key == "pattern":
            return Mortal(w, "p", on_del=rewrite)

    mapping = Rule(w, "m", {"replacement": ["-y"]}, on_getitem=fresh)

    def call():
        plain = {"pattern": "-a", "replacement": ["".join(["-", "x"])]}
        w.rules = [plain, mapping]
        return "replace", (w.rules, ["-b", "-b", "-b"])

    return call


def replace_flag_equality_empties_rules(w):
    flag = Obj(w, "f", on_eq=lambda other: w.rules.clear() or False)

    def call():
        w.rules = [
            {"pattern": "-p", "replacement": ["-x"]},
            {"pattern": "f", "replacement": ["-y"]},
        ]
        return "replace", (w.rules, [flag, "-p"])

    return call


def replace_flag_equality_appends_flags(w):
    def grow(other):
        if len(w.flags) < 3:
            w.flags.append("-p")
        return False

    flag = Obj(w, "f", on_eq=grow)

    def call():
        w.flags = [flag]
        return "replace", ([{"pattern": "-p", "replacement": ["-x"]}], w.flags)

    return call


def replace_equality_truth_raises(w):
    truth = Truth(w, "eq truth", raising(ValueError, "no truth"))
    flag = Obj(w, "f", on_eq=lambda other: truth)
    return lambda: ("replace", ([{"pattern": "-p", "replacement": ["-x"]}], [flag]))


def replace_raising_rule(line_of_failure):
    def case(w):
        def replacement_raises(key):
            if key == "replacement":
                raise LookupError("no replacement")

        hooks = {
            "pattern": dict(on_getitem=raising(LookupError, "no items")),
            "replacement": dict(on_getitem=replacement_raises),
            "get": dict(on_get=raising(LookupError, "no get")),
            "regex truth": dict(
                on_get=lambda: Truth(w, "regex", raising(ValueError, "no truth"))
            ),
        }[line_of_failure]
        rule = Rule(w, "r", {"pattern": "-a", "replacement": ["-x"]}, **hooks)
        return lambda: ("replace", ([rule], ["-a"]))

    return case


def replace_fullmatch_raises(w):
    fake = FakeRe(w, "fake", raising(LookupError, "no match today"))

    def call():
        NS["re"] = fake
        rule = {"pattern": "-a", "replacement": ["-x"], "regex": 1}
        return "replace", ([rule], ["-a"])

    return call


def replace_colliding_key(answer):
    """An exact dict whose lookup of "pattern" meets a key of equal hash."""

    def case(w):
        def call():
            rule = {}

            def on_eq(other):
                if answer == "rewrite":
                    rule.clear()
                    rule.update({"pattern": "-a", "replacement": ["-x"]})
                    return False
                if answer == "clear":
                    rule.clear()
                    return False
                raise LookupError("no key equality")

            rule[Collider(w, on_eq)] = "-c"
            rule["replacement"] = ["-y"]
            return "replace", ([rule], ["-a"])

        return call

    return case


def returned(value):
    return ("returned", value)


def raised(exc_type, text, line):
    return ("raised", exc_type, text, (line,))


NO_RE = "name 're' is not defined"


def not_bool_message():
    """What the interpreter says of a Truth whose __bool__ returns 1 (3.15
    words it otherwise than 3.11 to 3.14)."""
    truth = object.__new__(Truth)
    truth.w, truth.name, truth.answer, truth.asked = World(), "probe", lambda n: 1, 0
    try:
        bool(truth)
    except TypeError as exc:
        return str(exc)
    raise AssertionError("bool() took an int from __bool__")


TABLE = [
    ("delete: truth of regex appends to flags",
     delete_regex_truth_appends_flags, returned(["-a", "-n0", "-n1"])),
    ("delete: truth of regex empties flags",
     delete_regex_truth_empties_flags, returned(["-a"])),
    ("delete: truth of regex empties patterns",
     delete_regex_truth_empties_patterns, returned(["-b", "-c"])),
    ("delete: equality pops flags, the flag in use among them",
     delete_equality_shrinks_flags, returned(["a", "b"])),
    ("delete: equality drops the last reference to the flag in use",
     delete_equality_drops_flag_in_use, returned(["e"])),
    ("delete: freeing a flag adds a non-str pattern",
     delete_freed_flag_adds_to_patterns, returned(["-b"])),
    ("delete: equality raises",
     delete_equality_raises, raised(LookupError, "no equality", 20)),
    ("delete: truth of regex rebinds re",
     delete_regex_truth_rebinds_re, returned(["-c"])),
    ("delete: truth of regex deletes re",
     delete_regex_truth_deletes_re, raised(NameError, NO_RE, 16)),
    ("delete: re unbinds itself when asked for fullmatch",
     delete_re_drops_itself, raised(NameError, NO_RE, 16)),
    ("delete: re without fullmatch",
     delete_re_without_fullmatch,
     raised(AttributeError, "'object' object has no attribute 'fullmatch'", 16)),
    ("delete: truth of regex raises",
     delete_regex_truth_raises, raised(ValueError, "no truth", 15)),
    ("delete: truth of regex is no bool",
     delete_regex_truth_not_bool,
     raised(TypeError, not_bool_message(), 15)),
    ("delete: truth of a match empties flags",
     delete_match_truth_empties_flags, returned(["-a"])),
    ("delete: fullmatch raises",
     delete_fullmatch_raises, raised(LookupError, "no match today", 16)),
    ("add: equality appends to patterns",
     add_equality_appends_patterns, returned(["f", "-x"])),
    ("add: equality appends to flags",
     add_equality_appends_flags, returned(["f", "-n1", "-x"])),
    ("add: equality empties patterns",
     add_equality_empties_patterns, raised(IndexError, "list index out of range", 36)),
    ("add: equality empties flags", add_equality_empties_flags, returned(["-x"])),
    ("add: equality drops the last reference to the name in use",
     add_equality_drops_name_in_use, returned(["d", "k", "-new"])),
    ("add: equality raises",
     add_equality_raises, raised(LookupError, "no equality", 33)),
    ("replace: get appends to flags",
     replace_get_appends_flags, returned(["-a", "-n1", "-n2"])),
    ("replace: get empties flags", replace_get_empties_flags, returned(["-x"])),
    ("replace: item access empties rules",
     replace_item_access_empties_rules, returned(["-a", "-b"])),
    ("replace: item access drops the last reference to the rule",
     replace_rule_drops_itself, returned(["-x"])),
    ("replace: a replacement list that only the call holds",
     replace_fresh_replacement(list), returned(["fresh", "-b"])),
    ("replace: a replacement tuple that only the call holds",
     replace_fresh_replacement(tuple), returned(["fresh", "-b"])),
    ("replace: truth of a fresh regex value empties rules",
     replace_get_truth_empties_rules, returned(["-a"])),
    ("replace: get rebinds re", replace_get_rebinds_re, returned(["-ab", "-a"])),
    ("replace: get deletes re", replace_get_deletes_re, raised(NameError, NO_RE, 51)),
    ("replace: freeing a pattern rewrites a rule read before",
     replace_freed_pattern_rewrites_rule, returned(["-b", "-b", "-z"])),
    ("replace: flag equality empties rules",
     replace_flag_equality_empties_rules, returned(["f", "-p"])),
    ("replace: flag equality appends to flags",
     replace_flag_equality_appends_flags, returned(["f", "-x"])),
    ("replace: truth of an equality raises",
     replace_equality_truth_raises, raised(ValueError, "no truth", 56)),
    ("replace: item access raises",
     replace_raising_rule("pattern"), raised(LookupError, "no items", 46)),
    ("replace: item access raises for replacement",
     replace_raising_rule("replacement"), raised(LookupError, "no replacement", 47)),
    ("replace: get raises",
     replace_raising_rule("get"), raised(LookupError, "no get", 48)),
    ("replace: truth of regex raises",
     replace_raising_rule("regex truth"), raised(ValueError, "no truth", 50)),
    ("replace: fullmatch raises",
     replace_fullmatch_raises, raised(LookupError, "no match today", 51)),
    ("replace: key equality in a rule dict rewrites it",
     replace_colliding_key("rewrite"), returned(["-x"])),
    ("replace: key equality in a rule dict clears it",
     replace_colliding_key("clear"), raised(KeyError, "'pattern'", 46)),
    ("replace: key equality in a rule dict raises",
     replace_colliding_key("raise"), raised(LookupError, "no key equality", 46)),
]
CASES = [pytest.param(case, expected, id=name) for name, case, expected in TABLE]


# --- running a case ----------------------------------------------------------------


@contextlib.contextmanager
def re_restored():
    """Puts the module's `re` and builtins' (absent) `re` back afterwards."""
    saved = NS.get("re", _MISSING), builtins.__dict__.get("re", _MISSING)
    try:
        yield
    finally:
        for namespace, value in zip((NS, builtins.__dict__), saved):
            if value is _MISSING:
                namespace.pop("re", None)
            else:
                namespace["re"] = value


def run_case(case, impl):
    """One call of `case` through `impl`: its outcome, the final contents
    of its lists and the log.  Checks that what the case let go of is gone."""
    w = World()
    call = case(w)
    w.made = None
    with re_restored():
        op, args = call()
        try:
            result = getattr(impl, op)(*args)
        except Exception as exc:  # every exception is compared
            lines = tuple(line for _, line, _, _ in module_entries(exc))
            outcome = ("raised", type(exc), str(exc), lines)
            del exc
        else:
            if op == "add":
                assert result is args[1]
            else:
                assert type(result) is list and all(result is not a for a in args)
            outcome = ("returned", describe(result))
            del result
        final = describe([a for a in args if type(a) is list])
    del args
    w.forget_lists()
    gc.collect()
    alive = [name for name, ref in w.doomed if ref() is not None]
    assert not alive, f"kept alive after the call: {alive}"
    return outcome, final, w.log


@pytest.mark.parametrize("case, expected", CASES)
def test_outcome(case, expected):
    native, native_final, native_log = run_case(case, actionhandler.ActionHandler)
    assert native == expected
    assert all(entry[2] for entry in native_log if entry[0] == "alive"), native_log

    twin, twin_final, twin_log = run_case(case, TWIN)
    assert native[:3] == twin[:3]
    assert native_final == twin_final
    assert native_log == twin_log


def flatten(value, out=None):
    """The objects reachable from `value` through containers and rules,
    except those whose counts the interpreter itself keeps changing."""
    out = {} if out is None else out
    if value is None or type(value) in (bool, int) or id(value) in out:
        return out
    out[id(value)] = value
    if isinstance(value, (list, tuple)):
        for item in value:
            flatten(item, out)
    elif isinstance(value, dict):
        for key, item in value.items():
            flatten(key, out)
            flatten(item, out)
    elif isinstance(value, Rule):
        flatten(value.data, out)
    return out


@pytest.mark.parametrize("case, expected", CASES)
def test_no_reference_leak(case, expected):
    """The objects that a case passes keep their reference counts over many
    rounds, and each round's lists are held by nothing new afterwards."""
    func = actionhandler.ActionHandler
    w = World()
    call = case(w)
    persistent = w.made
    w.made = None
    kept = []

    def one_round():
        w.log.clear()
        with re_restored():
            op, args = call()
            lists = [a for a in args if type(a) is list]
            before = [sys.getrefcount(a) for a in lists]
            try:
                getattr(func, op)(*args)
            except Exception:  # failing is the point of many cases
                pass
            after = [sys.getrefcount(a) for a in lists]
            assert after == before
            kept.append(args)

    one_round()
    one_round()
    reachable = list(flatten((kept, persistent)).values())
    kept.clear()
    w.forget_lists()
    w.log.clear()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in reachable]
    for _ in range(ROUNDS):
        one_round()
        kept.clear()
        w.forget_lists()
    w.log.clear()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in reachable] == counts


REGEX_CALLS = {
    "delete": (["-a."], ["-ab"], True),
    "replace": ([{"pattern": "-a.", "replacement": ["-x"], "regex": True}], ["-ab"]),
}
REAL_OUTCOME = {"delete": [], "replace": ["-x"]}


@pytest.mark.parametrize("op", sorted(REGEX_CALLS))
def test_re_lookup_follows_every_rebinding_between_calls(op, AH):
    """Each call finds `re` as the namespaces stand: in the module, else in
    builtins, whose `re` may come and go while the module's stays absent."""
    w = World()
    in_module = FakeRe(w, "module fake", lambda pattern, flag: None)
    in_builtins = FakeRe(w, "builtins fake", lambda pattern, flag: None)
    steps = [
        (lambda: None, REAL_OUTCOME[op]),
        (lambda: NS.__setitem__("re", in_module), "module fake"),
        (lambda: NS.pop("re"), NameError),
        (lambda: setattr(builtins, "re", in_builtins), "builtins fake"),
        (lambda: delattr(builtins, "re"), NameError),
        (lambda: NS.__setitem__("re", in_module), "module fake"),
        (lambda: NS.__setitem__("re", re), REAL_OUTCOME[op]),
    ]
    with re_restored():
        builtins.__dict__.pop("re", None)
        for change, expected in steps:
            change()
            for _ in range(2):  # the second call meets a warm cache
                w.log.clear()
                if expected is NameError:
                    with pytest.raises(NameError, match="^name 're' is not defined$"):
                        getattr(AH, op)(*REGEX_CALLS[op])
                elif isinstance(expected, str):
                    assert getattr(AH, op)(*REGEX_CALLS[op]) == ["-ab"]
                    assert w.log == [("fullmatch", expected, "-a.", "-ab")]
                else:
                    assert getattr(AH, op)(*REGEX_CALLS[op]) == expected
