"""Child side of the allocation-failure sweeps of tests/test_nomemory.py.

Run in a fresh interpreter, never collected by pytest (no test_ prefix).  It
imports nothing from the test suite but its helpers (tests/helpers.py), so
it runs as it is under any interpreter that has the package installed:

    import nomemory; nomemory.sweep_calls(CASE, STRIDE)
    import nomemory; nomemory.sweep_import(NAME, N, TIMEOUT, PARENT_DIR)

Both print one line of JSON, after the allocation hooks are removed.

Allocation failures come from ``_testcapi.set_nomemory(n, 0)``: allocation
number n (counted from 0) and every later one fail until
``_testcapi.remove_mem_hooks()``.  The armed stretch is kept to a small
function, run with the cycle collector off (so that the allocation points do
not depend on when a collection happens) and with every object it needs made
beforehand.
"""

import builtins
import gc
import json
import re
import sys
import typing

# The suite's helpers, beside this file: a child imports this file by its
# own name, the suite as part of the tests package.
if __package__:
    from .helpers import ListSub
else:
    from helpers import ListSub

# --- the armed stretch ----------------------------------------------------------


def attempt(arm, disarm, n, call, args, kwargs):
    """Runs call(*args, **kwargs) with allocation n and all later ones
    failing.

    The hooks are removed on both exits before anything else runs.  Returns
    (True, result) or (False, exception).  The function stays short: the
    interpreter boxes the position of an exception handler as an integer,
    and one beyond the small-integer cache cannot be boxed while every
    allocation fails."""
    arm(n, 0)
    try:
        # (An empty keyword dictionary would still be copied.)
        result = call(*args, **kwargs) if kwargs else call(*args)
    except BaseException as exc:
        disarm()
        return False, exc
    disarm()
    return True, result


# --- what the cases expect ------------------------------------------------------


class Raises:
    """An expected exception: its type, its str() and the lines of the
    module's traceback entries that it carries (empty for none)."""

    def __init__(self, exc_type, message, lines):
        self.exc_type = exc_type
        self.message = message
        self.lines = lines

    def __repr__(self):
        return f"{self.exc_type.__name__}({self.message!r}) at {self.lines}"


class Case:
    """One path through the module.

    `args` makes the arguments of one call, afresh for every call unless it
    returns objects that it keeps; the last of them go by the names in
    `keywords`.  `call` is called with them: the method itself wherever the
    call may raise more than MemoryError, since 3.11 loses a pending
    exception that is not an object yet when it passes through a Python
    frame whose traceback entry cannot be allocated.

    `want` is the result (compared by ==, and by identity with the argument
    at index `returns` when that is given) or a `Raises`.  With `appends`, a
    call that succeeds appends patterns[0] to flags, as add does; any other
    outcome leaves every argument list holding the objects it held.

    `prime` makes the call once before the sweep, so that what the module
    makes once per process (a traceback entry's code object) is there from
    the first point on.  With `first_time`, what it makes is swept too: the
    call without failures, which would make it, follows the last point
    only, not each one.  `regexes` are compiled before each point:
    compiling is re's own business, and under allocation failure the
    interpreter itself fails an assertion in it."""

    def __init__(self, args, call, want, *, keywords=(), returns=None,
                 appends=False, prime=False, first_time=False, regexes=()):
        self.args = args
        self.keywords = keywords
        self.call = call
        self.want = want
        self.returns = returns
        self.appends = appends
        self.prime = prime
        self.first_time = first_time
        self.regexes = regexes


class Rule(dict):
    """A rule that is no exact dict: read through its subscript and its
    `get`, which the operation looks up and calls."""


def attributes(method):
    """What introspection reads of a method object."""
    return (
        method.__name__,
        method.__qualname__,
        method.__module__,
        method.__doc__,
        method.__annotations__,
        method.__dict__,
        method.__code__,
        method.__globals__,
        method.__defaults__,
        method.__kwdefaults__,
        method.__closure__,
        repr(method),
        method.__reduce__(),
    )


def read_attributes(*methods):
    return [attributes(m) for m in methods]


def make_cases(AH):
    D, A, R = AH.delete, AH.add, AH.replace
    module = sys.modules[AH.__module__]

    def listed(method, annotations):
        q = f"ActionHandler.{method.__name__}"
        return (
            method.__name__, q, "scheme.actionhandler", None, annotations, {},
            method.__code__, module.__dict__, None, None, None,
            f"<function {q} at {id(method):#x}>", q,
        )

    strs = "List[str]"

    def fresh_rules():
        return [
            {"pattern": "-a", "replacement": ["-x", "-unused"]},
            {"pattern": "-b", "replacement": ("-y",), "regex": False},
        ]

    kept_rules = fresh_rules()

    def count(name, n, given):
        return f"{name}() takes exactly {n} positional arguments ({given} given)"

    def wrong_type(param, got):
        return f"Argument '{param}' has incorrect type (expected list, got {got})"

    def annotations_reset():
        A.__annotations__ = None
        return (A,)

    return {
        # --- the operations' success paths ---
        "delete literal": Case(
            lambda: (["-a", "-c"], ["-a", "-b", "-c", "-d"], False), D, ["-b", "-d"]
        ),
        # A regex whose truth takes a call and a flag that is no str: the
        # general walk, with membership through the host's comparison.
        "delete literal general walk": Case(
            lambda: (["-a", 3], ["-a", "-b", 3, 4.5], 0), D, ["-b", 4.5]
        ),
        "delete regex": Case(
            lambda: (["-O.", "-g"], ["-O2", "-O", "-g", "x-O2"], True),
            D,
            ["-O", "x-O2"],
            regexes=("-O.", "-g"),
        ),
        "add hit": Case(lambda: (["-x", "-a"], ["-b", "-a"]), A, ["-b", "-a"], returns=1),
        "add append": Case(
            lambda: (["-x", "-y"], ["-a"]), A, ["-a", "-x"], returns=1, appends=True
        ),
        # The same unchanged rule dicts for every flag of one call, the
        # same dicts again in the next call, and then fresh ones.
        "replace exact dicts, kept and fresh": Case(
            lambda: (kept_rules, fresh_rules(), ["-a", "-b", "-c", "-a", "-b"]),
            lambda kept, fresh, flags: (R(kept, flags), R(fresh, flags)),
            (["-x", "-y", "-c", "-x", "-y"], ["-x", "-y", "-c", "-x", "-y"]),
        ),
        "replace regex": Case(
            lambda: (
                [{"pattern": "-O.", "replacement": ["-O2"], "regex": True}],
                ["-O3", "-O", "x-O3"],
            ),
            R,
            ["-O2", "-O", "x-O3"],
            regexes=("-O.",),
        ),
        "replace generic rules": Case(
            lambda: (
                [Rule(pattern="-z", replacement=["-q"]), Rule(pattern="-a", replacement="-x")],
                ["-a", "-b"],
            ),
            R,
            ["-", "-b"],
        ),
        # --- binding ---
        "replace by keywords": Case(
            lambda: (["-b", "-c"], fresh_rules()),
            R,
            ["-y", "-c"],
            keywords=("flags", "rules"),
        ),
        # The keyword dictionary goes as it is to the method's own call
        # slot, which turns it into a vector call.
        "add through __call__ with keywords": Case(
            lambda: (["-x"], ["-a"]),
            A.__call__,
            ["-a", "-x"],
            keywords=("patterns", "flags"),
            returns=1,
            appends=True,
        ),
        "delete through __call__, positional and keywords": Case(
            lambda: (["-a"], False, ["-a", "-b"]),
            D.__call__,
            ["-b"],
            keywords=("regex", "flags"),
        ),
        "add with one argument": Case(
            lambda: (["-x"],), A, Raises(TypeError, count("add", 2, 1), [27])
        ),
        "delete with a parameter missing": Case(
            lambda: (["-a"], False),
            D,
            Raises(TypeError, count("delete", 3, 1), [9]),
            keywords=("regex",),
        ),
        "add with an unexpected keyword": Case(
            lambda: (["-x"], ["-a"], 1),
            A,
            Raises(TypeError, "add() got an unexpected keyword argument 'extra'", [27]),
            keywords=("extra",),
        ),
        "delete with multiple values": Case(
            lambda: (["-a"], ["-a"], False, ["-a"]),
            D,
            Raises(
                TypeError, "delete() got multiple values for keyword argument 'flags'", [9]
            ),
            keywords=("flags",),
        ),
        "__call__ with a key that is no string": Case(
            lambda: (["-x"], ["-a"]),
            A.__call__,
            Raises(TypeError, "keywords must be strings", []),
            keywords=(1,),
        ),
        "add with a tuple": Case(
            lambda: (("-x",), ["-a"]), A, Raises(TypeError, wrong_type("patterns", "tuple"), [])
        ),
        "replace with a list subclass": Case(
            lambda: ([], ListSub(["-a"])),
            R,
            Raises(TypeError, wrong_type("flags", "ListSub"), []),
        ),
        # --- traceback entries ---
        "entry at a line that never failed": Case(
            lambda: ([{}], ["-a"]), R, Raises(KeyError, "'pattern'", [46]), first_time=True
        ),
        "entry at a line that failed before": Case(
            lambda: ([{}], ["-a"]), R, Raises(KeyError, "'pattern'", [46]), prime=True
        ),
        "add with no patterns": Case(
            lambda: ([], ["-a"]),
            A,
            Raises(IndexError, "list index out of range", [36]),
            first_time=True,
        ),
        # --- metadata ---
        # The first read of __dict__ makes it: the early points fail there.
        "method attributes": Case(
            lambda: (D, A, R),
            read_attributes,
            [
                listed(D, {"patterns": strs, "flags": strs, "regex": "bool", "return": strs}),
                listed(A, {"patterns": strs, "flags": strs, "return": strs}),
                listed(R, {"rules": "List[Dict]", "flags": strs, "return": strs}),
            ],
        ),
        "annotations made again after None": Case(
            annotations_reset, lambda method: method.__annotations__, {}
        ),
    }


# --- checking one point -------------------------------------------------------------


def module_lines(exc, source):
    out = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == source:
            out.append(tb.tb_lineno)
        tb = tb.tb_next
    return out


def describe(ok, value):
    if ok:
        return f"result {value!r}"
    return f"{type(value).__name__}({str(value)[:200]!r})"


def expected(case, ok, value, args, source):
    """None when (ok, value) is what the case wants, else what is wrong."""
    want = case.want
    if isinstance(want, Raises):
        if ok or type(value) is not want.exc_type or str(value) != want.message:
            return f"wanted {want!r}, got {describe(ok, value)}"
        lines = module_lines(value, source)
        if lines != want.lines:
            return f"{want.exc_type.__name__} with module entries at {lines}"
        return None
    if not ok:
        return f"wanted result {want!r}, got {describe(ok, value)}"
    if case.returns is not None and value is not args[case.returns]:
        return f"result is not argument {case.returns}"
    if type(value) is not type(want) or value != want:
        return f"wanted result {want!r}, got {value!r}"
    return None


def split(case, args):
    k = len(case.keywords)
    positional = args[: len(args) - k]
    return positional, dict(zip(case.keywords, args[len(positional):]))


def snapshot(args):
    return [(a, list(a)) for a in args if type(a) in (list, ListSub)]


def changed(case, snap, ok, args):
    """None when the argument lists hold what they should, else what is
    wrong.  Only add's append, when the call succeeded, changes one."""
    for i, (lst, before) in enumerate(snap):
        now = before
        if case.appends and ok and lst is args[1]:
            now = before + [args[0][0]]
        if len(lst) != len(now) or any(a is not b for a, b in zip(lst, now)):
            return f"argument list {i} is now {lst!r}, was {before!r}"
    return None


def sweep(case, stride, source, arm, disarm, tally, problems, limit=100_000):
    """Points 0, stride, 2 * stride, ... until a call with failures armed
    gives the case's outcome.  Counts outcomes in `tally` and appends what
    went wrong to `problems`; returns the number of points run."""
    n = 0
    points = 0
    while n < limit:
        for pattern in case.regexes:
            re.compile(pattern)
        args = case.args()
        snap = snapshot(args)
        positional, kwargs = split(case, args)
        ok, value = attempt(arm, disarm, n, case.call, positional, kwargs)
        points += 1
        memory = not ok and type(value) is MemoryError
        wrong = None if memory else expected(case, ok, value, args, source)
        if memory:
            tally["MemoryError"] += 1
        elif wrong is None:
            tally["outcome"] += 1
        else:
            tally["wrong"] += 1
            problems.append(f"point {n}: {wrong}")
        wrong = changed(case, snap, ok, args)
        if wrong is not None:
            problems.append(f"point {n}: {wrong}")
        del value, snap, args, positional, kwargs
        if case.first_time and memory:
            n += stride
            continue
        # The same call again, without failures, must work.
        args = case.args()
        positional, kwargs = split(case, args)
        try:
            again = (True, case.call(*positional, **kwargs))
        except Exception as exc:
            again = (False, exc)
        wrong = expected(case, *again, args, source)
        if wrong is not None:
            problems.append(f"point {n}, the call after it: {wrong}")
        del again, args, positional, kwargs
        if not memory:
            return points
        n += stride
    problems.append(f"no outcome but MemoryError up to point {limit}")
    return points


def counts():
    if hasattr(sys, "gettotalrefcount"):
        return sys.gettotalrefcount(), sys.getallocatedblocks()
    return 0, 0


def hang_timer(seconds):
    """Ends this interpreter by SIGALRM, after faulthandler has written its
    stack, if it still runs `seconds` from now; returns the function that
    stops the timer.

    A signal and not faulthandler's watchdog: that watchdog is a thread, and
    a new thread frees its start record without the GIL, through whatever
    allocator is set at that moment.  Started just before the failures are
    armed, it can meet ``set_nomemory`` halfway through installing its hooks
    and crash the child (seen under AddressSanitizer, which slows the start
    of a thread)."""
    import faulthandler
    import signal

    # chain=True: once the stack is written, SIGALRM's default action ends
    # the process, so the parent sees -SIGALRM.
    faulthandler.register(signal.SIGALRM, all_threads=False, chain=True)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    return lambda: signal.setitimer(signal.ITIMER_REAL, 0)


def sweep_calls(name, stride, rounds=3):
    """Sweeps one case and prints its report; on a debug interpreter the
    first sweep is followed by one more warm-up and `rounds` measured
    sweeps."""
    import faulthandler

    import _testcapi

    from scheme.actionhandler import ActionHandler

    faulthandler.enable()
    stop_timer = hang_timer(100)
    case = make_cases(ActionHandler)[name]
    source = ActionHandler.add.__code__.co_filename
    arm, disarm = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    if case.prime:
        positional, kwargs = split(case, case.args())
        try:
            case.call(*positional, **kwargs)
        except Exception:
            pass
        del positional, kwargs
    gc.collect()
    gc.disable()
    tally = {"MemoryError": 0, "outcome": 0, "wrong": 0}
    problems = []
    measure = hasattr(sys, "gettotalrefcount")
    # CPython's own -R method: warm-up rounds, then measured rounds, each
    # the whole sweep; a leak shows as growth in every measured round.  The
    # lists that take the deltas exist before the first count.  The first
    # round fills the caches; the second lets the counting loop itself
    # settle (on 3.11 its first repeat moves the reference total by 2 even
    # around an empty sweep).
    warmups = 2 if measure else 1
    refs = [0] * rounds
    blocks = [0] * rounds
    gc.collect()
    refs0, blocks0 = counts()
    for i in range(warmups + rounds if measure else 1):
        points = sweep(case, stride, source, arm, disarm, tally, problems)
        if i == 0:
            report = {"points": points, "tally": dict(tally)}
        gc.collect()
        refs1, blocks1 = counts()
        if i >= warmups:
            refs[i - warmups] = refs1 - refs0
            blocks[i - warmups] = blocks1 - blocks0
        refs0, blocks0 = refs1, blocks1
    if measure:
        report.update(refs=refs, blocks=blocks)
    report["problems"] = problems[:20]
    gc.enable()
    stop_timer()
    print(json.dumps(report))


# --- the import ---------------------------------------------------------------------

ATTEMPT_IMPORT = """
def attempt_import(arm, disarm, n):
    arm(n, 0)
    try:
        import {name}
    except BaseException as exc:
        disarm()
        return exc
    disarm()
    return None
"""


def works(module):
    """What is wrong with an imported scheme.actionhandler, or []."""
    problems = []

    def check(cond, what):
        if not cond:
            problems.append(what)

    AH = module.__dict__.get("ActionHandler")
    check(module.__dict__.get("re") is re, "global re")
    check(module.__dict__.get("List") is typing.List, "global List")
    check(module.__dict__.get("Dict") is typing.Dict, "global Dict")
    check(module.__dict__.get("__test__") == {}, "global __test__")
    check(module.__dict__.get("__builtins__") is builtins, "global __builtins__")
    if AH is None:
        return problems + ["no ActionHandler"]
    check(AH.add(["-x"], ["-a"]) == ["-a", "-x"], "add")
    check(AH.delete(["-a."], ["-ab", "-b"], True) == ["-b"], "delete")
    check(
        AH.replace([{"pattern": "-a", "replacement": ["-x"]}], ["-a", "-b"]) == ["-x", "-b"],
        "replace",
    )
    try:
        AH.add([], [])
    except IndexError as exc:
        check(module_lines(exc, AH.add.__code__.co_filename) == [36], "traceback entry")
    else:
        problems.append("add([], []) raised nothing")
    check(AH.add.__qualname__ == "ActionHandler.add", "__qualname__")
    return problems


def sweep_import(name, n, timeout, parent_dir=None):
    """Imports `name` with allocation n and every later one failing, then,
    if that failed, again without failures; prints what happened.  Each
    point runs in an interpreter of its own.

    `re` and `typing` are imported first: the module imports both, and the
    interpreter spins forever in its own import code when a source module
    fails to load under allocation failure, which says nothing about the
    module.  A timer ends a child that hangs, with its stack (`hang_timer`)."""
    import faulthandler
    import importlib

    import _testcapi

    faulthandler.enable()
    if parent_dir is not None:
        sys.path.insert(0, parent_dir)
    importlib.import_module(name.rpartition(".")[0])
    namespace = {}
    exec(ATTEMPT_IMPORT.format(name=name), namespace)
    attempt_import = namespace["attempt_import"]
    arm, disarm = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    stop_timer = hang_timer(timeout)
    gc.collect()
    gc.disable()
    error = attempt_import(arm, disarm, n)
    gc.enable()
    report = {"first": None if error is None else type(error).__name__, "problems": []}
    if isinstance(error, SystemError) or not isinstance(error, (Exception, type(None))):
        report["problems"].append(f"first import: {error!r}")
    del error
    try:
        module = importlib.import_module(name)
    except Exception as exc:
        report["problems"].append(f"import again: {exc!r}")
    else:
        # (Binding it on its package is the import system's last step,
        # which an allocation failure can stop after the module is in
        # sys.modules; a second import then does not do it.)
        if sys.modules.get(name) is not module:
            report["problems"].append("not the module in sys.modules")
        if name == "scheme.actionhandler":
            report["problems"].extend(works(module))
    stop_timer()
    print(json.dumps(report))
