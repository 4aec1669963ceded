"""Threads: the methods on lists that another thread changes meanwhile.

Two threads call delete, add and replace on shared lists while a third
appends to them, pops, clears, assigns slices and puts in objects whose
__eq__, __bool__ or get misbehave.  The thread switch interval is made tiny
and the callbacks release the interpreter lock (time.sleep(0)), so that
threads switch inside the walks.  No call may crash; each gives a list (add:
the flags list itself) or one of the exceptions the misbehaving objects and
malformed rules raise; and the shared lists stay lists of the kinds of
element that were put in.
"""

import random
import re
import sys
import threading
import time

import pytest

from tests.helpers import Boom

DURATION = 1.0  # seconds of calls per test


class SleepyEq:
    """A flag or pattern whose == lets other threads run, then answers from
    its text or raises."""

    def __init__(self, text, raises=False):
        self.text = text
        self.raises = raises

    def __eq__(self, other):
        time.sleep(0)
        if self.raises:
            raise Boom("eq")
        return self.text == getattr(other, "text", other)

    __hash__ = object.__hash__


class YieldingBoolRaises:
    """A value whose truth test lets other threads run, then raises."""

    def __bool__(self):
        time.sleep(0)
        raise Boom("bool")


class OddRule:
    """A rule that is no dict: item access from a dict it holds, and a get
    that lets other threads run, then answers a fresh value, or raises."""

    def __init__(self, items, get_raises=False):
        self.items = items
        self.get_raises = get_raises

    def __getitem__(self, key):
        return self.items[key]

    def get(self, key, default):
        time.sleep(0)
        if self.get_raises:
            raise Boom("get")
        return SleepyTruth(self.items.get(key, default))


class SleepyTruth:
    """A fresh truth value that lets other threads run when asked."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        time.sleep(0)
        return bool(self.value)


class SleepyRe:
    """The module's `re` for the test: fullmatch lets other threads run,
    then answers for strs as re does, and refuses other patterns."""

    @staticmethod
    def fullmatch(pattern, flag):
        time.sleep(0)
        if type(pattern) is not str:
            raise Boom("pattern")
        return re.fullmatch(pattern, flag) if type(flag) is str else None


FLAG_KINDS = (str, SleepyEq)
PATTERN_KINDS = (str, SleepyEq)
RULE_KINDS = (dict, OddRule, type(None))
# What the misbehaving objects and malformed rules raise: Boom from the
# objects, KeyError/IndexError/TypeError/AttributeError from rules without
# their keys, an empty replacement, a rule of None, a pattern list emptied
# under add, or a flag that re refuses.
EXPECTED = (Boom, KeyError, IndexError, TypeError, AttributeError)


def new_flag(rng):
    return rng.choice(
        ["-a", "-b", "-O2", "x", "".join(["-", "c"]), SleepyEq("-a"), SleepyEq("-b", raises=True)]
    )


def new_pattern(rng):
    return rng.choice(["-a", "-O.", "x", SleepyEq("-b"), SleepyEq("-c", raises=True)])


def new_rule(rng):
    return rng.choice(
        [
            {"pattern": "-a", "replacement": ["-A"]},
            {"pattern": "-O.", "replacement": ("-O3",), "regex": True},
            {"pattern": SleepyEq("-b"), "replacement": ["-B"]},
            {"pattern": "x", "replacement": []},
            {"replacement": ["-r"]},
            OddRule({"pattern": "-b", "replacement": ["-ob"], "regex": False}),
            OddRule({"pattern": "x", "replacement": ["-ox"], "regex": True}),
            OddRule({"pattern": "-a", "replacement": ["-oa"]}, get_raises=True),
            {"pattern": "-a", "replacement": ["-A"], "regex": YieldingBoolRaises()},
            None,
        ]
    )


def mutate(rng, patterns, flags, rules):
    """One change of one of the shared lists."""
    target, make = rng.choice(
        [(patterns, new_pattern), (flags, new_flag), (flags, new_flag), (rules, new_rule)]
    )
    action = rng.randrange(6)
    if action == 0:
        target.append(make(rng))
    elif action == 1 and target:
        target.pop(rng.randrange(len(target)))
    elif action == 2 and len(target) > 6:
        target.clear()
    elif action == 3:
        start = rng.randrange(len(target) + 1)
        target[start : start + rng.randrange(3)] = [make(rng) for _ in range(rng.randrange(4))]
    elif action == 4 and target:
        target[rng.randrange(len(target))] = make(rng)
    elif len(target) > 12:
        del target[: len(target) // 2]


@pytest.fixture
def switching():
    """Thread switches as often as the interpreter allows, restored after."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(saved)


def run_threads(workers, mutator):
    """Runs the worker and mutator callables in threads for DURATION and
    returns the exceptions that escaped any of them."""
    escaped = []
    stop = threading.Event()

    def loop(body, seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                body(rng)
        except BaseException as exc:  # reported by the test
            escaped.append(exc)

    threads = [threading.Thread(target=loop, args=(body, seed)) for seed, body in enumerate([*workers, mutator])]
    for t in threads:
        t.start()
    time.sleep(DURATION)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    return escaped


def test_calls_while_another_thread_changes_the_lists(AH, mod, monkeypatch, switching):
    monkeypatch.setattr(mod, "re", SleepyRe)
    seed = random.Random(0)
    patterns = [new_pattern(seed) for _ in range(4)]
    flags = [new_flag(seed) for _ in range(6)]
    rules = [new_rule(seed) for _ in range(4)]
    counts = {"list": 0, "raised": 0}
    lock = threading.Lock()

    def call(rng):
        op = rng.randrange(4)
        try:
            if op == 0:
                result = AH.delete(patterns, flags, rng.choice([True, False, None, SleepyTruth(1), YieldingBoolRaises()]))
            elif op == 1:
                result = AH.add(patterns, flags)
                assert result is flags
            elif op == 2:
                result = AH.replace(rules, flags)
            else:
                result = AH.delete(patterns, flags, False)
        except EXPECTED:
            outcome = "raised"
        else:
            assert type(result) is list
            for item in result:
                assert isinstance(item, FLAG_KINDS), item
            outcome = "list"
        with lock:
            counts[outcome] += 1

    def change(rng):
        mutate(rng, patterns, flags, rules)
        time.sleep(0)

    escaped = run_threads([call, call], change)
    assert escaped == []
    # Both kinds of outcome were seen, so the lists really were shared.
    assert counts["list"] > 0 and counts["raised"] > 0
    for lst, kinds in ((patterns, PATTERN_KINDS), (flags, FLAG_KINDS), (rules, RULE_KINDS)):
        assert type(lst) is list
        assert all(isinstance(item, kinds) for item in lst)


def test_callbacks_that_change_the_lists_from_both_threads(AH, mod, monkeypatch, switching):
    # The callbacks themselves change the lists the calls walk, while a
    # thread changes them too.
    patterns = ["-a", "-b"]
    flags = ["-a", "x"]
    rules = [{"pattern": "-a", "replacement": ["-A"]}]

    class Grabby:
        """A flag whose == takes items out of, and puts items into, the
        lists being walked."""

        def __eq__(self, other):
            time.sleep(0)
            if flags:
                flags.pop()
            patterns.append("-z")
            rules[:1] = [{"pattern": "-z", "replacement": ["-Z"], "regex": True}]
            del patterns[:-3]
            return False

        __hash__ = object.__hash__

    class ChangingRe:
        @staticmethod
        def fullmatch(pattern, flag):
            time.sleep(0)
            flags[:] = flags[:3] + ["-b"]
            return pattern == flag

    monkeypatch.setattr(mod, "re", ChangingRe)

    def call(rng):
        op = rng.randrange(3)
        try:
            if op == 0:
                result = AH.delete(patterns, flags, rng.random() < 0.5)
            elif op == 1:
                result = AH.add(patterns, flags)
            else:
                result = AH.replace(rules, flags)
        except IndexError:
            # add with patterns emptied by the other threads
            return
        assert type(result) is list

    def change(rng):
        choice = rng.randrange(4)
        if choice == 0:
            flags.append(Grabby())
        elif choice == 1:
            patterns[:] = ["-a", Grabby(), "-b"][: rng.randrange(4)]
        elif choice == 2:
            flags[:] = flags[-5:]
        else:
            rules.append({"pattern": Grabby(), "replacement": ["-G"]})
            del rules[:-4]
        time.sleep(0)

    escaped = run_threads([call, call], change)
    assert escaped == []
    assert all(isinstance(f, (str, Grabby)) for f in flags)
    assert all(isinstance(p, (str, Grabby)) for p in patterns)
    assert all(type(r) is dict for r in rules)
