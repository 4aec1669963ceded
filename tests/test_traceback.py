"""Traceback entries of failures: one frame of the module's source, at the
failing line of the failing function, placed between the caller and the
code the module called, without disturbing the exception it is added to."""

import json
import re
import traceback

import pytest

from tests.conftest import (
    PREFIX,
    SOURCE_PATH,
    StrEqRaises,
    module_entries,
    run_python,
    tracebacks,
)
from tests.helpers import Boom, ListSub


class EqAndBoolRaise:
    """Its == and its truth test raise."""

    def __eq__(self, other):
        raise Boom("eq")

    def __bool__(self):
        raise Boom("bool")

    __hash__ = object.__hash__


class DictGetRaises(dict):
    def get(self, *args):
        raise Boom("get")


def failure(method, *args, keywords=None):
    """Calls `method` and returns what it raised; this frame is the caller's
    frame of the traceback.  The keywords come as a dictionary, since names
    such as a StrEqRaises would already fail the binding of this function."""
    try:
        method(*args, **(keywords or {}))
    except Exception as exc:
        return exc
    raise AssertionError("no exception")


# (method, args, kwargs, exception type, line, the function the module was
# calling when the exception arose, or None when it arose in the module)
FAILURES = {
    "delete binding": ("delete", ([], []), {}, TypeError, 9, None),
    "delete truth of regex": ("delete", (["-a"], ["-a"], EqAndBoolRaise()), {}, Boom, 15, "__bool__"),
    "delete invalid pattern": ("delete", (["("], ["-a"], True), {}, re.error, 16, "fullmatch"),
    "delete membership": ("delete", ([EqAndBoolRaise()], ["-a"], False), {}, Boom, 20, "__eq__"),
    "add binding": ("add", (["-g"],), {}, TypeError, 27, None),
    "add binding keyword comparison": (
        "add",
        ([],),
        {StrEqRaises("flags"): []},
        Boom,
        27,
        "__eq__",
    ),
    "add membership": ("add", ([EqAndBoolRaise()], ["-a"]), {}, Boom, 33, "__eq__"),
    "add empty patterns": ("add", ([], []), {}, IndexError, 36, None),
    "replace binding": ("replace", ([], []), {"extra": 1}, TypeError, 40, None),
    "replace pattern": ("replace", ([{}], ["-a"]), {}, KeyError, 46, None),
    "replace replacement": (
        "replace",
        ([{"pattern": "-a", "replacement": []}], ["-a"]),
        {},
        IndexError,
        47,
        None,
    ),
    "replace get": (
        "replace",
        ([DictGetRaises(pattern="-a", replacement=["-x"])], ["-a"]),
        {},
        Boom,
        48,
        "get",
    ),
    "replace truth of regex": (
        "replace",
        ([{"pattern": "-a", "replacement": ["-x"], "regex": EqAndBoolRaise()}], ["-a"]),
        {},
        Boom,
        50,
        "__bool__",
    ),
    "replace invalid regex": (
        "replace",
        ([{"pattern": "(", "replacement": ["-x"], "regex": True}], ["-a"]),
        {},
        re.error,
        51,
        "fullmatch",
    ),
    "replace equality": (
        "replace",
        ([{"pattern": EqAndBoolRaise(), "replacement": ["-x"]}], ["-a"]),
        {},
        Boom,
        56,
        "__eq__",
    ),
}


@pytest.mark.parametrize(
    "method, args, kwargs, exc_type, line, callee",
    FAILURES.values(),
    ids=FAILURES.keys(),
)
def test_one_entry_between_caller_and_callee(
    AH, mod, method, args, kwargs, exc_type, line, callee
):
    exc = failure(getattr(AH, method), *args, keywords=kwargs)
    assert type(exc) is exc_type
    caller, entry, *called = tracebacks(exc)
    assert caller.tb_frame.f_code is failure.__code__
    code = entry.tb_frame.f_code
    assert code.co_filename == SOURCE_PATH
    assert code.co_name == PREFIX + method
    assert entry.tb_lineno == entry.tb_frame.f_lineno == line
    assert entry.tb_frame.f_globals is mod.__dict__
    assert all(tb.tb_frame.f_code.co_filename != SOURCE_PATH for tb in called)
    assert [tb.tb_frame.f_code.co_name for tb in called[:1]] == ([callee] if callee else [])


TYPE_CHECKS = {
    "add patterns": lambda AH: AH.add((), []),
    "delete flags": lambda AH: AH.delete([], None, True),
    "replace flags subclass": lambda AH: AH.replace([], ListSub()),
    "keyword dictionary with non-string key": lambda AH: AH.add.__call__([], **{1: []}),
}


@pytest.mark.parametrize("call", TYPE_CHECKS.values(), ids=TYPE_CHECKS.keys())
def test_type_check_failures_carry_no_entry(AH, call):
    exc = failure(call, AH)
    assert type(exc) is TypeError
    assert [tb.tb_frame.f_code for tb in tracebacks(exc)] == [
        failure.__code__,
        call.__code__,
    ]


def test_printed_traceback(AH):
    lines = traceback.format_exception(failure(AH.add, [], []))
    # No file of that name exists, so no source line follows the entry.
    assert lines[-2:] == [
        f'  File "{SOURCE_PATH}", line 36, in scheme.actionhandler.ActionHandler.add\n',
        "IndexError: list index out of range\n",
    ]


def test_each_place_keeps_one_code_object(AH):
    rows = list(FAILURES.values())
    seen = {}
    # Both orders, so that entries are also stored in front of others.
    for method, args, kwargs, _, line, _ in rows[::-1] + rows:
        [(name, tb_line, _, code)] = module_entries(
            failure(getattr(AH, method), *args, keywords=kwargs)
        )
        assert (name, tb_line) == (PREFIX + method, line)
        assert (code.co_name, code.co_firstlineno, code.co_filename) == (
            name,
            line,
            SOURCE_PATH,
        )
        assert seen.setdefault((name, line), code) is code
    assert len({id(code) for code in seen.values()}) == len(seen)


def test_body_and_binding_at_the_same_line_name_their_own_functions():
    # The body fails three times, at the definition of each method in turn,
    # before it succeeds; then the bindings of the methods fail at the same
    # lines.
    proc = run_python(
        """
        import builtins
        import json
        import typing  # defines static methods of its own

        SOURCE_PATH = "src/scheme/actionhandler.cpp"
        saved = builtins.staticmethod


        def refusing(nth):
            calls = []

            def fake_staticmethod(function):
                calls.append(function)
                if len(calls) == nth:
                    raise LookupError(function.__name__)
                return saved(function)

            return fake_staticmethod


        def entry(exc):
            tb = exc.__traceback__
            while tb.tb_frame.f_code.co_filename != SOURCE_PATH:
                tb = tb.tb_next
            return tb


        codes = {}
        for nth in (1, 2, 3):
            builtins.staticmethod = refusing(nth)
            try:
                import scheme.actionhandler
            except LookupError as exc:
                tb = entry(exc)
                codes[f"init {tb.tb_lineno}"] = tb.tb_frame.f_code
        builtins.staticmethod = saved

        from scheme.actionhandler import ActionHandler
        for method in ("delete", "add", "replace"):
            try:
                getattr(ActionHandler, method)()
            except TypeError as exc:
                tb = entry(exc)
                codes[f"{method} {tb.tb_lineno}"] = tb.tb_frame.f_code
        print(json.dumps({
            "names": {key: code.co_name for key, code in codes.items()},
            "distinct": len({id(code) for code in codes.values()}),
        }))
        """
    )
    assert json.loads(proc.stdout) == {
        "names": {
            "init 9": "init scheme.actionhandler",
            "init 27": "init scheme.actionhandler",
            "init 40": "init scheme.actionhandler",
            "delete 9": PREFIX + "delete",
            "add 27": PREFIX + "add",
            "replace 40": PREFIX + "replace",
        },
        "distinct": 6,
    }


class ChainedEq:
    """An element whose == raises `error` from a cause while handling another
    exception, so that the error carries both links."""

    def __init__(self):
        self.cause = LookupError("cause")
        self.context = None
        self.error = None

    def __eq__(self, other):
        try:
            raise KeyError("context")
        except KeyError as context:
            self.context = context
            self.error = Boom("eq", 1)
            raise self.error from self.cause

    __hash__ = object.__hash__


def test_entry_leaves_a_raised_exception_as_it_was(AH):
    element = ChainedEq()
    exc = failure(AH.add, [element], ["-a"])
    assert exc is element.error
    assert exc.args == ("eq", 1)
    assert exc.__cause__ is element.cause
    assert exc.__context__ is element.context
    assert exc.__suppress_context__ is True


@pytest.mark.parametrize(
    "method, args, exc_type, exc_args",
    [
        ("add", ([], []), IndexError, ("list index out of range",)),
        ("replace", ([{}], ["-a"]), KeyError, ("pattern",)),
        ("add", (["-g"],), TypeError, ("add() takes exactly 2 positional arguments (1 given)",)),
    ],
    ids=["add index", "replace key", "add binding"],
)
def test_entry_leaves_the_module_exception_as_it_was(AH, method, args, exc_type, exc_args):
    handled = ValueError("being handled")
    try:
        raise handled
    except ValueError:
        exc = failure(getattr(AH, method), *args)
    assert type(exc) is exc_type
    assert exc.args == exc_args
    # Raised while another was handled, as from a Python function.
    assert exc.__context__ is handled
    assert exc.__cause__ is None
    assert len(module_entries(exc)) == 1


def test_first_entry_of_a_place_under_failing_allocations():
    # The first failure at a place makes its code object and stores it in the
    # cache, which grows for the first time then.  In a fresh interpreter
    # each time, one allocation of that failure fails in turn: when making
    # the code object or the frame fails, that MemoryError is what comes out,
    # with no entry; when growing the cache fails, the entry is made and its
    # code object is made again at the next failure there.
    pytest.importorskip("_testcapi")
    source = """
        import json
        import sys

        import _testcapi
        import scheme.actionhandler as mod

        add = mod.ActionHandler.add
        patterns = ["-x"]


        def entry_codes(exc):
            out = []
            tb = exc.__traceback__
            while tb is not None:
                if tb.tb_frame.f_code.co_filename == "src/scheme/actionhandler.cpp":
                    out.append(tb.tb_frame.f_code)
                tb = tb.tb_next
            return out


        n = int(sys.argv[1])
        _testcapi.set_nomemory(n, n + 1)
        try:
            add(patterns)
        except Exception as exc:
            _testcapi.remove_mem_hooks()
            first = exc
        try:
            add(patterns)
        except TypeError as exc:
            second = exc
        codes = entry_codes(first)
        print(json.dumps({
            "type": type(first).__name__,
            "entries": [[c.co_name, c.co_firstlineno] for c in codes],
            "reused": bool(codes) and codes[0] is entry_codes(second)[0],
        }))
    """
    entry = [PREFIX + "add", 27]
    seen = []
    for n in range(40):
        report = json.loads(run_python(source, str(n)).stdout)
        seen.append((report["type"], bool(report["entries"]), report["reused"]))
        assert report["entries"] in ([], [entry])
        if seen[-1] == ("TypeError", True, True) and n > 10:
            break
    # A count error with its entry, or MemoryError with or without one;
    # and an entry whose code object was not stored.
    assert set(seen) <= {
        ("TypeError", True, True),
        ("TypeError", True, False),
        ("MemoryError", True, True),
        ("MemoryError", False, False),
    }
    assert ("MemoryError", False, False) in seen
    assert ("TypeError", True, False) in seen
