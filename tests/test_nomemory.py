"""Allocation failures: each allocation point of a path through the module
fails in turn, and the module must give its outcome, MemoryError, or the
exception its failing step raises anyway; never crash, never touch the
caller's lists, never leak; and a call right after works.

A point N makes allocation N and every one after it fail
(``_testcapi.set_nomemory(N, 0)``); the sweep runs N = 0, 1, 2, ... until a
call succeeds with the failures armed, which means no allocation point is
left.  The children that run the sweeps are in tests/nomemory.py.

* Calls: one child interpreter per case runs every point of the case.  On
  a debug interpreter (one with ``sys.gettotalrefcount``) the child repeats
  the sweep to measure reference and memory-block growth; a case leaks when
  every measured round grew.
* The import of scheme.actionhandler: one fresh interpreter per point.  At
  some points the interpreter hangs or dies in its own import code whatever
  it imports.  So every point where the module's child does not come back
  normally is held against a control: the stdlib extension module
  ``termios``, linked into a package laid out as the installed ``scheme``
  is, so that its import takes the same steps.  Both imports walk the same
  code up to the extension's own execution, but their allocation counts
  drift apart by a few, so the control is tried at the same point and at
  its neighbours up to ``DRIFT`` away.  A point where the control goes wrong
  in the same way is the interpreter's, and is reported as such; a point
  where only the module's child goes wrong fails the test.  The child
  imports ``re`` and ``typing``, which the module imports, beforehand: the
  interpreter spins forever when a source module fails to load while every
  allocation fails, and that says nothing about the module.

Each test prints what it found (points, outcomes, the interpreter's own
points, the reference and block deltas): ``pytest -rP`` or ``-s`` shows it.

Environment: ``SCHEME_NOMEMORY=full`` sweeps every point (a few minutes);
unset or empty, the calls take every ``CALL_STRIDE``-th point and the
import every ``IMPORT_STRIDE``-th, up to ``IMPORT_POINTS`` points.  Any other
value is an error.
"""

import concurrent.futures
import importlib.util
import json
import os
import pathlib
import signal
import sys

import pytest

import scheme.actionhandler as actionhandler_module
from tests import nomemory
from tests.conftest import WORKERS, run_python
from tests.leaks import leaked

MODE = os.environ.get("SCHEME_NOMEMORY", "")
if MODE not in ("", "full"):
    raise pytest.UsageError(f"SCHEME_NOMEMORY={MODE!r}: set it to 'full' or leave it empty")
FULL = MODE == "full"

CALL_STRIDE = 1 if FULL else 3
IMPORT_STRIDE = 1 if FULL else 23
IMPORT_POINTS = None if FULL else 20
DRIFT = 12
DEBUG = hasattr(sys, "gettotalrefcount")
# How long an import child may take once the failures are armed before it
# counts as hung (normally it needs a few milliseconds); a hang that the
# control does not share is tried again with the longer time.
HANG = 1.0 if DEBUG else 0.5
HANG_AGAIN = 15.0
CONTROL = "termios"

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


# --- the import ------------------------------------------------------------------


@pytest.fixture(scope="module")
def control_parent(tmp_path_factory):
    """A directory holding a package laid out as the installed `scheme`
    directory is, entry for entry, with the control extension module in
    place of scheme.actionhandler."""
    found = importlib.util.find_spec(CONTROL)
    origin = found.origin if found is not None else None
    if not origin or not origin.endswith(".so"):
        pytest.skip(f"{CONTROL} is no shared extension module here")
    installed = pathlib.Path(actionhandler_module.__file__).parent
    parent = tmp_path_factory.mktemp("control")
    package = parent / "twinpkg"
    package.mkdir()
    for entry in sorted(installed.iterdir()):
        if entry.name == pathlib.Path(actionhandler_module.__file__).name:
            (package / pathlib.Path(origin).name).symlink_to(origin)
        elif entry.is_dir():
            (package / entry.name).mkdir()
        elif entry.name == "__init__.py":
            (package / entry.name).write_text("")
        else:
            (package / entry.name.replace("actionhandler", CONTROL)).write_text("")
    return str(parent)


def import_point(name, n, hang, parent=None):
    """(kind, detail) of importing `name` at point n in a fresh interpreter:
    "ok" (the child checked the import and found nothing wrong), "wrong"
    (it found something), "hang", "crash" (a signal or a fatal error) or
    "exit" (any other abnormal end)."""
    proc = child(f"sweep_import({name!r}, {n}, {hang}, {parent!r})")
    report = report_of(proc)
    if report is not None:
        if report["problems"]:
            return "wrong", "; ".join(report["problems"])
        return "ok", report["first"]
    tail = proc.stderr[-1500:]
    # The child's hang timer ends it by SIGALRM.
    if proc.returncode == -signal.SIGALRM:
        return "hang", tail
    if proc.returncode < 0 or "Fatal Python error" in proc.stderr:
        return "crash", f"exit {proc.returncode}: {tail}"
    return "exit", f"exit {proc.returncode}: {tail}"


def ranges(points):
    """'1-3, 7' for [1, 2, 3, 7]."""
    out = []
    for n in sorted(points):
        if out and out[-1][1] == n - 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return ", ".join(f"{a}-{b}" if a != b else f"{a}" for a, b in out)


NAME = "scheme.actionhandler"


def judge(pool, ours, control_parent):
    """Holds every point where ours went wrong against the control nearby.
    Returns (the interpreter's points as {kind: [points]}, failures as
    {point: (kind, detail)})."""
    control = f"twinpkg.{CONTROL}"
    controls = {}

    def control_at(points):
        points = sorted({p for p in points if p >= 0 and p not in controls})
        outcomes = pool.map(
            lambda p: import_point(control, p, HANG, control_parent), points
        )
        controls.update(zip(points, outcomes))

    suspects = {p: kind for p, (kind, _) in ours.items() if kind != "ok"}
    interpreter = {}
    for drift in range(DRIFT + 1):
        open_ = [p for p in suspects if p not in interpreter]
        control_at([p + d for p in open_ for d in (-drift, drift)])
        for p in open_:
            if any(controls.get(q, ("ok",))[0] == suspects[p] for q in (p - drift, p + drift)):
                interpreter[p] = suspects[p]
    failures = {p: ours[p] for p in suspects if p not in interpreter}
    # A hang of ours alone may be a slow machine: given time, the point
    # must come back normally.
    hangs = [p for p, (kind, _) in failures.items() if kind == "hang"]
    again = pool.map(lambda p: import_point(NAME, p, HANG_AGAIN), hangs)
    for p, outcome in zip(hangs, again):
        if outcome[0] == "ok":
            del failures[p]
        else:
            failures[p] = outcome
    by_kind = {}
    for p, kind in interpreter.items():
        by_kind.setdefault(kind, []).append(p)
    return by_kind, failures


def summary(ours, by_kind, failures):
    firsts = {}
    for kind, first in ours.values():
        if kind == "ok":
            firsts[first] = firsts.get(first, 0) + 1
    own = "; ".join(f"{kind} at {ranges(points)}" for kind, points in sorted(by_kind.items()))
    print(
        f"import sweep: {len(ours)} points up to {max(ours)}; the first import gave {firsts}; "
        f"the interpreter's own: {own or 'none'}"
    )
    return "\n".join(
        f"point {p}: {kind} (the control at {p - DRIFT}..{p + DRIFT} did not)\n{detail}"
        for p, (kind, detail) in sorted(failures.items())
    )


def sweep_ours(pool):
    """Ours at points 0, IMPORT_STRIDE, ... in batches until the import
    succeeds with the failures armed (at most IMPORT_POINTS points):
    {point: (kind, detail)}."""
    ours = {}
    n = 0
    while IMPORT_POINTS is None or len(ours) < IMPORT_POINTS:
        room = WORKERS if IMPORT_POINTS is None else min(WORKERS, IMPORT_POINTS - len(ours))
        batch = [n + i * IMPORT_STRIDE for i in range(room)]
        n = batch[-1] + IMPORT_STRIDE
        ours.update(zip(batch, pool.map(lambda p: import_point(NAME, p, HANG), batch)))
        if ("ok", None) in ours.values():
            break
    return ours


def test_import_survives_every_allocation_failure(control_parent):
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        ours = sweep_ours(pool)
        if FULL:
            assert ("ok", None) in ours.values(), f"the import still fails at {max(ours)}"
        by_kind, failures = judge(pool, ours, control_parent)
    report = summary(ours, by_kind, failures)
    assert not failures, report
