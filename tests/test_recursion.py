"""Calls that lead back into a method with only C callables in between: a
`fullmatch` that is itself a method, or a functools.partial of one.

They end in RecursionError, as a chain of plain Python functions does, at
about the same depth, and never overflow the C stack, whatever the recursion
limit.  Each scenario runs in a child process: a crash there fails the test
instead of the suite.
"""

import json
import sys
import threading

import pytest

from tests.conftest import run_python

LINES = {"replace": 51, "delete": 16}
# The level that meets the limit fails in its first step that makes a call
# the interpreter counts: the fullmatch call, or in replace a rule's `get`
# where it is called (line 48).
INNERMOST = {"replace": {51, 48}, "delete": {16}}

# Sets up one of the two cycles and reports what the call ended with: the
# exception, the method lines of its traceback entries (one per level that
# failed), and how many levels deep a plain recursive Python function gets
# from the same place.
SCENARIO = """
import functools, json, sys, threading, types
import scheme.actionhandler as mod

A = mod.ActionHandler
which, limit, stack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if limit:
    sys.setrecursionlimit(limit)


def python_depth():
    depth = 0

    def level():
        nonlocal depth
        depth += 1
        level()

    try:
        level()
    except RecursionError as exc:
        return depth, str(exc)


def attempt():
    if which == "replace":
        rules = [{"pattern": None, "replacement": ["r"], "regex": True}]
        rules[0]["pattern"] = rules
        flags = []
        flags.append(flags)
        mod.re = types.SimpleNamespace(fullmatch=A.replace)
        call = lambda: A.replace(rules, flags)
    else:
        flags = ["x"]
        patterns = [flags]
        mod.re = types.SimpleNamespace(fullmatch=functools.partial(A.delete, patterns))
        call = lambda: A.delete(patterns, flags, True)
    try:
        call()
    except RecursionError as exc:
        lines = []
        tb = exc.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "src/scheme/actionhandler.cpp":
                lines.append(tb.tb_lineno)
            tb = tb.tb_next
        outcome = {"type": "RecursionError", "message": str(exc),
                   "lines": sorted(set(lines[:-1])), "innermost": lines[-1],
                   "depth": len(lines)}
        outcome["python_depth"], outcome["python_message"] = python_depth()
    else:
        outcome = {"type": None}
    # The module works normally afterwards.
    import re
    mod.re = re
    outcome["after"] = A.delete(["-O."], ["-O2", "-g"], True)
    return outcome


if stack:
    threading.stack_size(stack)
    box = []
    thread = threading.Thread(target=lambda: box.append(attempt()))
    thread.start()
    thread.join()
    outcome = box[0]
else:
    outcome = attempt()
print(json.dumps(outcome))
"""


def run_scenario(which, limit=0, stack=0):
    proc = run_python(SCENARIO, which, str(limit), str(stack))
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("which", ["replace", "delete"])
def test_cycle_through_c_callables_raises_recursion_error(which):
    outcome = run_scenario(which)
    assert outcome["type"] == "RecursionError"
    # The message a chain of plain Python functions ends with, or, where the
    # level that meets the limit meets it calling a rule's `get` (a builtin),
    # the message of that call.
    if outcome["innermost"] == LINES[which]:
        assert outcome["message"] == outcome["python_message"]
    else:
        assert outcome["message"] == (
            "maximum recursion depth exceeded while calling a Python object")
    # Every level failed in its fullmatch step, which names its line.
    assert outcome["lines"] == [LINES[which]]
    assert outcome["innermost"] in INNERMOST[which]
    # Each method call counts as a Python function's frame would: the chain
    # ends where one of plain functions started from the same place ends,
    # give or take the interpreter's headroom.
    assert abs(outcome["depth"] - outcome["python_depth"]) <= 50
    assert outcome["after"] == ["-g"]


@pytest.mark.parametrize("which", ["replace", "delete"])
@pytest.mark.parametrize(
    "limit, stack",
    [(1_000_000, 0), (1_000_000, 1 << 20), (0, 512 << 10), (0, 256 << 10)],
    ids=[
        "main thread",
        "thread with a 1 MiB stack",
        "default limit, 512 KiB stack",
        "default limit, 256 KiB stack",
    ],
)
def test_the_stack_left_bounds_the_depth(which, limit, stack):
    # A high recursion limit, or a small thread stack under the default one,
    # would let the chain outgrow the stack: the stack left is what bounds it
    # then.
    outcome = run_scenario(which, limit, stack)
    assert outcome["type"] == "RecursionError"
    assert outcome["lines"] == [LINES[which]]
    assert outcome["innermost"] in INNERMOST[which]
    assert 10 < outcome["depth"] < 1_000_000
    assert outcome["after"] == ["-g"]


def test_plain_calls_in_a_thread_with_a_small_stack(AH):
    # A small stack keeps less in reserve below the calls, which must still
    # run normally.
    results = []

    def work():
        results.append(AH.delete(["-O."], ["-O2", "-g"], True))
        results.append(AH.add(["-x"], ["-a"]))
        results.append(AH.replace([{"pattern": "-a", "replacement": ["-b"]}], ["-a"]))

    saved = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(saved)
    assert results == [["-g"], ["-a", "-x"], ["-b"]]


NEAR_THE_STACK_END = r"""
import functools, json, operator, sys, threading
from scheme.actionhandler import ActionHandler as A

class Str(str):
    pass

class Rule(dict):
    pass

# Each method twice: once with plain strs and exact dicts, which a faster
# route can take, and once with a subclass that only the general walk takes.
# Both make their checked calls (a comparison, a rule's `get`) from the same
# depth, so at every depth they must end alike.
PAIRS = {
    "delete": (lambda: A.delete(["-p" + "x" * 20], ["-q" + "x" * 20], False),
               lambda: A.delete(["-p" + "x" * 20], [Str("-q" + "x" * 20)], False)),
    "add": (lambda: A.add(["-p" + "x" * 20], ["-q" + "x" * 20]),
            lambda: A.add([Str("-p" + "x" * 20)], ["-q" + "x" * 20])),
    "replace": (lambda: A.replace([{"pattern": "-p", "replacement": ["R"]}], ["-q"]),
                lambda: A.replace([Rule({"pattern": "-p", "replacement": ["R"]})], ["-q"])),
}
WRAPPERS = [
    lambda f: f(),
    lambda f: operator.call(f),
    lambda f: functools.partial(f)(),
    lambda f: next(map(operator.call, [f])),
    lambda f: functools.reduce(lambda _, g: g(), [f], None),
]

def outcome(f):
    try:
        f()
        return "ok"
    except RecursionError as e:
        return str(e).split(")")[-1]

def level(records):
    for wrap in WRAPPERS:
        for name, (plain, other) in PAIRS.items():
            try:
                records.append((name, wrap(lambda: outcome(plain)), wrap(lambda: outcome(other))))
            except RecursionError:
                pass

def dive(records):
    try:
        operator.call(dive, records)
    except RecursionError:
        pass
    level(records)

def main():
    records = []
    dive(records)
    print(json.dumps(records))

sys.setrecursionlimit(10_000_000)
threading.stack_size(512 << 10)
t = threading.Thread(target=main)
t.start()
t.join()
"""


@pytest.mark.skipif(sys.version_info < (3, 14),
                    reason="the interpreter measures the stack itself from 3.14")
def test_faster_routes_meet_the_end_of_the_stack_where_the_walk_does():
    # Near the end of the stack, the calls that the general walk makes below
    # the method's frame can be refused where the method itself was not.
    records = json.loads(run_python(NEAR_THE_STACK_END).stdout.splitlines()[-1])
    differing = [r for r in records if r[1] != r[2]]
    assert records and not differing, differing[:5]


ARGUMENTS_AT_THE_LIMIT = {
    "delete": (["-a"], ["-a", "-b"], False),
    "add": (["-x"], ["-a"]),
    "replace": ([{"pattern": "-a", "replacement": ["-b"]}], ["-a"]),
}

# How the frame that met the limit makes the call: through f(*args), or
# with the arguments written out (a call that 3.11 lets in at the limit,
# where the comparison that follows meets it).
CALL_STYLES = ["star", "plain"]


@pytest.mark.parametrize("style", CALL_STYLES)
@pytest.mark.parametrize("name", ARGUMENTS_AT_THE_LIMIT)
def test_called_where_no_python_frame_fits(AH, name, style):
    # Where a Python function can call no further one, or can make no
    # comparison, a method cannot either, and says so in the same words.
    # (Called from the frame that met the limit itself: any frame in between
    # would meet it first.)
    from tests.model import ActionHandlerTwin

    import scheme.actionhandler as mod

    outcomes = []
    for impl in (AH, ActionHandlerTwin(mod.__dict__)):
        method, args = getattr(impl, name), ARGUMENTS_AT_THE_LIMIT[name]

        def level():
            try:
                return level()
            except RecursionError:
                try:
                    if style == "star":
                        method(*args)
                    elif len(args) == 2:
                        method(args[0], args[1])
                    else:
                        method(args[0], args[1], args[2])
                except RecursionError as exc:
                    return str(exc)
                return "ran"

        outcomes.append(level())
    native, twin = outcomes
    assert native != "ran"
    if twin == "ran" and style == "star" and sys.version_info >= (3, 15):
        # The interpreter's fault, not the module's: 3.15 specialises the
        # `method(*args)` call above, and its specialised form enters a Python
        # function without checking the limit that the frame calling it met.
        pytest.xfail("CPython 3.15 enters a Python function at the recursion "
                     "limit through a specialised f(*args) call")
    assert native == twin


# Calls made at each depth just short of a limit, by the module and by the
# twin: where a Python function's comparison or its call of re.fullmatch
# would meet the limit (3.11 counts C calls with the Python frames, 3.12
# and 3.13 count them apart, 3.14 measures the stack), the module meets it
# too, with the same message, rather than comparing or matching in C without
# asking.
NEAR_THE_LIMIT = """
import importlib.util, json, re, sys
import scheme.actionhandler as mod

spec = importlib.util.spec_from_file_location("model", sys.argv[1])
model = importlib.util.module_from_spec(spec)
spec.loader.exec_module(model)
TWIN = model.ActionHandlerTwin(mod.__dict__)
how, name = sys.argv[2], sys.argv[3]


def fresh(text):
    return "".join(list(text))


CALLS = {
    "delete": lambda A: A.delete(["-a"], [fresh("-b")], False),
    "add": lambda A: A.add([fresh("-x")], ["-a"]),
    "replace": lambda A: A.replace([{"pattern": "-a", "replacement": ["r"]}], [fresh("-b")]),
    "delete regex": lambda A: A.delete(["-O."], [fresh("-O2")], True),
    "replace regex": lambda A: A.replace(
        [{"pattern": "-O.", "replacement": ["r"], "regex": True}], [fresh("-O2")]),
}
call = CALLS[name]
re.compile("-O.")


def outcome(impl, depth):
    def at(n):
        if n:
            # Through a C callable, which counts as a C call; or plainly.
            return next(map(at, [n - 1])) if how == "c" else at(n - 1)
        try:
            call(impl)
        except RecursionError as exc:
            return str(exc)
        return "ran"

    try:
        return at(depth)
    except RecursionError:
        return "limit before"


# 3.11 counts C calls with the Python frames, and has no other guard of the
# stack: a high limit would let the chain overflow it.
sys.setrecursionlimit(150 if how == "python" or sys.version_info < (3, 12) else 1_000_000)
# The first depth the chain cannot reach, then the depths just short of it.
low, high = 0, 64
while outcome(TWIN, high) != "limit before":
    low, high = high, high * 2
while high - low > 1:
    middle = (low + high) // 2
    low, high = (middle, high) if outcome(TWIN, middle) != "limit before" else (low, middle)
depths = range(max(0, high - 40), high + 1)
seen = [[outcome(impl, n) for n in depths] for impl in (mod.ActionHandler, TWIN)]
print(json.dumps({"module": seen[0], "twin": seen[1]}))
"""


@pytest.mark.parametrize("how", ["python", "c"])
@pytest.mark.parametrize(
    "name", ["delete", "add", "replace", "delete regex", "replace regex"])
def test_comparisons_and_matches_meet_the_limit_where_a_function_does(how, name):
    import pathlib

    if how == "c" and sys.version_info >= (3, 14):
        pytest.skip("from 3.14 the limit of C calls is the stack itself, and the "
                    "module's C frames take stack that a Python function's do not")

    model = pathlib.Path(__file__).resolve().parent / "model.py"
    seen = json.loads(run_python(NEAR_THE_LIMIT, str(model), how, name).stdout)
    assert seen["module"] == seen["twin"]
