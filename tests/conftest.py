"""Shared helpers for the test suite.

The suite runs against the installed package: ``scheme`` must come from
site-packages, never from the source tree.
"""

import builtins
import gc
import json
import os
import subprocess
import sys
import textwrap
import types

import pathlib

import pytest
from hypothesis import HealthCheck, settings

# The package under test must be an installed one.  Without it, or with an
# editable install (or the sources put on the path), which would import the
# sources instead, the run stops before collecting anything, saying what to
# do (pytest_configure below).
REPO = pathlib.Path(__file__).resolve().parent.parent
try:
    import scheme
except ModuleNotFoundError:
    INSTALL_PROBLEM = ('scheme-actionhandler is not installed: run `pip install ".[test]"` '
                       "in this folder, then the tests.")
else:
    INSTALL_PROBLEM = None
    if pathlib.Path(scheme.__file__).resolve().is_relative_to(REPO):
        INSTALL_PROBLEM = (
            "The tests run against an installed package, but `scheme` comes from "
            f"the source tree ({pathlib.Path(scheme.__file__).parent}), as an editable "
            'install gives it: install it with `pip install ".[test]"` (not '
            "`pip install -e`), then run the tests again.")

if INSTALL_PROBLEM is None:
    import scheme.actionhandler as actionhandler_module  # noqa: E402
from tests.helpers import Boom, BoolRaises  # noqa: E402

# --- hypothesis profiles ----------------------------------------------------------
#
# HYPOTHESIS_PROFILE picks one: "ci" for the long run, "small" for the
# sanitizer and debug-interpreter runs, "dev" (the default) otherwise.  Every
# profile is derandomized, so a failure reproduces; an unknown name is an
# error, never a quiet fallback.
PROFILE_EXAMPLES = {"dev": 300, "ci": 5000, "small": 25}
for _name, _examples in PROFILE_EXAMPLES.items():
    settings.register_profile(
        _name,
        max_examples=_examples,
        derandomize=True,
        database=None,
        deadline=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
PROFILE = os.environ.get("HYPOTHESIS_PROFILE", "dev")
if PROFILE not in PROFILE_EXAMPLES:
    raise pytest.UsageError(
        f"HYPOTHESIS_PROFILE={PROFILE!r} names no profile; "
        f"choose one of {', '.join(PROFILE_EXAMPLES)}"
    )
settings.load_profile(PROFILE)


# --- the leak run ------------------------------------------------------------------


def pytest_addoption(parser):
    parser.addoption(
        "--leaks",
        action="store_true",
        help="measure each test for leaked references and memory blocks "
        "(a debug interpreter only)",
    )


def pytest_configure(config):
    if INSTALL_PROBLEM is not None:
        raise pytest.UsageError(INSTALL_PROBLEM)
    if config.getoption("--leaks"):
        from tests.leaks import LeakCheck

        config.pluginmanager.register(LeakCheck(), "leaks")

SOURCE_PATH = "src/scheme/actionhandler.cpp"
PREFIX = "scheme.actionhandler.ActionHandler."


def module_entries(exc):
    """The traceback entries of `exc` that name the module's source path,
    as (function name, line, frame globals, code object) tuples."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_PATH:
            out.append((code.co_name, tb.tb_lineno, tb.tb_frame.f_globals, code))
        tb = tb.tb_next
    return out


# Child interpreters run side by side: as many as the cores this process
# may use, at most 8.
_CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
WORKERS = max(1, min(8, _CORES or 1))


def run_python(source, *args, check=True, env=None):
    """Runs `source` in a fresh interpreter (for anything that changes
    process-wide import state) and returns the completed process."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONPATH", None)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source), *args],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=120,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        )
    return proc


# --- allocation failures --------------------------------------------------------

# Defines, in a child interpreter, `sweep(call)`: runs `call` once with each
# single allocation failing in turn (the first one it makes, the second, ...)
# until `settle` runs in a row ended without MemoryError, and returns the
# outcomes (the repr of a result, the type name of an exception).  Only the one allocation fails, so the interpreter goes on
# normally after it.
SWEEP = """
import json
import sys

import _testcapi


def sweep(call, settle=40, limit=20000):
    outcomes = []
    quiet = 0
    n = 0
    while quiet < settle and n < limit:
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = call()
        except Exception as exc:
            _testcapi.remove_mem_hooks()
            outcome = type(exc).__name__
        else:
            _testcapi.remove_mem_hooks()
            outcome = repr(result)
        outcomes.append(outcome)
        quiet = 0 if outcome == "MemoryError" else quiet + 1
        n += 1
    return sorted(set(outcomes))
"""


def run_sweep(source, *args):
    """Runs `source` after SWEEP in a fresh interpreter and returns the one
    line of JSON it printed last.  Skipped where the interpreter has no
    _testcapi to make allocations fail."""
    pytest.importorskip("_testcapi")
    proc = run_python(SWEEP + textwrap.dedent(source), *args)
    return json.loads(proc.stdout.splitlines()[-1])


def call_under_failing_allocations(expression, regexes=()):
    """Sweeps the call `expression` (with `A` the class, `mod` the module, `P`
    the compiled regular expression "-a") in
    a fresh interpreter: every run ends as a run without failures does, or
    in MemoryError, and some run does.  Returns the outcome without
    failures.  Lists and dicts made and kept while the call runs use up the
    interpreter's spare ones, so that each list or dict the call makes is
    an allocation of its own.  `regexes` are compiled first, so that the
    call finds them in re's cache."""
    report = run_sweep(
        """
        import scheme.actionhandler as mod

        A = mod.ActionHandler
        P = mod.re.compile("-a")
        for pattern in json.loads(sys.argv[2]):
            mod.re.compile(pattern)
        call = eval(
            "lambda: ([[] for _ in range(100)], [{} for _ in range(100)], "
            + sys.argv[1]
            + ")[2]"
        )
        outcomes = sweep(call)
        try:
            reference = repr(call())
        except Exception as exc:
            reference = type(exc).__name__
        print(json.dumps({"outcomes": outcomes, "reference": reference}))
        """,
        expression,
        json.dumps(list(regexes)),
    )
    assert report["outcomes"] == sorted({report["reference"], "MemoryError"})
    return report["reference"]


# --- traceback entries ---------------------------------------------------------


def tracebacks(exc):
    """The traceback objects of `exc`, outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


def entries(exc):
    """The (function name, line) pairs of `module_entries(exc)`."""
    return [(name, line) for name, line, _, _ in module_entries(exc)]


# --- lists left as they were ---------------------------------------------------


def same_items(lst, expected):
    """`lst` holds the very objects of `expected`, in order."""
    return len(lst) == len(expected) and all(a is b for a, b in zip(lst, expected))


def same_or_equal(result, expected):
    """Each item of `result` is its counterpart in `expected`, or of the same
    type and equal to it."""
    return len(result) == len(expected) and all(
        r is e or (type(r) is type(e) and r == e) for r, e in zip(result, expected)
    )


def snapshot(*lists):
    return [(lst, list(lst)) for lst in lists]


def assert_unchanged(snap):
    """Each list of `snapshot(...)` still holds the objects it held then."""
    for lst, before in snap:
        assert len(lst) == len(before)
        assert all(a is b for a, b in zip(lst, before))


# --- reference counts ----------------------------------------------------------


def assert_refcounts_steady(objects, work, rounds=200, *, warmed=False, collect=True):
    """Checks that `rounds` runs of `work` leave the reference count of every
    object in `objects` as it was.  Unless `warmed` says the caller has done
    so, `work` runs once first, to fill caches (re's pattern cache, the
    traceback entries' code objects); `collect` runs the cycle collector
    before each count."""
    if not warmed:
        work()
    if collect:
        gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(rounds):
        work()
    if collect:
        gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before


# --- objects whose comparisons or truth tests misbehave ------------------------


class EqGivesBoolRaises:
    """Its == answers an object whose truth test raises."""

    def __eq__(self, other):
        return BoolRaises()

    __hash__ = object.__hash__


class CountingBool:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return self.value


class StrEqRaises(str):
    def __eq__(self, other):
        raise Boom("str eq")

    __hash__ = str.__hash__


class StrEqAll(str):
    """A str that equals everything: a shortcut comparing characters misses it."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class StrEqNone(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class Recorder:
    """A flag that records every comparison made with it, runs `action` at
    the first one, and equals the names in `equals`.  Given a `log` shared
    with others it records (name, other operand) there; given none, its own
    `log` records the other operand alone."""

    def __init__(self, name, log=None, action=None, equals=()):
        self.name = name
        self.shared = log is not None
        self.log = log if self.shared else []
        self.action = action
        self.equals = equals

    def __eq__(self, other):
        self.log.append((self.name, other) if self.shared else other)
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return other in self.equals

    __hash__ = object.__hash__

    def __repr__(self):
        return f"Recorder({self.name!r})"


# --- stand-ins for the module's `re` -------------------------------------------


class RecordingRe:
    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    def fullmatch(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


class HashesLikeRe:
    """A key that hashes like "re" and whose == raises."""

    def __hash__(self):
        return hash("re")

    def __eq__(self, other):
        raise Boom(f"compared with {other!r}")


def _re_lookup_compares_a_raising_key(mod, monkeypatch):
    # Once "re" is gone, its lookup in the module dictionary meets the key.
    # Both as items, so that the key goes before "re" comes back.
    monkeypatch.delitem(vars(mod), "re")
    monkeypatch.setitem(vars(mod), HashesLikeRe(), None)


def _re_lookup_runs_a_raising_builtins_hook(mod, monkeypatch):
    def __getattr__(name):
        raise Boom(f"builtins has no {name}")

    monkeypatch.delattr(mod, "re")
    monkeypatch.delattr(builtins, "re", raising=False)
    monkeypatch.setattr(builtins, "__getattr__", __getattr__, raising=False)


# Ways for the lookup of the global `re` to fail otherwise than by its
# absence: set up with (module, monkeypatch), each raises Boom.
FAILING_RE_LOOKUPS = {
    "module key compared": _re_lookup_compares_a_raising_key,
    "builtins hook": _re_lookup_runs_a_raising_builtins_hook,
}


def broken_re_objects():
    """(stand-in for `re`, the exception a fullmatch through it raises), fresh
    objects at every call."""
    return [
        (object(), AttributeError),
        (types.SimpleNamespace(fullmatch=lambda pattern, flag: BoolRaises()), Boom),
        (type("NotCallable", (), {"fullmatch": 3})(), TypeError),
    ]


@pytest.fixture
def mod():
    return actionhandler_module


@pytest.fixture
def AH():
    return actionhandler_module.ActionHandler

