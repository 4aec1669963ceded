"""Allocation failures: each allocation point of a path through the module
fails in turn, and the module must give its outcome, MemoryError, or the
exception its failing step raises anyway; never crash, never touch the
caller's lists, never leak; and a call right after works.

A point N makes allocation N and every one after it fail
(``_testcapi.set_nomemory(N, 0)``); the sweep runs N = 0, 1, 2, ... until a
call succeeds with the failures armed, which means no allocation point is
left.  The children that run the sweeps are in tests/nomemory.py: one child
interpreter per case runs every point of the case.  On a debug interpreter
(one with ``sys.gettotalrefcount``) the child repeats the sweep to measure
reference and memory-block growth; a case leaks when every measured round
grew.

Environment: ``SCHEME_NOMEMORY=full`` sweeps every point; unset or empty,
every ``CALL_STRIDE``-th.  Any other value is an error.
"""

import importlib.util
import json
import os
import pathlib
import sys

import pytest

import scheme.actionhandler as actionhandler_module
from tests import nomemory
from tests.conftest import run_python

MODE = os.environ.get("SCHEME_NOMEMORY", "")
if MODE not in ("", "full"):
    raise pytest.UsageError(f"SCHEME_NOMEMORY={MODE!r}: set it to 'full' or leave it empty")
FULL = MODE == "full"

CALL_STRIDE = 1 if FULL else 3
DEBUG = hasattr(sys, "gettotalrefcount")

TESTS = pathlib.Path(__file__).resolve().parent

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi"
)


def child(call):
    """Runs `call` of tests/nomemory.py in a fresh interpreter."""
    return run_python(
        f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import nomemory
        nomemory.{call}
        """,
        check=False,
    )


def report_of(proc):
    lines = proc.stdout.strip().splitlines()
    return json.loads(lines[-1]) if proc.returncode == 0 and lines else None


def case_names():
    return list(nomemory.make_cases(actionhandler_module.ActionHandler))


# --- calls ------------------------------------------------------------------------


def leaked(deltas):
    # As CPython's runner: a leak only when every measured round grew.
    return bool(deltas) and all(d >= 1 for d in deltas)


@pytest.mark.parametrize("name", case_names())
def test_calls_survive_every_allocation_failure(name):
    proc = child(f"sweep_calls({name!r}, {CALL_STRIDE})")
    report = report_of(proc)
    assert report is not None, (
        f"the child did not come back: exit {proc.returncode}\n{proc.stderr[-3000:]}"
    )
    print(f"{name}: {report}")
    assert report["problems"] == []
    # The last point gave the outcome; every earlier one MemoryError.
    assert report["tally"] == {
        "MemoryError": report["points"] - 1,
        "outcome": 1,
        "wrong": 0,
    }
    if DEBUG:
        assert not leaked(report["refs"]), f"references grew: {report['refs']}"
        assert not leaked(report["blocks"]), f"memory blocks grew: {report['blocks']}"
