"""Where a call gives pending signals, and threads waiting for the lock, their
turn: the faster routes give it where the general walk does.

The general walk calls re.fullmatch for each regular-expression test, and the
real call's first frame runs a signal handler that is pending, or lets the
lock go to a thread that waits for it.  Its loops over patterns and rules
give pending signals a turn every so many steps (each test or comparison
that does not match is one).  A signal is made pending right before a call,
with nothing in between that would run its handler: the call itself is made
from C, by itertools.starmap, right after os.killpg has sent the signal.
Each scenario runs in a fresh interpreter in a session of its own, whose
process group the signal goes to.
"""

import sys

import pytest

from tests.conftest import run_python

CHILD = r'''
import itertools
import operator
import os
import re
import signal
import sys
import threading
import time
import traceback

from scheme.actionhandler import ActionHandler as AH

os.setsid()
SOURCE = "src/scheme/actionhandler.cpp"
FULLMATCH_CODE = re.fullmatch.__code__
# The steps between two signal turns of the walks over patterns and rules.
STEPS = 4096
ARGS = []
SEEN = []


class Stop(Exception):
    pass


def handler(action):
    def run(signum, frame):
        SEEN.append(frame.f_code is FULLMATCH_CODE)
        if action == "raises":
            raise Stop
        if action == "clears":
            ARGS[0].clear()
        elif action == "appends":
            # A pattern, or a rule, for the flag being walked.
            ARGS[0].append("-z" if isinstance(ARGS[0][0], str)
                           else {"pattern": "-z", "replacement": ["=z"]})
    return run


def pending_call(method, args, action):
    """Calls `method(*args)` with SIGUSR1 pending as it starts: its result,
    or the entries of the module and of re in the traceback of its Stop."""
    ARGS[:] = args
    signal.signal(signal.SIGUSR1, handler(action))
    call = [(os.killpg, os.getpgid(0), signal.SIGUSR1), (getattr(AH, method), *args)]
    try:
        return list(itertools.starmap(operator.call, call))[1]
    except Stop as exc:
        return [(f.filename, f.lineno) if f.filename == SOURCE else f.name
                for f in traceback.extract_tb(exc.__traceback__)
                if f.filename == SOURCE or f.filename == re.__file__]
    finally:
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)


def regex_rules(patterns):
    return [{"pattern": p, "replacement": [p.upper()], "regex": True} for p in patterns]


def compiled(patterns):
    """`patterns` compiled, so that every test finds them in re's cache, and a
    call of each method, twice: the module has met the real `re`."""
    for p in patterns:
        re.compile(p)
    for _ in range(2):
        AH.delete(patterns, ["-q"], True)
        AH.replace(regex_rules(patterns), ["-q"])


def at_first_test(shape, action):
    patterns = ["-a", "-b", "-W[a-z]+"]
    compiled(patterns)
    flags = ["-x", "-y", "-a"]
    if shape == "delete":
        out = pending_call("delete", [patterns, flags, True], action)
        line = 16
    else:
        rules = regex_rules(patterns)
        if shape == "mixed":
            rules[1:1] = [{"pattern": "-e%d" % i, "replacement": ["="]} for i in range(10)]
        out = pending_call("replace", [rules, flags], action)
        line = 51
    # The handler ran inside the first test's real call, before its match:
    # every flag is kept, or its exception passed through re's frames.
    assert SEEN == [True], SEEN
    if action == "raises":
        assert out[:1] == [(SOURCE, line)] and "fullmatch" in out[1:], out
    else:
        assert out == flags, out


def at_the_clocks_turn(shape, action):
    # Flags that no pattern matches, each a walk over all of them, so that the
    # signals are due in the third flag's walk; the last flag is the first
    # pattern, and matches unless the handler cleared the patterns first.
    n = 1500
    assert 2 * n < STEPS < 3 * n
    patterns = ["-p%d" % i for i in range(n)]
    flags = ["-x", "-y", "-z", "-p0"]
    if shape == "literal":
        out = pending_call("delete", [patterns, flags, False], action)
        line = 20
    else:
        rules = [{"pattern": p, "replacement": ["="]} for p in patterns]
        out = pending_call("replace", [rules, flags], action)
        line = 56
    assert SEEN == [False], SEEN
    if action == "raises":
        assert out == [(SOURCE, line)], out
    elif action == "clears":
        assert out == flags, out
    elif action == "appends":
        # The rest of the third flag's walk meets the new pattern or rule.
        want = ["-x", "-y"] if shape == "literal" else ["-x", "-y", "=z", "="]
        assert out == want, out
    else:
        want = ["-x", "-y", "-z"] if shape == "literal" else ["-x", "-y", "-z", "="]
        assert out == want, out


def several_turns_in_one_flag(shape, action):
    # More steps in one flag's walk than between two turns: the first turn
    # runs the handler, the later ones find nothing to do.
    n = 3 * STEPS
    patterns = ["-p%d" % i for i in range(n)]
    flags = ["-x", "-p%d" % (n - 1), "-y"]
    if shape == "literal":
        out = pending_call("delete", [patterns, flags, False], action)
        want = ["-x", "-y"]
    else:
        rules = [{"pattern": p, "replacement": ["="]} for p in patterns]
        out = pending_call("replace", [rules, flags], action)
        want = ["-x", "=", "-y"]
    assert SEEN == [False] and out == want, (SEEN, out)


def holding_at_the_clocks_turn(shape, action):
    # A handler that runs at a turn of the walk over the patterns sees the
    # list held by the walk: as many references to it as for a flag that
    # only the general walk takes (a str subclass).
    class Flag(str):
        pass

    patterns = ["-p%d" % i for i in range(STEPS + 1)]
    counts = []

    def seen(signum, frame):
        counts.append(sys.getrefcount(patterns))

    for flag in ("-x", Flag("-x")):
        signal.signal(signal.SIGUSR1, seen)
        call = [(os.killpg, os.getpgid(0), signal.SIGUSR1), (AH.delete, patterns, [flag], False)]
        try:
            list(itertools.starmap(operator.call, call))
        finally:
            signal.signal(signal.SIGUSR1, signal.SIG_DFL)
    assert len(counts) == 2 and counts[0] == counts[1], counts


def threads_run_in_a_long_call(shape):
    # A call of many cached tests, a thread that wants the lock all along:
    # the lock is let go in the middle of the call, and the thread runs.
    patterns = ["-W[a-z]+%d" % i for i in range(4)] + ["-O."]
    compiled(patterns)
    flags = ["-Wabc%d" % (i % 10) for i in range(60_000)]
    method, args = (("delete", [patterns, flags, True]) if shape == "delete"
                    else ("replace", [regex_rules(patterns), flags]))
    stop = threading.Event()
    stamps = []

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    sys.setswitchinterval(0.0005)
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        while not stamps:
            time.sleep(0.001)
        for _ in range(5):
            start = time.perf_counter()
            getattr(AH, method)(*args)
            end = time.perf_counter()
            # Long enough that a lock never let go would show: the thread's
            # stamps in the middle of the call.
            if end - start > 0.05:
                break
            args[1] = args[1] * 2
        else:
            raise AssertionError("the call stayed short")
    finally:
        stop.set()
        thread.join()
    third = (end - start) / 3
    inside = [t for t in stamps if start + third < t < end - third]
    assert inside, (end - start, len(stamps))


def received_by_another_thread(shape, action):
    # Before 3.13 a signal that another thread receives leaves the main
    # thread's eval breaker alone: the regex tests cannot see it, and the
    # walk's turn runs its handler, which replaces re.fullmatch.  Every test
    # after the turn calls the replacement.
    patterns = ["-W[a-z]+%d" % i for i in range(200)]
    compiled(patterns)
    rules = [{"pattern": patterns[i % 200], "replacement": ["R"], "regex": True}
             for i in range(3000)]
    calls = []

    def replaces(signum, frame):
        real = re.fullmatch

        def counting(pattern, string, flags=0):
            calls.append(pattern)
            return real(pattern, string, flags)

        re.fullmatch = counting

    signal.signal(signal.SIGUSR1, replaces)
    sys.setswitchinterval(30)
    other = threading.Thread(target=threading.Event().wait, daemon=True)
    other.start()
    signal.pthread_kill(other.ident, signal.SIGUSR1)
    start = time.perf_counter()
    while time.perf_counter() - start < 0.1:
        pass  # the other thread's C handler runs meanwhile
    assert AH.replace(rules, ["-x", "-y"]) == ["-x", "-y"]
    # The turn falls at the second flag's rule STEPS - 3000 - 1.
    assert len(calls) == 3000 - (STEPS - 3000), len(calls)


if __name__ == "__main__":
    name, shape, action = sys.argv[1:4]
    if name == "threads":
        threads_run_in_a_long_call(shape)
    else:
        globals()[name](shape, action)
    print("ok")
'''


def check(*args):
    proc = run_python(CHILD, *args, check=False)
    if proc.returncode != 0 or proc.stdout.splitlines()[-1:] != ["ok"]:
        pytest.fail(
            f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}",
            pytrace=False,
        )


@pytest.mark.parametrize("action", ["clears", "raises"])
@pytest.mark.parametrize("shape", ["delete", "replace", "mixed"])
def test_pending_signal_runs_in_the_first_real_call(shape, action):
    check("at_first_test", shape, action)


@pytest.mark.parametrize("action", ["clears", "raises", "appends", "records"])
@pytest.mark.parametrize("shape", ["literal", "equality"])
def test_pending_signal_runs_at_the_walks_turn(shape, action):
    check("at_the_clocks_turn", shape, action)


def test_walk_holds_the_patterns_at_its_turn():
    check("holding_at_the_clocks_turn", "literal", "-")


@pytest.mark.parametrize("shape", ["literal", "equality"])
def test_several_turns_in_one_flag(shape):
    check("several_turns_in_one_flag", shape, "records")


@pytest.mark.skipif(sys.version_info >= (3, 13),
                    reason="from 3.13 a signal sets the main thread's breaker")
def test_signal_received_by_another_thread_runs_at_the_turn():
    check("received_by_another_thread", "replace", "-")


@pytest.mark.parametrize("shape", ["delete", "replace"])
def test_waiting_thread_runs_during_a_long_call(shape):
    check("threads", shape, "-")
