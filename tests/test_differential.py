"""The native operations against their plain-Python twin (tests/model.py) on
generated flag lists, pattern lists and rule lists.

For every input both must give the same result with the very same element
objects, or the same exception type and message; neither may change the
inputs of `delete` and `replace`; `add` must leave both copies of `flags`
holding the same objects; and the caller's objects must see the same
sequence of `__eq__`, `__bool__`, `__getitem__` and `get` calls.

Example counts come from the hypothesis profile that conftest loads
(HYPOTHESIS_PROFILE=ci for the long run, =small for sanitizer and
debug-interpreter runs).  Every profile is derandomized, so a failure
reproduces.
"""

import itertools
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

import scheme.actionhandler as actionhandler
from tests.helpers import (
    BoolRaises,
    DictSub,
    EqRaises,
    GetNotCallable,
    GetOneArg,
    ListSub,
    Mapping,
    NoGet,
    StrSub,
)
from tests.model import ActionHandlerTwin

AH = actionhandler.ActionHandler
TWIN = ActionHandlerTwin(actionhandler.__dict__)
OPS = ("delete", "add", "replace")

# --- the log of calls into caller objects ---------------------------------------

LOG = []
_tags = itertools.count()


def label(obj):
    return obj.tag if getattr(type(obj), "_tagged", False) else repr(obj)


class RBool:
    """A truth value that logs every question: answers `value`, raises when
    it is an exception class, or returns a non-bool when it is an int."""

    _tagged = True

    def __init__(self, value, tag=None):
        self.value = value
        self.tag = tag or f"b{next(_tags)}"

    def __bool__(self):
        LOG.append(("bool", self.tag))
        if isinstance(self.value, type):
            raise self.value(f"truth of {self.tag}")
        return self.value

    def __repr__(self):
        return f"RBool({self.value!r})"


class RStr(str):
    """A str whose equality logs and answers per `mode`: as str does, with
    NotImplemented, or with an RBool of the str answer."""

    _tagged = True

    def __new__(cls, text, mode):
        self = super().__new__(cls, text)
        self.mode = mode
        self.tag = f"s{next(_tags)}"
        return self

    def __eq__(self, other):
        LOG.append(("eq", self.tag, label(other)))
        if self.mode == "notimpl":
            return NotImplemented
        answer = str.__eq__(self, other)
        if self.mode == "boxed" and answer is not NotImplemented:
            # Named by its place in the log, the same in both runs.
            return RBool(answer, f"eq{len(LOG)}")
        return answer

    __hash__ = str.__hash__


class RDict(dict):
    """A rule that is a dict subclass and logs item access and `get`."""

    _tagged = True

    def __init__(self, *args):
        super().__init__(*args)
        self.tag = f"d{next(_tags)}"

    def __getitem__(self, key):
        LOG.append(("getitem", self.tag, key))
        return super().__getitem__(key)

    def get(self, *args):
        LOG.append(("get", self.tag, args))
        return super().get(*args)


class RMap:
    """A rule that is no dict: item access and `get` only, both logged."""

    _tagged = True

    def __init__(self, data):
        self.data = dict(data)
        self.tag = f"m{next(_tags)}"

    def __getitem__(self, key):
        LOG.append(("getitem", self.tag, key))
        return self.data[key]

    def get(self, key, default):
        LOG.append(("get", self.tag, (key, default)))
        return self.data.get(key, default)


# --- other caller objects ---------------------------------------------------------


class Loose:
    """Not a str, yet equal to one text; unhashable, like many value types."""

    __hash__ = None

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return self.text == other if isinstance(other, str) else NotImplemented

    def __repr__(self):
        return f"Loose({self.text!r})"


class BoolNotBool:
    def __bool__(self):
        return 1


class DictMissing(dict):
    def __missing__(self, key):
        return "-m"


NAN = float("nan")  # one object, equal to nothing, itself included
BOOL_RAISES = BoolRaises()
BOOL_NOT_BOOL = BoolNotBool()
EQ_RAISES = EqRaises()

# --- strategies ---------------------------------------------------------------------

_ALPHABET = "-aOb2.+*()[]?|\\"
TEXTS = ["-a", "-b", "-O", "-O2", "-O3", "x-O2", "", "a+b", "aab", "(", "-x", "-O."]
REGEX_TEXTS = [
    "-O.", ".*", "", "(", "[", "*", "a+b", "-[ab]", r"-O\d", "x|-a", "\\",
    "a{2}b", "(?i)-A", "-a(?i)", "[[a]",
]
text = st.sampled_from(TEXTS) | st.text(_ALPHABET, max_size=4)
regex_text = st.sampled_from(REGEX_TEXTS) | st.text(_ALPHABET, max_size=4)
non_str = st.sampled_from(
    [None, 0, 1, 1.0, True, b"-a", ("-a",), NAN, EQ_RAISES]
) | st.builds(Loose, text)
compiled = st.sampled_from(["-O.", ".*", "a+b", "-a"]).map(re.compile)
flag_value = text | text.map(StrSub) | non_str
pattern_value = regex_text | text.map(StrSub) | non_str | compiled
regex_value = st.sampled_from(
    [True, False, None, 0, 1, "", "yes", (), (0,), BOOL_RAISES, BOOL_NOT_BOOL]
)
wrong_list = st.sampled_from([None, (), ("-a",), "-a"]) | st.builds(
    ListSub, st.lists(text, max_size=2)
)


@st.composite
def list_argument(draw, elements, max_size=5, min_size=0):
    """Almost always an exact list; now and then something the exact-list
    checks refuse.  (sampled_from, since integer draws favour the ends.)"""
    if draw(st.sampled_from(range(25))) == 7:
        return draw(wrong_list)
    return draw(st.lists(elements, min_size=min_size, max_size=max_size))


replacement_value = (
    st.lists(flag_value, max_size=2)
    | st.lists(flag_value, max_size=2).map(tuple)
    | text
    | st.sampled_from([None, 0])
)
rule_regex_value = st.sampled_from([True, False, None, 0, 1, "", "no", BOOL_RAISES])

# Mostly exact dicts; None stands for an object that is no rule at all.
PLAIN_RULE_KINDS = [dict] * 5 + [
    DictSub, DictMissing, Mapping, NoGet, GetOneArg, GetNotCallable, None
]
NOT_RULES = [None, "abc", ["-a"], 42, ("-a",)]


@st.composite
def rule(draw, kinds, pattern, replacement, regex):
    kind = draw(st.sampled_from(kinds))
    if kind is None:
        return draw(st.sampled_from(NOT_RULES))
    content = {}
    if draw(st.integers(0, 9)):
        content["pattern"] = draw(pattern)
    if draw(st.integers(0, 9)):
        content["replacement"] = draw(replacement)
    if draw(st.booleans()):
        content["regex"] = draw(regex)
    return kind(content)


@st.composite
def arguments(draw, op, flag, pattern, regex, rule_kinds, replacement, rule_regex,
              shared=st.just(NAN)):
    """Arguments for `op`.  A few objects drawn first recur throughout, so
    that flags, patterns and rule patterns are often the very same objects:
    an identity shortcut where the host compares by equality shows."""
    pool = draw(st.lists(flag | shared, min_size=1, max_size=3))

    def mostly_pool(fresh):
        return st.integers(0, 2).flatmap(
            lambda k: st.sampled_from(pool) if k else fresh
        )

    flag = mostly_pool(flag)
    pattern = mostly_pool(pattern)
    flags = draw(list_argument(flag))
    if op == "delete":
        return draw(list_argument(pattern, 4)), flags, draw(regex)
    if op == "add":
        # Mostly not empty: an empty `patterns` ends every call alike.
        nonempty = draw(st.sampled_from([1, 1, 1, 0]))
        return draw(list_argument(flag, 3, nonempty)), flags
    rules = rule(rule_kinds, pattern, replacement, rule_regex)
    return draw(list_argument(rules, 4)), flags


PLAIN = {
    op: arguments(
        op, flag_value, pattern_value, regex_value,
        PLAIN_RULE_KINDS, replacement_value, rule_regex_value,
    )
    for op in OPS
}

# Recording inputs: mostly objects that log the calls they receive.
rstr = st.builds(RStr, text, st.sampled_from(["plain", "notimpl", "boxed"]))
rregex_str = st.builds(RStr, regex_text, st.sampled_from(["plain", "boxed"]))
rbool = st.builds(RBool, st.sampled_from([True, False] * 3 + [1, ValueError]))
r_flag = text | rstr | rstr
r_regex = rbool | st.sampled_from([True, False, None])
RECORDING = {
    op: arguments(
        op, r_flag, r_flag | rregex_str, r_regex,
        [RDict, RMap, dict], st.lists(r_flag, min_size=1, max_size=2), r_regex, rstr,
    )
    for op in OPS
}

# --- comparison ---------------------------------------------------------------------


def snapshot(value):
    """Identity and contents of an argument, down to rule items and their
    replacement lists, read without calling any code of the caller's."""
    if isinstance(value, list):
        return (id(value), [snapshot(item) for item in list.__iter__(value)])
    if isinstance(value, dict):
        return (id(value), [(k, snapshot(v)) for k, v in dict.items(value)])
    if isinstance(value, (NoGet, RMap)):
        return (id(value), snapshot(value.data))
    return id(value)


def run(func, args):
    """Result or exception of one call, and the calls that it made into the
    caller's objects.  The re cache is emptied first, so that both runs
    compile (and look up) their patterns alike."""
    LOG.clear()
    re.purge()
    try:
        result = func(*args)
    except Exception as exc:  # every exception is compared
        outcome = ("raised", type(exc), str(exc))
    else:
        outcome = ("returned", result)
    log = list(LOG)
    LOG.clear()
    return outcome, log


def check_against_twin(op, args):
    native_args = twin_args = args
    unchanged = args
    if op == "add" and type(args[1]) is list:
        # add appends in place: each run gets its own copy of `flags`, and
        # the copies must end up holding the same objects.
        native_args = (args[0], args[1][:])
        twin_args = (args[0], args[1][:])
        unchanged = args[:1]
    before = [snapshot(arg) for arg in unchanged]
    native, native_log = run(getattr(AH, op), native_args)
    assert [snapshot(arg) for arg in unchanged] == before
    twin, twin_log = run(getattr(TWIN, op), twin_args)

    assert native[0] == twin[0], (native, twin)
    if native[0] == "raised":
        assert native[1:] == twin[1:]
    elif op == "add":
        assert native[1] is native_args[1]
    else:
        result = native[1]
        assert type(result) is list
        assert all(result is not arg for arg in args)
        assert [id(x) for x in result] == [id(x) for x in twin[1]]
    if op == "add" and type(args[1]) is list:
        assert [id(x) for x in native_args[1]] == [id(x) for x in twin_args[1]]
    assert native_log == twin_log


@pytest.mark.parametrize("op", OPS)
@given(data=st.data())
def test_matches_twin(op, data):
    check_against_twin(op, data.draw(PLAIN[op], label="args"))


@pytest.mark.parametrize("op", OPS)
@given(data=st.data())
def test_caller_objects_see_same_calls_as_from_twin(op, data):
    check_against_twin(op, data.draw(RECORDING[op], label="args"))
