"""Regular-expression tests of delete and replace, next to re's own machinery.

With `regex` True, delete calls re.fullmatch(pattern, flag) for every pair
its walk reaches, and so does replace for every rule whose "regex" is true.
Where the real call would only find the pattern in re's cache and match
with it, the module may match with that compiled pattern itself; a caller
must not be able to tell.  So every scenario here checks what a caller can
see against the plain-Python twin of tests/model.py, started from the same
state: the result or the exception and its traceback, every call into the
caller's code in order, the contents and order of re's caches, and the
frames that trace functions, profilers and monitoring tools are shown.

The scenarios change process-wide state (re's functions and caches,
builtins, trace functions, signal handlers), so each runs in a fresh
interpreter and prints "ok" when the module and the twin agree.  Most pairs
are cache hits, so that a faster route that ignored the condition under test
would be taken, and seen.
"""

import pathlib
import sys

import pytest

from tests.conftest import run_python

MODEL = pathlib.Path(__file__).resolve().parent / "model.py"
TWO_CACHES = sys.version_info >= (3, 12)

# --- the child ------------------------------------------------------------------
#
# Run as `python -c CHILD model.py SCENARIO SHAPE`.

CHILD = r'''
import builtins
import copy
import enum
import functools
import gc
import importlib.util
import math
import os
import re
import signal
import sys
import threading
import time
import types

import scheme.actionhandler as mod
from scheme.actionhandler import ActionHandler as AH

_spec = importlib.util.spec_from_file_location("model", sys.argv[1])
_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_model)
TWIN = _model.ActionHandlerTwin(mod.__dict__)

SOURCE_PATH = "src/scheme/actionhandler.cpp"
LINE = {"delete": 16, "replace": 51}
RE_DIR = os.path.dirname(re.__file__) + os.sep
TWO_CACHES = sys.version_info >= (3, 12)
FIRST = "_cache2" if TWO_CACHES else "_cache"
FULL = re._MAXCACHE2 if TWO_CACHES else re._MAXCACHE
MISSING = object()

REAL_TYPE = type
REAL_ISINSTANCE = isinstance
REAL_FULLMATCH = re.fullmatch
REAL_COMPILE = re._compile
REAL_MONITORING = getattr(sys, "monitoring", None)
FULLMATCH_CODE = REAL_FULLMATCH.__code__
COMPILE_CODE = REAL_COMPILE.__code__
RE_CODES = {FULLMATCH_CODE: "fullmatch", COMPILE_CODE: "_compile"}

# Compiled before each run, so that every pair is a hit.  The flags are
# chosen so that re.match, or matching with re.IGNORECASE, gives another
# answer than re.fullmatch for some of them.
PATTERNS = ["-O.", "-g", "-W[a-z]+", "-f(no-)?pic", "-m(32|64)"]
FLAGS = ["-O2", "-Wall", "-x", "-fpic", "-gdwarf", "-m64", "-FNO-PIC", "-g", "-O"]

CALLS = []    # what the caller's code was asked, in order
ARGS = []     # the arguments of the run in progress
PENDING = []  # an action that the caller's code runs once, mid-call
UNPRIMED = []  # set: the scenario wants the module to meet re afresh


# --- inputs and what a caller sees of a run ---------------------------------------

def regex_rules(patterns):
    """A rule for each pattern; a dict among the patterns is a rule itself."""
    return [p if REAL_ISINSTANCE(p, dict) else
            {"pattern": p, "replacement": ["<%d>" % i], "regex": True}
            for i, p in enumerate(patterns)]


def inputs(shape, patterns, flags):
    """The method and the arguments that walk `patterns` over `flags`: delete;
    replace with regular-expression rules alone; or those rules among enough
    equality rules for an index of them, with flags that an equality rule
    matches before all of the regular expressions, after all, and between."""
    if shape == "delete":
        return "delete", [list(patterns), list(flags), True]
    rules = regex_rules(patterns)
    if shape == "replace":
        return "replace", [rules, list(flags)]
    equality = [{"pattern": "-e%d" % i, "replacement": ["=%d" % i]} for i in range(24)]
    equality[3]["regex"] = False
    equality[5]["regex"] = None
    mixed = equality[:2]
    for i, rule in enumerate(rules):
        mixed += [rule, equality[2 + i]]
    mixed += equality[2 + len(rules):]
    return "replace", [mixed, list(flags) + ["-e0", "-e23", "-e3"]]


def plain(value):
    """`value` as data whose comparison runs none of its own methods."""
    if REAL_ISINSTANCE(value, str):
        return (REAL_TYPE(value).__name__, str.__str__(value))
    if REAL_ISINSTANCE(value, tuple):
        return tuple(plain(v) for v in value)
    if REAL_ISINSTANCE(value, re.Pattern):
        return ("Pattern", value.pattern, value.flags)
    return value


def cache_state():
    names = ("_cache", "_cache2") if TWO_CACHES else ("_cache",)
    return [[(k[0].__name__, plain(k[1]), int(k[2])) for k in getattr(re, name)]
            for name in names]


def texts(patterns):
    """The patterns that re can compile, as plain strs and bytes."""
    out = []
    for p in patterns:
        if REAL_ISINSTANCE(p, str):
            out.append(str.__str__(p))
        elif REAL_ISINSTANCE(p, bytes):
            out.append(p)
    return out


def prime():
    """A call of each method, twice: the module has looked up `re` and met
    the real one, with its functions as they are now.  Not in a scenario
    about what the module meets first (see `first_met`)."""
    if UNPRIMED:
        return
    for _ in range(2):
        AH.delete(["-p"], ["-p"], True)
        AH.replace([{"pattern": "-p", "replacement": ["-p"], "regex": True}], ["-p"])


def prepare(warm, fill=0):
    """re's caches in a known state: `warm` compiled in order, then `fill`
    other patterns, so that `warm` are the oldest entries."""
    prime()
    Compiles.count = 0
    re.purge()
    for p in warm:
        re.compile(p)
    for i in range(fill):
        re.compile("-fill%d" % i)


def run(impl, method, args):
    try:
        return getattr(impl, method)(*args)
    except Exception as exc:
        return exc


def frames_of(exc):
    """The (file, function, line) of each traceback entry of `exc`."""
    frames = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        frames.append((code.co_filename, code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return frames


def described(method, out, native):
    """A result, or an exception with the frames from the first of re's on;
    for the module, the frame before those must be its own entry."""
    if not REAL_ISINSTANCE(out, BaseException):
        return ["returned", [plain(x) for x in out]]
    frames = frames_of(out)
    first = next((i for i, f in enumerate(frames) if f[0].startswith(RE_DIR)), None)
    if native:
        entry = (SOURCE_PATH, "scheme.actionhandler.ActionHandler." + method, LINE[method])
        assert first is None or frames[first - 1] == entry, frames
    tail = [] if first is None else frames[first:]
    return ["raised", REAL_TYPE(out).__name__, str(out),
            [(os.path.basename(f), name, line) for f, name, line in tail]]


def compare(shape, patterns=PATTERNS, flags=FLAGS, warm=None, fill=0,
            install=None, uninstall=None):
    """Runs the module, then the twin, on copies of the same arguments from
    the same state of re's caches, with `install` before and `uninstall`
    after each run; checks that they did the same, and returns what the
    module did: (outcome, calls, caches)."""
    method, args = inputs(shape, patterns, flags)
    seen = []
    for native, impl in ((True, AH), (False, TWIN)):
        prepare(texts(patterns) if warm is None else warm, fill)
        ARGS[:] = copy.deepcopy(args)
        CALLS.clear()
        if install is not None:
            install()
        try:
            out = run(impl, method, ARGS)
        finally:
            if uninstall is not None:
                uninstall()
        seen.append((described(method, out, native), list(CALLS), cache_state()))
    for what, mine, twins in zip(("outcome", "calls", "caches"), *seen):
        assert mine == twins, "%s differ\nmodule: %r\ntwin:   %r" % (what, mine, twins)
    return seen[0]


# --- the caller's code ---------------------------------------------------------------

def recorder(fn, label, keep=None):
    """`fn` behind a wrapper that records its calls (those that `keep` picks)."""
    def wrapper(*args, **kwargs):
        if keep is None or keep(*args):
            CALLS.append((label, plain(args)))
        return fn(*args, **kwargs)
    return wrapper


def swapped(obj, name, make):
    """install and uninstall that bind `obj.name` to a new `make()` and back."""
    old = getattr(obj, name, MISSING)

    def install():
        setattr(obj, name, make())

    def uninstall():
        if old is MISSING:
            delattr(obj, name)
        else:
            setattr(obj, name, old)

    return {"install": install, "uninstall": uninstall}


def recording_fullmatch():
    return recorder(REAL_FULLMATCH, "fullmatch")


def recording_compile():
    return recorder(REAL_COMPILE, "_compile")


def of_regex_flag(*args):
    return len(args) == 2 and args[1] is re.RegexFlag


def of_a_str(*args):
    return len(args) == 1 and REAL_ISINSTANCE(args[0], str)


# Code for re's functions, reading re's globals once in place.
def _matching_at_start(pattern, string, flags=0):
    return _compile(pattern, flags).match(string)


def _ignoring_case(pattern, flags):
    return _compiler.compile(pattern, flags | 2)


def in_place(function, attribute, value):
    return swapped(function, attribute, lambda: value)


def module_copy():
    fake = types.ModuleType("re")
    fake.__dict__.update(re.__dict__)
    fake.fullmatch = recording_fullmatch()
    return fake


def own_globals():
    namespace = dict(re.__dict__, _compile=recording_compile())
    return types.FunctionType(FULLMATCH_CODE, namespace, "fullmatch",
                              REAL_FULLMATCH.__defaults__)


def rebound_cache(make):
    """install and uninstall that rebind the cache `_compile` reads first;
    uninstall records what the new one then holds."""
    old = getattr(re, FIRST)

    def install():
        setattr(re, FIRST, make())

    def uninstall():
        new = getattr(re, FIRST)
        CALLS.append(("new cache", [(k[0].__name__, plain(k[1]), k[2]) for k in new]))
        setattr(re, FIRST, old)

    return {"install": install, "uninstall": uninstall}


def ignoring_case_cache():
    return {(str, p, 0): re.compile(p, re.IGNORECASE) for p in PATTERNS}


class StrSub(str):
    pass


class Hashed(str):
    def __hash__(self):
        CALLS.append(("hash", str.__str__(self)))
        return str.__hash__(self)


class Compared(str):
    def __eq__(self, other):
        CALLS.append(("eq", plain(self), plain(other)))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Compiles(str):
    """Its hash compiles a new pattern, which evicts the oldest entry of a
    full cache."""

    count = 0

    def __hash__(self):
        Compiles.count += 1
        re.compile("-new%d" % Compiles.count)
        return str.__hash__(self)


def instancecheck():
    def install():
        enum.EnumType.__instancecheck__ = recorder(
            type.__instancecheck__, "__instancecheck__",
            keep=lambda cls, obj: cls is re.RegexFlag)

    def uninstall():
        del enum.EnumType.__instancecheck__

    return {"install": install, "uninstall": uninstall}


def changes_result(shape, change):
    """Compares the run with `change`, which must make a difference."""
    changed = compare(shape, **change)[0]
    assert changed != compare(shape)[0], "the change made no difference"


SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


@scenario
def other_object_as_re(shape):
    assert compare(shape, **swapped(
        mod, "re", lambda: types.SimpleNamespace(fullmatch=recording_fullmatch())))[1]


@scenario
def module_copy_as_re(shape):
    assert compare(shape, **swapped(mod, "re", module_copy))[1]


@scenario
def fullmatch_replaced(shape):
    assert compare(shape, **swapped(re, "fullmatch", recording_fullmatch))[1]


@scenario
def fullmatch_wrapped(shape):
    wrap = lambda: functools.wraps(REAL_FULLMATCH)(recording_fullmatch())
    assert compare(shape, **swapped(re, "fullmatch", wrap))[1]


@scenario
def fullmatch_with_other_globals(shape):
    # re's own code, reading another _compile
    assert compare(shape, **swapped(re, "fullmatch", own_globals))[1]


@scenario
def compile_replaced(shape):
    assert compare(shape, **swapped(re, "_compile", recording_compile))[1]


@scenario
def compile_wrapped(shape):
    wrap = lambda: functools.wraps(REAL_COMPILE)(recording_compile())
    assert compare(shape, **swapped(re, "_compile", wrap))[1]


@scenario
def fullmatch_code_changed(shape):
    changes_result(shape, in_place(REAL_FULLMATCH, "__code__", _matching_at_start.__code__))


@scenario
def fullmatch_defaults_changed(shape):
    changes_result(shape, in_place(REAL_FULLMATCH, "__defaults__", (re.IGNORECASE,)))


@scenario
def compile_code_changed(shape):
    changes_result(shape, in_place(REAL_COMPILE, "__code__", _ignoring_case.__code__))


@scenario
def cache_rebound_empty(shape):
    assert compare(shape, **rebound_cache(dict))[1][-1][1]


@scenario
def cache_rebound_other_entries(shape):
    changes_result(shape, rebound_cache(ignoring_case_cache))


@scenario
def isinstance_replaced(shape):
    make = lambda: recorder(REAL_ISINSTANCE, "isinstance", keep=of_regex_flag)
    assert compare(shape, **swapped(builtins, "isinstance", make))[1]


@scenario
def isinstance_in_re_namespace(shape):
    make = lambda: recorder(REAL_ISINSTANCE, "isinstance", keep=of_regex_flag)
    assert compare(shape, **swapped(re, "isinstance", make))[1]


@scenario
def type_replaced(shape):
    make = lambda: recorder(REAL_TYPE, "type", keep=of_a_str)
    assert compare(shape, **swapped(builtins, "type", make))[1]


@scenario
def instancecheck_on_the_enum_metaclass(shape):
    assert compare(shape, **instancecheck())[1]
    # and with it removed again
    assert "__instancecheck__" not in vars(enum.EnumType)
    compare(shape)


@scenario
def str_subclass_pattern(shape):
    # the real call's key is (StrSub, "-g", 0): a miss, and an insertion
    patterns = [PATTERNS[0], StrSub(PATTERNS[1]), *PATTERNS[2:]]
    caches = compare(shape, patterns)[2]
    assert ("StrSub", ("StrSub", "-g"), 0) in caches[-1]


@scenario
def str_subclass_pattern_hash(shape):
    patterns = [PATTERNS[0], Hashed(PATTERNS[1]), *PATTERNS[2:]]
    assert compare(shape, patterns)[1]


@scenario
def str_subclass_flag(shape):
    flags = [Compared(f) if i % 2 else f for i, f in enumerate(FLAGS + ["-e0", "-e23", "-e3"])]
    assert compare(shape, flags=flags)[1]


@scenario
def bytes_pattern(shape):
    outcome = compare(shape, ["-g", b"-O."], ["-O2"])[0]
    assert outcome[:2] == ["raised", "TypeError"] and outcome[3][0][1] == "fullmatch"


@scenario
def compiled_pattern(shape):
    compare(shape, ["-g", re.compile("-O."), *PATTERNS[2:]])


@scenario
def compile_from_hash_evicting(shape):
    # The cache is full, the patterns its oldest entries: what the hash
    # compiles evicts the ones the walk comes to next.
    patterns = [*PATTERNS[:2], Compiles("-b."), *PATTERNS[2:]]
    compare(shape, patterns, fill=FULL - len(PATTERNS) - 1)


# --- re's caches -----------------------------------------------------------------------

@scenario
def cache_hits(shape):
    prepare(PATTERNS)
    before = cache_state()
    assert compare(shape)[2] == before


@scenario
def cache_misses_insert(shape):
    compare(shape, warm=PATTERNS[::2])


@scenario
def cache_misses_evict(shape):
    compare(shape, warm=PATTERNS[::2], fill=FULL - len(PATTERNS[::2]))


@scenario
def cache_second_level_only(shape):
    # In _cache but pushed out of _cache2: found there, and moved to the end.
    compare(shape, fill=re._MAXCACHE2)


# --- trace functions, profilers, monitoring tools, and other actions mid-call ----------

def tracer(frame, event, arg):
    if event == "call" and frame.f_code in RE_CODES:
        CALLS.append(("call", RE_CODES[frame.f_code]))


def profiler(frame, event, arg):
    if event == "call" and frame.f_code in RE_CODES:
        CALLS.append(("call", RE_CODES[frame.f_code]))
    elif event == "c_call" and REAL_ISINSTANCE(getattr(arg, "__self__", None), re.Pattern):
        CALLS.append(("c_call", arg.__name__))


TOOL = 4


def on_start(code, offset):
    if code in RE_CODES:
        CALLS.append(("start", RE_CODES[code]))


def monitoring_on():
    sys.monitoring.use_tool_id(TOOL, "regex tests")
    sys.monitoring.register_callback(TOOL, sys.monitoring.events.PY_START, on_start)
    sys.monitoring.set_events(TOOL, sys.monitoring.events.PY_START)


def monitoring_off():
    if sys.monitoring.get_tool(TOOL) is not None:
        sys.monitoring.set_events(TOOL, 0)
        sys.monitoring.register_callback(TOOL, sys.monitoring.events.PY_START, None)
        sys.monitoring.free_tool_id(TOOL)


def set_global(obj, name, make):
    return lambda: setattr(obj, name, make())


# name: (what runs, what undoes it after the run)
ACTIONS = {
    "settrace": (lambda: sys.settrace(tracer), lambda: sys.settrace(None)),
    "setprofile": (lambda: sys.setprofile(profiler), lambda: sys.setprofile(None)),
    "monitoring": (monitoring_on, monitoring_off),
    "purge": (re.purge, None),
    "rebind_fullmatch": (set_global(re, "fullmatch", recording_fullmatch),
                         lambda: setattr(re, "fullmatch", REAL_FULLMATCH)),
    "replace_re": (set_global(mod, "re", lambda: types.SimpleNamespace(
                       fullmatch=recording_fullmatch())),
                   lambda: setattr(mod, "re", re)),
    "swap_pattern": (lambda: swap_first_pattern(), None),
    # re's module given another class, which changes no dict
    "module_class": (lambda: setattr(re, "__class__", ModuleSub),
                     lambda: setattr(re, "__class__", types.ModuleType)),
}


def swap_first_pattern():
    """The first pattern of the run becomes another one that re has cached,
    with re's caches left as they are."""
    method_args = ARGS[0]
    for i, p in enumerate(method_args):
        if REAL_TYPE(p) is str and p == PATTERNS[0]:
            method_args[i] = PATTERNS[2]
            return
        if REAL_TYPE(p) is dict and p.get("regex") is True and p["pattern"] == PATTERNS[0]:
            p["pattern"] = PATTERNS[2]
            return
    raise AssertionError("no pattern to swap")


def run_pending():
    if PENDING:
        name = PENDING.pop()
        CALLS.append(("action", name))
        ACTIONS[name][0]()


class Runs(str):
    """A pattern whose hash runs the pending action."""

    def __hash__(self):
        run_pending()
        return str.__hash__(self)


def forget_subclass_keys():
    """Takes the entries of str-subclass patterns out of re's caches."""
    for name in ("_cache", "_cache2"):
        cache = getattr(re, name, {})
        for key in list(cache):
            if REAL_TYPE(key[1]) not in (str, bytes):
                del cache[key]


class Finalised(str):
    """A flag whose finaliser runs the pending action, once the walk has let
    it go; it first takes the entry that the pattern which dropped it left in
    re's caches out again, so that the steps after it meet re's caches as
    plain as before."""

    def __del__(self):
        if PENDING:
            forget_subclass_keys()
        run_pending()


class Looked(dict):
    """A rule whose lookups run the pending action."""

    def __getitem__(self, key):
        run_pending()
        return dict.__getitem__(self, key)


class Removes(str):
    """A pattern whose hash takes the Finalised flag out of the run's list,
    so that the walk holds the last reference to it, until the next flag."""

    def __hash__(self):
        flags = ARGS[1]
        for i, flag in enumerate(flags):
            if REAL_TYPE(flag) is Finalised:
                flags[i] = "-F1"
        return str.__hash__(self)


class Collects(str):
    """A pattern whose hash collects the garbage made before the run."""

    def __hash__(self):
        if COLLECT:
            COLLECT.clear()
            gc.collect()
        return str.__hash__(self)


COLLECT = []


class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        run_pending()


def midcall(shape, trigger, action):
    """`action` taken before the call or by the caller's code in it: from a
    pattern's hash, from the finaliser of a flag dropped between two flags,
    from the finaliser of garbage collected from a pattern's hash, or from
    the lookup of a rule's items.  The pairs after it must see it."""
    undo = ACTIONS[action][1]
    patterns, flags = list(PATTERNS), FLAGS
    if trigger == "hash":
        patterns.insert(1, Runs("-b."))
    elif trigger == "rule_lookup":
        patterns.insert(1, Looked(pattern="-b.", replacement=["<b>"], regex=True))
    elif trigger == "dropped_flag":
        # after a flag that no caller's code takes part in
        flags = [FLAGS[0], Finalised("-F1"), *FLAGS[1:]]
        patterns.insert(2, Removes("-F."))
    elif trigger == "collected":
        patterns.insert(1, Collects("-b."))

    def install():
        PENDING[:] = [action]
        if trigger == "before":
            run_pending()
        elif trigger == "collected":
            gc.disable()
            COLLECT[:] = [True]
            Cycle()

    def uninstall():
        gc.enable()
        if undo is not None:
            undo()
        assert not PENDING, "the action did not run"

    calls = compare(shape, patterns, flags, install=install, uninstall=uninstall)[1]
    assert len(calls) > 1 or action in ("purge", "swap_pattern")


# --- failures ---------------------------------------------------------------------------

@scenario
def invalid_pattern_first(shape):
    outcome = compare(shape, ["(", *PATTERNS], ["-x"], warm=PATTERNS)[0]
    assert outcome[1] == re.error.__name__
    assert [f[1] for f in outcome[3][:2]] == ["fullmatch", "_compile"], outcome


@scenario
def invalid_pattern_after_hits(shape):
    outcome = compare(shape, [*PATTERNS, "("], ["-O2", "-x", "-g"], warm=PATTERNS)[0]
    assert outcome[1] == re.error.__name__
    assert [f[1] for f in outcome[3][:2]] == ["fullmatch", "_compile"], outcome


# --- another thread between the steps --------------------------------------------------

class Yields(str):
    """A pattern whose hash lets other threads run."""

    def __hash__(self):
        time.sleep(0)
        return str.__hash__(self)


@scenario
def thread_purging_and_compiling(shape):
    patterns = [*PATTERNS[:2], Yields("-b."), *PATTERNS[2:]]
    method, args = inputs(shape, patterns, FLAGS)
    expected = described(method, getattr(TWIN, method)(*copy.deepcopy(args)), False)
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            re.purge()
            for p in PATTERNS:
                re.compile(p)
            for _ in range(50):
                i += 1
                re.compile("-churn%d" % (i % 1000))

    thread = threading.Thread(target=churn)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    rounds = 0
    try:
        thread.start()
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            got = described(method, getattr(AH, method)(*copy.deepcopy(args)), True)
            assert got == expected, (got, expected)
            rounds += 1
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert rounds > 0


# --- caller's code that the matcher itself runs -----------------------------------------

LONG_PATTERN = "(?:ab)*"
LONG_MISS = "(?:ab)*c"  # as long to match, and no match
LONG_FLAG = "ab" * 1_000_000  # a long match: the matcher checks for signals on the way
HELD = []
KEPT = []


class Stop(Exception):
    pass


def timer_in_match(act, setup=None, cleanup=None, flag=LONG_FLAG, settle=True):
    """install and uninstall for a timer whose handler runs `act(frame)` once
    the walk holds the long flag (it tries again later when the walk does
    not yet hold it); with `settle`, only when it has held it a moment
    already, so that the match has begun.  `setup` runs before the timer is
    set, `cleanup` after it is stopped."""
    held_before = []

    def handler(signum, frame):
        if sys.getrefcount(flag) <= HELD[0]:
            held_before.clear()
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            return
        if settle and not held_before:
            held_before.append(True)
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            return
        act(frame)

    def install():
        if setup is not None:
            setup()
        HELD[:] = [sys.getrefcount(flag)]
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.002)

    def uninstall():
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        if cleanup is not None:
            cleanup()

    return {"install": install, "uninstall": uninstall}


def in_match(name):
    """The timer of a handler that `name` tells what to do, run in the
    middle of the long match."""
    def act(frame):
        # Only "records" looks at the frame (the one thing that differs).
        where = RE_CODES.get(frame.f_code, "caller") if name == "records" else None
        CALLS.append(("handler", where))
        if name == "raises":
            raise Stop("from the handler")
        if name == "purges":
            re.purge()
        elif name == "changes_replacement":
            ARGS[0][0]["replacement"] = ["OTHER"]
        elif name == "clears_rules":
            ARGS[0].clear()
        elif name == "replaces_rules":
            # The rules kept alive elsewhere, the list left with one that is
            # no dict: the walk goes on after the rule it tested.
            KEPT[:] = ARGS[0]
            ARGS[0][:] = [42]
        elif name == "replaces_rules_by_two":
            KEPT[:] = ARGS[0]
            ARGS[0][:] = [{"pattern": "-p", "replacement": []}, 42]
        elif name == "rewrites_rule":
            # The rule being tested: another pattern, one that matches, and
            # another replacement, while the walk holds the values it read.
            rule = next(r for r in ARGS[0] if r.get("regex") is True)
            rule["pattern"] = LONG_PATTERN
            rule["replacement"] = ["OTHER"]

    def setup():
        if name == "rewrites_rule":
            # A replacement that only the rule holds, as a rule made by the
            # caller's code holds it.
            rule = next(r for r in ARGS[0] if r.get("regex") is True)
            rule["replacement"] = ["".join(["<", "r", ">"])]

    return timer_in_match(act, setup)


# A match that the matcher never interrupts (a repeat of one set, then a
# miss): a signal that arrives meanwhile waits until the match returns, and
# its handler runs then, inside the call, in re's frame.
UNCHECKED_PATTERN = "[ab]*c"
UNCHECKED_FLAG = "a" * 20_000_000


@scenario
def signal_after_unchecked_match(shape):
    def act(frame):
        CALLS.append(("handler",))
        ARGS[1].append("-zz")

    calls = compare(shape, [UNCHECKED_PATTERN], ["-x", UNCHECKED_FLAG],
                    **timer_in_match(act, flag=UNCHECKED_FLAG, settle=False))[1]
    assert calls == [("handler",)], calls


def signal_in_match(shape, name):
    misses = ("rewrites_rule", "replaces_rules", "replaces_rules_by_two")
    pattern = LONG_MISS if name in misses else LONG_PATTERN
    # Where the rules change, a flag before the long one first: the walk
    # has then met the rules, and takes the long flag's test itself.
    flags = ["-x", LONG_FLAG] if name.startswith("replaces_rules") else [LONG_FLAG]
    calls = compare(shape, [pattern], flags, **in_match(name))[1]
    assert calls and calls[0][0] == "handler", calls


# What a handler run by the matcher changes, after the walk has passed many
# patterns together (those that each flag's leading characters rule out):
# the flags after the long one must see it.  The patterns are plain strs,
# each cached, so that nothing else in the call runs the caller's code.
SIFTED = ["-x", "-O2", "-q", "-Wall", "-fpic", "-zz"]


def swap_to(text):
    """The first pattern of the run becomes `text` (cached as well), in
    place, with re's caches left as they are."""
    target = ARGS[0]
    if REAL_TYPE(target[0]) is str:
        target[0] = text
    else:
        next(r for r in target if r.get("regex") is True)["pattern"] = text


def sifted_then_changed(shape, name):
    # The long pattern first: the walk holds the long flag for its test
    # alone, so the handler runs in the middle of that match.
    patterns = [LONG_PATTERN, *PATTERNS]
    undo = []

    def act(frame):
        CALLS.append(("handler",))
        if name == "swaps_pattern":
            swap_to("-q")
        elif name == "purges":
            re.purge()
        else:
            ACTIONS[name][0]()
            undo.append(ACTIONS[name][1])

    def cleanup():
        while undo:
            undo.pop()()

    timer = timer_in_match(act, lambda: re.compile("-q"), cleanup)
    calls = compare(shape, patterns, [*SIFTED, LONG_FLAG, *SIFTED], **timer)[1]
    assert calls and calls[0] == ("handler",), calls


# --- signals in the middle of a long walk --------------------------------------------
#
# A Python function's loops give pending signals their turn at every step,
# so a timer that fires while a long walk runs has its handler run in the
# middle of the call, and the handler's exception leaves through the method.
# No match here is long enough for the matcher to look at signals itself.

WALK_LINES = {
    # the steps a turn may come after: a test or comparison, a flag kept or
    # not, a rule matched or not
    "delete": (16, 23, 24), "replace": (51, 60, 61), "literal": (20, 23, 24),
    "equality": (56, 60, 61), "add": (33,),
}


def long_walk(kind):
    flags = ["".join(["-x", str(i % 1000)]) for i in range(300_000)]
    if kind == "delete":
        return "delete", [list(PATTERNS), flags, True]
    if kind == "replace":
        return "replace", [regex_rules(PATTERNS), flags]
    if kind == "literal":
        return "delete", [["-a", "-b", "-c", "-d", "-e"], flags * 4, False]
    if kind == "equality":
        rules = [{"pattern": "-e%d" % i, "replacement": ["="]} for i in range(12)]
        return "replace", [rules, flags * 4]
    # Each step of add is the quickest of all: a longer walk, so that the
    # call lasts several of the timer's periods on the fastest machine.
    return "add", [flags * 16, ["-z"]]


def signal_mid_walk(kind):
    method, args = long_walk(kind)
    prepare(texts(PATTERNS))
    before = copy.deepcopy(args)
    armed = []

    def handler(signum, frame):
        if armed:
            armed.clear()
            raise Stop("from the handler")

    # A timer that fires every millisecond, whose handler raises once armed:
    # armed right before the call starts, with nothing in between that
    # gives signals their turn, so that it raises inside the call (which
    # lasts longer), however busy the machine.
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        for native, impl in ((True, AH), (False, TWIN)):
            call = getattr(impl, method)
            try:
                armed.append(True)
                call(*args)
            except Stop as exc:
                entries = frames_of(exc)
            else:
                raise AssertionError("the call ended before the timer fired")
            # The handler ran inside the call: its exception carries the
            # method's entry (the twin's frame for the twin).
            if native:
                function = "scheme.actionhandler.ActionHandler." + method
                mine = [e for e in entries if e[0] == SOURCE_PATH]
                assert len(mine) == 1 and mine[0][1] == function, entries
                assert mine[0][2] in WALK_LINES[kind], entries
            else:
                assert any(e[1] == method for e in entries), entries
            assert args == before
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)


# --- near the recursion limit ---------------------------------------------------------

def first_failing_depth(fn, args):
    def at_depth(n):
        if n:
            return at_depth(n - 1)
        return fn(*args)

    for n in range(200):
        try:
            at_depth(n)
        except RecursionError:
            return n
    raise AssertionError("no RecursionError")


@scenario
def near_the_recursion_limit(shape):
    # The twin, a Python function in the module's place, makes the same
    # calls of re.fullmatch, whose frames count against the limit.
    method, args = inputs(shape, PATTERNS, FLAGS)
    plain_fn = getattr(TWIN, method)
    prepare(PATTERNS)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(120)
    try:
        mine = first_failing_depth(getattr(AH, method), args)
        reference = first_failing_depth(plain_fn, args)
    finally:
        sys.setrecursionlimit(limit)
    assert mine == reference, (mine, reference)


# --- caller's code that looks like re's own -------------------------------------------

FORGED_SOURCE = """
def fullmatch(pattern, string, flags=0):
    return _compile(pattern, flags | 2).fullmatch(string)
"""


@scenario
def fullmatch_code_like_res_own(shape):
    # Code compiled under re's file name, reading the same names, that
    # ignores case; re's namespace is changed too, so it is met afresh.
    namespace = {}
    exec(compile(FORGED_SOURCE, re.__file__, "exec"), namespace)
    change = in_place(REAL_FULLMATCH, "__code__", namespace["fullmatch"].__code__)
    changes_result(shape, touched(change))


@scenario
def regex_flag_rebound_to_int(shape):
    # isinstance(0, int) holds, so _compile reads (0).value and fails.
    outcome = compare(shape, **swapped(re, "RegexFlag", lambda: int))[0]
    assert outcome[:2] == ["raised", "AttributeError"]


@scenario
def regex_flag_given_another_metaclass(shape):
    # Assigning RegexFlag.__class__ changes neither re's namespace nor the
    # metaclass it had; the new one's __instancecheck__ says 0 is a flag, so
    # _compile reads (0).value and fails.
    old_meta = REAL_TYPE(re.RegexFlag)

    class CallersMeta(old_meta):
        def __instancecheck__(cls, obj):
            CALLS.append(("__instancecheck__", plain(obj)))
            return True

    def install():
        re.RegexFlag.__class__ = CallersMeta

    def uninstall():
        re.RegexFlag.__class__ = old_meta

    outcome, calls, _ = compare(shape, install=install, uninstall=uninstall)
    assert outcome[:2] == ["raised", "AttributeError"] and calls, (outcome, calls)


# --- re's functions, namespace and builtins as the module finds them ------------------
#
# Each change below is one that the module's check of re must notice (or,
# where it changes nothing that a caller sees, may notice): the runs agree
# with the twin's, and where the change is made in place on a function, re's
# namespace is touched too, so that the module looks at re afresh.

def touched(change):
    """`change`, with a key added to re's namespace and taken out again."""
    install = change["install"]

    def install_and_touch():
        install()
        re.__dict__["_touched"] = True
        del re.__dict__["_touched"]

    return {"install": install_and_touch, "uninstall": change["uninstall"]}


def removed(obj, name):
    old = getattr(obj, name)
    return {"install": lambda: delattr(obj, name),
            "uninstall": lambda: setattr(obj, name, old)}


def item_added(mapping, key, value):
    def uninstall():
        del mapping[key]

    return {"install": lambda: mapping.__setitem__(key, value), "uninstall": uninstall}


def _record(*args):
    CALLS.append(("forged", plain(args)))


def forged(source, filename=None):
    """A `fullmatch` of re's namespace, compiled from `source` under re's own
    file name (or `filename`); it records its calls through `_record`, which
    is put into re's namespace beside it."""
    namespace = {}
    exec(compile(source, filename or re.__file__, "exec"), namespace)
    code = namespace["fullmatch"].__code__
    fn = types.FunctionType(code, re.__dict__, "fullmatch", namespace["fullmatch"].__defaults__)
    fn.__kwdefaults__ = namespace["fullmatch"].__kwdefaults__

    def install():
        re.__dict__["_record"] = _record
        re.fullmatch = fn

    def uninstall():
        re.fullmatch = REAL_FULLMATCH
        del re.__dict__["_record"]

    return {"install": install, "uninstall": uninstall}


FORGED_SIGNATURES = {
    "two_parameters": "def fullmatch(pattern, string):\n"
                      "    _record(pattern, string)\n"
                      "    return _compile(pattern, 0).fullmatch(string)\n",
    "positional_only": "def fullmatch(pattern, /, string, flags=0):\n"
                       "    _record(pattern, string)\n"
                       "    return _compile(pattern, flags).fullmatch(string)\n",
    "keyword_only": "def fullmatch(pattern, string, flags=0, *, extra=None):\n"
                    "    _record(pattern, string)\n"
                    "    return _compile(pattern, flags).fullmatch(string)\n",
}
OTHER_FILE = "def fullmatch(pattern, string, flags=0):\n" \
             "    _record(pattern, string)\n" \
             "    return _compile(pattern, flags).fullmatch(string)\n"


def with_closure():
    cell = REAL_FULLMATCH

    def fullmatch(pattern, string, flags=0):
        CALLS.append(("closure", plain((pattern, string))))
        return cell(pattern, string, flags)

    return types.FunctionType(fullmatch.__code__, re.__dict__, "fullmatch",
                              fullmatch.__defaults__, fullmatch.__closure__)


class TupleSub(tuple):
    pass


class RecordingDict(dict):
    def __getitem__(self, key):
        CALLS.append(("getitem", plain(key) if REAL_ISINSTANCE(key, str) else "key"))
        return dict.__getitem__(self, key)


def own_builtins(make):
    """re's namespace given its own builtins, `make(builtins' namespace)`,
    and a `_compile` made anew there, which reads them."""
    old = re.__dict__["__builtins__"]

    def install():
        re.__dict__["__builtins__"] = make(dict(vars(builtins)))
        re._compile = types.FunctionType(COMPILE_CODE, re.__dict__, "_compile")

    def uninstall():
        re._compile = REAL_COMPILE
        re.__dict__["__builtins__"] = old

    return {"install": install, "uninstall": uninstall}


def without(name):
    def make(namespace):
        del namespace[name]
        return namespace
    return make


def replacing(name, value):
    def make(namespace):
        namespace[name] = value
        return namespace
    return make


class ModuleSub(types.ModuleType):
    def __getattribute__(self, name):
        if name == "fullmatch":
            CALLS.append(("getattr", name))
        return types.ModuleType.__getattribute__(self, name)


def module_class(cls):
    return {"install": lambda: setattr(re, "__class__", cls),
            "uninstall": lambda: setattr(re, "__class__", types.ModuleType)}


REIMPLEMENTED = [
    # fullmatch and _compile gone, or of another kind
    ("fullmatch_deleted", lambda: removed(re, "fullmatch")),
    ("compile_deleted", lambda: removed(re, "_compile")),
    ("fullmatch_with_closure", lambda: swapped(re, "fullmatch", with_closure)),
    *[("fullmatch_" + name, lambda source=source: forged(source))
      for name, source in FORGED_SIGNATURES.items()],
    ("fullmatch_of_another_file", lambda: forged(OTHER_FILE, "elsewhere.py")),
    # changed in place
    ("fullmatch_defaults_none", lambda: touched(in_place(REAL_FULLMATCH, "__defaults__", None))),
    ("fullmatch_defaults_empty", lambda: touched(in_place(REAL_FULLMATCH, "__defaults__", ()))),
    ("fullmatch_defaults_too_large_an_int",
     lambda: touched(in_place(REAL_FULLMATCH, "__defaults__", (2**100,)))),
    ("fullmatch_defaults_ignorecase_int",
     lambda: touched(in_place(REAL_FULLMATCH, "__defaults__", (int(re.IGNORECASE),)))),
    ("fullmatch_defaults_tuple_subclass",
     lambda: touched(in_place(REAL_FULLMATCH, "__defaults__", TupleSub((0,))))),
    ("fullmatch_kwdefaults", lambda: in_place(REAL_FULLMATCH, "__kwdefaults__", {"flags": 2})),
    ("fullmatch_kwdefaults_touched",
     lambda: touched(in_place(REAL_FULLMATCH, "__kwdefaults__", {"flags": 2}))),
    ("compile_defaults", lambda: in_place(REAL_COMPILE, "__defaults__", (0,))),
    ("compile_defaults_touched", lambda: touched(in_place(REAL_COMPILE, "__defaults__", (0,)))),
    ("compile_kwdefaults", lambda: in_place(REAL_COMPILE, "__kwdefaults__", {"flags": 2})),
    # re's namespace
    ("namespace_key_not_a_str", lambda: item_added(re.__dict__, 1, None)),
    ("file_deleted", lambda: removed(re, "__file__")),
    ("file_a_str_subclass", lambda: swapped(re, "__file__", lambda: StrSub(re.__file__))),
    ("regex_flag_deleted", lambda: removed(re, "RegexFlag")),
    ("regex_flag_not_a_type", lambda: swapped(re, "RegexFlag", lambda: 0)),
    ("cache_deleted", lambda: removed(re, FIRST)),
    ("cache_a_dict_subclass",
     lambda: rebound_cache(lambda: RecordingDict(getattr(re, FIRST)))),
    ("type_in_re_namespace",
     lambda: swapped(re, "type", lambda: recorder(REAL_TYPE, "type", keep=of_a_str))),
    ("module_of_a_subclass", lambda: module_class(ModuleSub)),
    # the builtins that _compile reads
    ("builtins_a_dict_subclass", lambda: own_builtins(RecordingDict)),
    ("builtins_key_not_a_str", lambda: own_builtins(replacing(2, None))),
    ("builtins_without_isinstance", lambda: own_builtins(without("isinstance"))),
    ("isinstance_of_another_module", lambda: own_builtins(replacing("isinstance", math.gcd))),
    ("isinstance_another_builtin", lambda: own_builtins(replacing("isinstance", len))),
]
for _name, _make in REIMPLEMENTED:
    SCENARIOS[_name] = lambda shape, make=_make: compare(shape, **make())


# --- entries of re's cache that the module's lookup must not run into -------------------

class ComparedInt(int):
    def __eq__(self, other):
        CALLS.append(("int eq", int(self), plain(other)))
        return int.__eq__(self, other)

    __hash__ = int.__hash__


class StrLike(type):
    """A metaclass whose classes hash like str and record comparisons."""

    def __hash__(cls):
        return hash(str)

    def __eq__(cls, other):
        CALLS.append(("type eq", cls.__name__, getattr(other, "__name__", "?")))
        return cls is other


class LikeStr(metaclass=StrLike):
    pass


class FakePattern:
    """Stands for a compiled pattern in re's cache: records its matches."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.real = REAL_COMPILE(pattern, 0)

    def fullmatch(self, string):
        CALLS.append(("fake fullmatch", self.pattern, plain(string)))
        return self.real.fullmatch(string)


class NamedLikePattern(FakePattern):
    pass


NamedLikePattern.__name__ = "re.Pattern"


def cache_entry(key, value):
    """An entry put into the cache that `_compile` reads first, after re's
    caches are prepared, and before the entry of the first pattern, so that
    a lookup of that one whose hash is the same meets this key first."""
    def install():
        made = value()
        cache = getattr(re, FIRST)
        own = cache.pop((str, PATTERNS[0], 0))
        cache[key] = made
        # (A key equal to this one stays, with this value.)
        cache[str, PATTERNS[0], 0] = own

    def uninstall():
        getattr(re, FIRST).pop(key, None)

    return {"install": install, "uninstall": uninstall}


def each_pattern(make):
    """Every pattern's own entry replaced by `make(pattern)`."""
    def install():
        for p in PATTERNS:
            getattr(re, FIRST)[str, p, 0] = make(p)

    return {"install": install, "uninstall": re.purge}


CACHE_ENTRIES = [
    ("cache_key_not_a_tuple", lambda: cache_entry("odd", lambda: None)),
    ("cache_key_of_two", lambda: cache_entry((str, "-x"), lambda: None)),
    ("cache_key_led_by_no_type", lambda: cache_entry((1, "-x", 0), lambda: None)),
    # hashes as a key of ours: the lookup compares the two
    ("cache_key_led_by_a_class_of_another_metaclass",
     lambda: cache_entry((LikeStr, PATTERNS[0], 0), lambda: re.compile(PATTERNS[0]))),
    ("cache_key_of_a_str_subclass",
     lambda: cache_entry((str, Compared(PATTERNS[0]), 0), lambda: re.compile(PATTERNS[0]))),
    ("cache_key_of_an_int_subclass",
     lambda: cache_entry((str, PATTERNS[0], ComparedInt(0)), lambda: re.compile(PATTERNS[0]))),
    # the pattern's own entry holds something else
    ("cache_value_not_a_pattern", lambda: each_pattern(FakePattern)),
    ("cache_value_of_another_text", lambda: each_pattern(lambda p: re.compile(PATTERNS[1]))),
    ("cache_value_of_bytes", lambda: each_pattern(lambda p: re.compile(p.encode()))),
    ("cache_value_of_a_str_subclass", lambda: each_pattern(lambda p: re.compile(StrSub(p)))),
    # keys that re's own functions make: 3.13's split keeps its default flags
    # as an int subclass equal to 0
    ("cache_keys_of_split",
     lambda: {"install": lambda: [re.split(p, "") for p in PATTERNS], "uninstall": re.purge}),
]
for _name, _make in CACHE_ENTRIES:
    SCENARIOS[_name] = lambda shape, make=_make: compare(shape, **make())


def first_met(fn):
    """A scenario about what the module meets first: the child does not
    prime it."""
    FIRST_MET.add(fn.__name__)
    return scenario(fn)


FIRST_MET = set()


@first_met
def first_cached_value_not_a_pattern(shape):
    UNPRIMED.append(True)
    compare(shape, **each_pattern(FakePattern))
    UNPRIMED.clear()
    compare(shape)


@first_met
def first_cached_value_named_like_a_pattern(shape):
    UNPRIMED.append(True)
    compare(shape, **each_pattern(NamedLikePattern))
    UNPRIMED.clear()
    compare(shape)


# --- sys.monitoring, as the module asks it -------------------------------------------------

def replaced_monitoring_function(name):
    real = getattr(sys.monitoring, name)
    return {"install": lambda: setattr(sys.monitoring, name, recorder(real, name)),
            "uninstall": lambda: setattr(sys.monitoring, name, real)}


@first_met
def monitoring_functions_replaced(shape):
    # Asked before anything else, functions of the caller's in sys.monitoring
    # are never called.
    UNPRIMED.append(True)
    for name in ("get_tool", "get_events", "get_local_events"):
        assert not compare(shape, **replaced_monitoring_function(name))[1]


@first_met
def monitoring_get_events_a_builtin_of_the_callers(shape):
    # A C function that is not sys.monitoring's own, and records its calls.
    UNPRIMED.append(True)
    assert not compare(shape, **swapped(sys.monitoring, "get_events", lambda: CALLS.append))[1]


class MonitoringSpy:
    """Stands in for sys.monitoring, recording every attribute looked up."""

    def __getattribute__(self, name):
        CALLS.append(("monitoring attribute", name))
        return getattr(REAL_MONITORING, name)


@first_met
def monitoring_module_replaced(shape):
    UNPRIMED.append(True)
    assert not compare(shape, **swapped(sys, "monitoring", MonitoringSpy))[1]


@first_met
def monitoring_module_deleted(shape):
    UNPRIMED.append(True)
    compare(shape, **removed(sys, "monitoring"))


def freed_tool_watching(code):
    """A tool that watches the start of `code` and is freed: its local events
    and its callback stay."""
    E = sys.monitoring.events

    def install():
        sys.monitoring.use_tool_id(TOOL, "regex tests")
        sys.monitoring.register_callback(TOOL, E.PY_START, on_start)
        sys.monitoring.set_local_events(TOOL, code, E.PY_START)
        sys.monitoring.free_tool_id(TOOL)

    def uninstall():
        sys.monitoring.use_tool_id(TOOL, "regex tests")
        sys.monitoring.set_local_events(TOOL, code, 0)
        sys.monitoring.register_callback(TOOL, E.PY_START, None)
        sys.monitoring.free_tool_id(TOOL)

    return {"install": install, "uninstall": uninstall}


# Until 3.13 a freed tool's events and callbacks stay, and it sees re's
# frames; from 3.14 on freeing a tool ends them.
FREED_TOOLS_SEE = sys.version_info < (3, 14)


@scenario
def freed_tool_on_fullmatch(shape):
    assert bool(compare(shape, **freed_tool_watching(FULLMATCH_CODE))[1]) == FREED_TOOLS_SEE


@scenario
def freed_tool_on_compile(shape):
    assert bool(compare(shape, **freed_tool_watching(COMPILE_CODE))[1]) == FREED_TOOLS_SEE


@scenario
def freed_tool_with_global_events(shape):
    # A tool that watches the start of every frame, freed.
    E = sys.monitoring.events

    def install():
        sys.monitoring.use_tool_id(TOOL, "regex tests")
        sys.monitoring.register_callback(TOOL, E.PY_START, on_start)
        sys.monitoring.set_events(TOOL, E.PY_START)
        sys.monitoring.free_tool_id(TOOL)

    def uninstall():
        sys.monitoring.use_tool_id(TOOL, "regex tests")
        sys.monitoring.set_events(TOOL, 0)
        sys.monitoring.register_callback(TOOL, E.PY_START, None)
        sys.monitoring.free_tool_id(TOOL)

    assert bool(compare(shape, install=install, uninstall=uninstall)[1]) == FREED_TOOLS_SEE


class Reaching(str):
    """The pattern of a last rule, compared with each flag that no rule
    before takes; at END it lets the caller go on."""

    def __eq__(self, other):
        CALLS.append(("reached", plain(other)))
        if other == "END":
            DONE[0].release()
        return False

    __hash__ = str.__hash__


DONE = []


@scenario
def no_python_frame(shape):
    # Started by _thread alone, the call has no Python frame above it.
    import _thread

    seen = []
    for impl in (AH, TWIN):
        method, args = inputs(shape, PATTERNS, FLAGS + ["END"])
        args[0].append({"pattern": Reaching("-last"), "replacement": ["-last"]})
        prepare(PATTERNS)
        CALLS.clear()
        DONE[:] = [_thread.allocate_lock()]
        DONE[0].acquire()
        running = _thread._count()
        _thread.start_new_thread(getattr(impl, method), tuple(args))
        DONE[0].acquire()
        while _thread._count() > running:
            time.sleep(0.001)
        seen.append(list(CALLS))
    assert seen[0] == seen[1] and seen[0], seen


if __name__ == "__main__":
    if sys.argv[2] not in FIRST_MET:
        prime()
    name, shape = sys.argv[2], sys.argv[3]
    if name.startswith("midcall:"):
        _, trigger, action = name.split(":")
        midcall(shape, trigger, action)
    elif name.startswith("signal:"):
        signal_in_match(shape, name.split(":")[1])
    elif name.startswith("sifted:"):
        sifted_then_changed(shape, name.split(":")[1])
    elif name == "signal_mid_walk":
        signal_mid_walk(shape)
    else:
        SCENARIOS[name](shape)
    print("ok")
'''


# The kinds of long walk of `signal_mid_walk`, in the child.
LONG_WALKS = ["delete", "replace", "literal", "equality", "add"]


def check(scenario, shape):
    proc = run_python(CHILD, str(MODEL), scenario, shape, check=False)
    if proc.returncode != 0 or proc.stdout.splitlines()[-1:] != ["ok"]:
        pytest.fail(
            f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}",
            pytrace=False,
        )


SHAPES = ["delete", "replace", "mixed"]
needs_monitoring = pytest.mark.skipif(not TWO_CACHES, reason="sys.monitoring is 3.12+")


def rows(names, shapes=SHAPES, marks=()):
    return [pytest.param(name, shape, marks=marks, id=f"{name}-{shape}")
            for name in names for shape in shapes]


# --- 1. the caller's code takes the real call -------------------------------------

CALLER_CODE = [
    "other_object_as_re",
    "module_copy_as_re",
    "fullmatch_replaced",
    "fullmatch_wrapped",
    "fullmatch_with_other_globals",
    "compile_replaced",
    "compile_wrapped",
    "fullmatch_code_changed",
    "fullmatch_defaults_changed",
    "compile_code_changed",
    "cache_rebound_empty",
    "cache_rebound_other_entries",
    "isinstance_replaced",
    "isinstance_in_re_namespace",
    "type_replaced",
    "instancecheck_on_the_enum_metaclass",
    "str_subclass_pattern",
    "str_subclass_pattern_hash",
    "bytes_pattern",
    "compiled_pattern",
    "compile_from_hash_evicting",
]


@pytest.mark.parametrize(
    "scenario, shape", rows(CALLER_CODE) + rows(["str_subclass_flag"], ["mixed"])
)
def test_callers_code_sees_the_real_call(scenario, shape):
    check(scenario, shape)


# --- 2. re's caches as the real calls leave them -------------------------------------

@pytest.mark.parametrize(
    "scenario, shape",
    rows(["cache_hits", "cache_misses_insert", "cache_misses_evict"])
    + rows(
        ["cache_second_level_only"],
        marks=pytest.mark.skipif(not TWO_CACHES, reason="one cache before 3.12"),
    ),
)
def test_caches_left_as_the_real_calls_leave_them(scenario, shape):
    check(scenario, shape)


# --- 3 and 5. tools and changes made before the call or in the middle of it ----------

TOOLS = ["settrace", "setprofile"]
CHANGES = ["purge", "rebind_fullmatch", "replace_re", "swap_pattern", "module_class"]
TRIGGERS = ["hash", "dropped_flag", "collected"]


RULES = ["replace", "mixed"]


def midcall_rows(triggers, actions, shapes=SHAPES, marks=()):
    return rows([f"midcall:{t}:{a}" for t in triggers for a in actions], shapes, marks)


@pytest.mark.parametrize(
    "scenario, shape",
    midcall_rows(["before", *TRIGGERS], TOOLS)
    + midcall_rows(["before", *TRIGGERS], ["monitoring"], marks=needs_monitoring)
    + midcall_rows(["rule_lookup"], TOOLS, shapes=RULES)
    + midcall_rows(["rule_lookup"], ["monitoring"], shapes=RULES, marks=needs_monitoring),
)
def test_tracers_see_every_frame_of_re(scenario, shape):
    check(scenario, shape)


@pytest.mark.parametrize(
    "scenario, shape",
    midcall_rows(TRIGGERS, CHANGES) + midcall_rows(["rule_lookup"], CHANGES, shapes=RULES),
)
def test_changes_in_the_middle_of_a_call_take_effect(scenario, shape):
    check(scenario, shape)


@pytest.mark.parametrize("shape", SHAPES)
def test_another_thread_purging_and_compiling(shape):
    check("thread_purging_and_compiling", shape)


# --- 4. failures raised by re ------------------------------------------------------

@pytest.mark.parametrize(
    "scenario, shape", rows(["invalid_pattern_first", "invalid_pattern_after_hits"])
)
def test_errors_of_re_carry_its_frames(scenario, shape):
    check(scenario, shape)


# --- caller's code that the matcher runs in the middle of a match ---------------------
#
# A long match runs signal handlers (and on 3.12 on the collector) from
# inside the matcher.  What they do is seen as the real call would see it:
# a purge cannot free the pattern being matched, and a rule changed or the
# rules cleared leave the values already read.  One thing differs: such code
# sees the module's frame where the real call would show re's frames, and an
# exception it raises carries no frame of re.fullmatch.

FRAMES_DIFFER = pytest.mark.xfail(
    strict=False,
    reason="code run by the matcher sees the module's frame, not re's (inherent)",
)


@pytest.mark.parametrize(
    "scenario, shape",
    rows(["signal:records", "signal:raises"], marks=FRAMES_DIFFER)
    + rows(["signal:changes_replacement"], ["replace"])
    + rows(["signal:purges"])
    + rows(["signal:clears_rules"], ["replace"])
    + rows(["signal:replaces_rules", "signal:replaces_rules_by_two"], ["replace"])
    + rows(["signal:rewrites_rule"], ["mixed"]),
)
def test_signal_handler_in_the_middle_of_a_match(scenario, shape):
    check(scenario, shape)


@pytest.mark.parametrize(
    "scenario, shape",
    rows([f"sifted:{name}" for name in
          ("swaps_pattern", "purges", "settrace", "setprofile", "rebind_fullmatch",
           "module_class")])
    + rows(["sifted:monitoring"], marks=needs_monitoring),
)
def test_patterns_passed_together_see_what_a_handler_changed(scenario, shape):
    check(scenario, shape)


@pytest.mark.parametrize("shape", SHAPES)
def test_signal_the_matcher_does_not_look_for_is_handled_when_the_match_returns(shape):
    check("signal_after_unchecked_match", shape)


@pytest.mark.skipif(not hasattr(sys, "activate_stack_trampoline"),
                    reason="the perf trampoline is 3.12+")
def test_frame_evaluator_in_place_sees_the_real_call():
    # The perf trampoline evaluates each Python frame and names its code in
    # the process's perf map: re's two functions, run by the call.
    proc = run_python("""
        import os, sys
        from scheme.actionhandler import ActionHandler as AH
        for _ in range(2):
            AH.delete(["-O.", "-g"], ["-O2", "-x"], True)
        try:
            sys.activate_stack_trampoline("perf")
        except (ValueError, OSError):
            print("unsupported")
            sys.exit(0)
        try:
            AH.delete(["-O.", "-g"], ["-O2", "-x"], True)
        finally:
            sys.deactivate_stack_trampoline()
        path = f"/tmp/perf-{os.getpid()}.map"
        with open(path) as f:
            names = [line.split(" ", 2)[2].split(":")[2] for line in f if "py::" in line]
        os.unlink(path)
        print(sorted({n for n in names if n in ("fullmatch", "_compile")}))
    """)
    out = proc.stdout.split()[-1:]
    if out == ["unsupported"]:
        pytest.skip("no perf trampoline on this build")
    assert proc.stdout.strip() == "['_compile', 'fullmatch']", proc.stdout


@pytest.mark.parametrize("kind", LONG_WALKS)
def test_signal_handler_in_the_middle_of_a_long_walk(kind):
    check("signal_mid_walk", kind)


# The real call's two frames count against the recursion limit.
@pytest.mark.parametrize("shape", SHAPES)
def test_recursion_limit_as_the_real_call_reaches_it(shape):
    check("near_the_recursion_limit", shape)


# re.fullmatch given code of another behaviour, under re's file name and with
# the names re's own code reads; and re.RegexFlag rebound to a class that 0 is
# an instance of.
@pytest.mark.parametrize(
    "scenario, shape", rows(["fullmatch_code_like_res_own", "regex_flag_rebound_to_int",
                             "regex_flag_given_another_metaclass"])
)
def test_re_changed_in_ways_that_look_like_re(scenario, shape):
    check(scenario, shape)


# --- 6. re changed in other ways: its functions, namespace, builtins, caches -------

REIMPLEMENTED = [
    "fullmatch_deleted",
    "compile_deleted",
    "fullmatch_with_closure",
    "fullmatch_two_parameters",
    "fullmatch_positional_only",
    "fullmatch_keyword_only",
    "fullmatch_of_another_file",
    "fullmatch_defaults_none",
    "fullmatch_defaults_empty",
    "fullmatch_defaults_too_large_an_int",
    "fullmatch_defaults_ignorecase_int",
    "fullmatch_defaults_tuple_subclass",
    "fullmatch_kwdefaults",
    "fullmatch_kwdefaults_touched",
    "compile_defaults",
    "compile_defaults_touched",
    "compile_kwdefaults",
    "namespace_key_not_a_str",
    "file_deleted",
    "file_a_str_subclass",
    "regex_flag_deleted",
    "regex_flag_not_a_type",
    "cache_deleted",
    "cache_a_dict_subclass",
    "type_in_re_namespace",
    "module_of_a_subclass",
    "builtins_a_dict_subclass",
    "builtins_key_not_a_str",
    "builtins_without_isinstance",
    "isinstance_of_another_module",
    "isinstance_another_builtin",
]


@pytest.mark.parametrize("scenario, shape", rows(REIMPLEMENTED))
def test_re_reimplemented_or_rearranged(scenario, shape):
    check(scenario, shape)


# Keys that the module's lookup would compare with its own (some through
# the caller's __eq__), and entries of a pattern that hold something else
# than its compiled pattern.
CACHE_ENTRIES = [
    "cache_key_not_a_tuple",
    "cache_key_of_two",
    "cache_key_led_by_no_type",
    "cache_key_led_by_a_class_of_another_metaclass",
    "cache_key_of_a_str_subclass",
    "cache_key_of_an_int_subclass",
    "cache_value_not_a_pattern",
    "cache_value_of_another_text",
    "cache_value_of_bytes",
    "cache_value_of_a_str_subclass",
    "cache_keys_of_split",
]


@pytest.mark.parametrize("scenario, shape", rows(CACHE_ENTRIES))
def test_cache_entries_of_the_callers(scenario, shape):
    check(scenario, shape)


# What the module meets first in a fresh process: a cached value that is no
# compiled pattern (one of them named like one), and sys.monitoring changed
# before it is first asked; then tools freed with their events left on re's
# code, and a call with no Python frame above it.
@pytest.mark.parametrize(
    "scenario, shape",
    rows(["first_cached_value_not_a_pattern", "first_cached_value_named_like_a_pattern"])
    + rows(["monitoring_functions_replaced", "monitoring_get_events_a_builtin_of_the_callers",
            "monitoring_module_replaced", "monitoring_module_deleted",
            "freed_tool_on_fullmatch", "freed_tool_on_compile",
            "freed_tool_with_global_events"], marks=needs_monitoring)
    + rows(["no_python_frame"], RULES),
)
def test_what_the_module_meets_first(scenario, shape):
    check(scenario, shape)


# --- 7. a look-alike of re imported in its place -------------------------------------
#
# In a process where sys.modules holds another module under the name "re"
# when scheme.actionhandler is first imported, that module is the one the
# module body imports and meets afterwards.  Its functions are called, as
# the twin calls them, even when they look much like re's own: the same file
# name, the same signatures, most of the same names.  And re itself, with a
# key that is no str in its namespace when the module is first imported.

LOOK_ALIKE = r'''
import importlib.util
import json
import re as real_re
import sys
import types

_spec = importlib.util.spec_from_file_location("model", sys.argv[1])
_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_model)

FULLMATCH = {
    "fewer_names": "return _compile(pattern, flags)",
    "more_names": "m = _compile(pattern, flags).fullmatch(string)\n    _note(m)\n    return m",
    "other_names": "return _compile(pattern, flags).match(string)",
}
COMPILE = {
    "fewer_names": "_note(pattern)\n    return _real_compile(pattern, flags)",
    "other_names": "if isinstance(flags, RegexFlag):\n        flags = flags.value\n"
                   "    _note((pattern, type(pattern), KeyError))\n"
                   "    return _real_compile(pattern, flags)",
}
which, part = sys.argv[2].split(":")
if which == "real":
    # re itself, with a key that is no str in its namespace at the import
    real_re.__dict__[0] = None
    import scheme.actionhandler as mod
    del real_re.__dict__[0]
fullmatch = FULLMATCH.get(part) if which == "fullmatch" else "return _compile(pattern, flags).fullmatch(string)"
compile_ = COMPILE.get(part) if which == "compile" else "_note(pattern)\n    return _real_compile(pattern, flags)"
SOURCE = (
    "def fullmatch(pattern, string, flags=0):\n    " + fullmatch + "\n\n"
    "def _compile(pattern, flags):\n    " + compile_ + "\n"
)
CALLS = []
fake = real_re if which == "real" else types.ModuleType("re")
if which != "real":
    fake.__file__ = real_re.__file__
    fake.__dict__.update(_note=CALLS.append, _real_compile=real_re._compile,
                         RegexFlag=real_re.RegexFlag, _cache={}, _cache2={})
    exec(compile(SOURCE, fake.__file__, "exec"), fake.__dict__)
    sys.modules["re"] = fake
    import scheme.actionhandler as mod
    sys.modules["re"] = real_re
assert mod.re is fake

TWIN = _model.ActionHandlerTwin(mod.__dict__)
PATTERNS = ["-O.", "-g", "-W[a-z]+"]
FLAGS = ["-O2", "-g", "-x", "-Wall", "-O"]
RULES = [{"pattern": p, "replacement": ["<%d>" % i], "regex": True} for i, p in enumerate(PATTERNS)]
RULES += [{"pattern": "-e%d" % i, "replacement": ["=%d" % i]} for i in range(20)]
seen = []
for impl in (mod.ActionHandler, TWIN):
    CALLS.clear()
    out = []
    for _ in range(3):
        out.append([repr(x) for x in impl.delete(PATTERNS, FLAGS, True)])
        out.append([repr(x) for x in impl.replace(RULES, FLAGS)])
    seen.append([out, [repr(c) for c in CALLS]])
print(json.dumps(seen))
'''


@pytest.mark.parametrize(
    "variant",
    ["fullmatch:fewer_names", "fullmatch:more_names", "fullmatch:other_names",
     "compile:fewer_names", "compile:other_names", "real:key_not_a_str"],
)
def test_a_look_alike_of_re_imported_in_its_place(variant):
    import json

    proc = run_python(LOOK_ALIKE, str(MODEL), variant)
    mine, twins = json.loads(proc.stdout.splitlines()[-1])
    assert mine == twins
    assert mine[1] or variant.startswith("real:"), "the look-alike's functions were not called"
