"""Importing scheme.actionhandler: the body runs once per process and into
one interpreter, the imports of re and typing, the failures of the body and
their traceback entries, and the module's attributes in order.

Every scenario changes process-wide import state, so each runs in a fresh
interpreter and reports back as one line of JSON; the one exception is a
repeated import that puts everything back as it was, made in this process so
that the leak run measures it.
"""

import concurrent.futures
import importlib
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from tests.conftest import WORKERS, run_python, run_sweep

REPO = pathlib.Path(__file__).resolve().parent.parent

REINITIALISED = (
    "Module 'actionhandler' has already been imported. "
    "Re-initialisation is not supported."
)
INTERPRETER_CHANGED = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)
INIT = "init scheme.actionhandler"

# Shared by the scripts: the traceback as plain data, and the report.
PRELUDE = """\
import json
import sys

SOURCE_PATH = "src/scheme/actionhandler.cpp"


def frames(exc):
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_filename, code.co_name, tb.tb_lineno, tb.tb_frame))
        tb = tb.tb_next
    return out


def entries(exc):
    return [[name, line] for file, name, line, _ in frames(exc) if file == SOURCE_PATH]


def report(**values):
    print(json.dumps(values))
"""


def run_report(source, *args, **blocks):
    """Runs `source` after the prelude in a fresh interpreter, with `args` as
    its arguments, and returns what it reported.  Each of `blocks` takes the
    place of its marker line `## name` in `source`."""
    source = textwrap.dedent(source)
    for name, block in blocks.items():
        marker = f"## {name}\n"
        assert marker in source
        source = source.replace(marker, textwrap.dedent(block).strip("\n") + "\n")
    proc = run_python(PRELUDE + source, *args)
    return json.loads(proc.stdout.splitlines()[-1])


def test_the_installed_package_is_under_test(mod):
    proc = run_python("import scheme.actionhandler as m; print(m.__file__)")
    for file in (mod.__file__, proc.stdout.strip()):
        path = pathlib.Path(file).resolve()
        assert "site-packages" in path.parts
        assert not path.is_relative_to(REPO)


def test_the_sources_on_the_path_stop_the_run_at_once():
    # As an editable install gives them: one sentence, and nothing collected.
    env = dict(os.environ, PYTHONPATH=str(REPO / "src"))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(REPO / "tests")],
        cwd=REPO, env=env, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 4, proc.stdout + proc.stderr
    error = [line for line in proc.stderr.splitlines() if line.startswith("ERROR: ")]
    assert len(error) == 1, proc.stderr
    assert "pip install -e" in error[0] and "source tree" in error[0]
    assert "passed" not in proc.stdout


def test_version_is_the_installed_metadata():
    # Read on first use: importing the package imports nothing of its own.
    report_ = run_report(
        """
        import importlib.metadata
        before = set(sys.modules)
        import scheme
        imported = sorted(set(sys.modules) - before)
        report(
            imported=imported,
            version=scheme.__version__,
            metadata=importlib.metadata.version("scheme-actionhandler"),
        )
        """
    )
    assert report_["imported"] == ["scheme"]
    assert report_["version"] == report_["metadata"]


# --- the body runs once per process ---------------------------------------------

AGAIN = {
    "import": "import scheme.actionhandler as again",
    "removed from sys.modules": """
        del sys.modules["scheme.actionhandler"]
        import scheme.actionhandler as again
    """,
    "reload": """
        import importlib
        again = importlib.reload(first)
    """,
    "spec under another name": """
        import importlib.util
        spec = importlib.util.spec_from_file_location("elsewhere.actionhandler", first.__file__)
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
    """,
}


@pytest.mark.parametrize("how", AGAIN.values(), ids=AGAIN.keys())
def test_importing_again_gives_the_executed_module(how):
    source = """
        import scheme.actionhandler as first
        cls = first.ActionHandler
        # Running the body again would undo both changes.
        first.List = "changed"
        del first.__test__
        ## how
        import scheme
        report(
            same_module=again is first,
            same_class=again.ActionHandler is cls,
            registered=sys.modules["scheme.actionhandler"] is first,
            package_attribute=scheme.actionhandler is first,
            name=first.__name__,
            List=first.List,
            has_test="__test__" in vars(first),
        )
    """
    assert run_report(source, how=how) == {
        "same_module": True,
        "same_class": True,
        "registered": True,
        "package_attribute": True,
        "name": "scheme.actionhandler",
        "List": "changed",
        "has_test": False,
    }


def test_importing_again_in_this_process(mod, monkeypatch):
    # Each import after the first hands back the executed module, whose
    # attributes the import machinery sets again.  Several of them, so that
    # a memory block kept at each import stands out, in the leak run, from
    # the blocks that the import machinery's own tables take and give back.
    monkeypatch.setattr(mod, "__spec__", mod.__spec__)
    cls = mod.ActionHandler
    for _ in range(10):
        monkeypatch.delitem(sys.modules, "scheme.actionhandler")
        again = importlib.import_module("scheme.actionhandler")
        assert again is mod and again.ActionHandler is cls
        assert sys.modules["scheme.actionhandler"] is mod


@pytest.mark.parametrize("occupied", [False, True], ids=["key absent", "key taken"])
def test_file_loaded_as_top_level_actionhandler(occupied):
    report_ = run_report(
        f"""
        import importlib.util
        path = importlib.util.find_spec("scheme.actionhandler").origin
        assert "scheme.actionhandler" not in sys.modules
        placeholder = object()
        if {occupied}:
            sys.modules["scheme.actionhandler"] = placeholder
        spec = importlib.util.spec_from_file_location("actionhandler", path)
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        entry = sys.modules.get("scheme.actionhandler")
        report(
            name=m.__name__,
            entry="module" if entry is m else "placeholder" if entry is placeholder else repr(entry),
            top_level_entry="actionhandler" in sys.modules,
            class_module=m.ActionHandler.__module__,
            works=m.ActionHandler.add(["-g"], []),
        )
        """
    )
    assert report_ == {
        "name": "actionhandler",
        "entry": "placeholder" if occupied else "module",
        "top_level_entry": False,
        "class_module": "scheme.actionhandler",
        "works": ["-g"],
    }


def test_second_module_object_cannot_be_executed():
    report_ = run_report(
        """
        import importlib.util
        spec = importlib.util.find_spec("scheme.actionhandler")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        distinct = first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            failure = [str(exc), entries(exc)]
        else:
            failure = None
        # The refusal leaves the executed module recorded.
        del sys.modules["scheme.actionhandler"]
        import scheme.actionhandler as again
        report(
            distinct=distinct,
            failure=failure,
            second_has_class="ActionHandler" in vars(second),
            again_is_first=again is first,
        )
        """
    )
    assert report_ == {
        "distinct": True,
        "failure": [REINITIALISED, []],
        "second_has_class": False,
        "again_is_first": True,
    }


MAIN_IMPORT = {
    "main imported it": "import scheme.actionhandler",
    "main failed to import it": """
        import builtins
        saved = builtins.staticmethod
        del builtins.staticmethod
        try:
            import scheme.actionhandler
        except NameError:
            pass
        builtins.staticmethod = saved
    """,
}


# Runs `code` in a new subinterpreter of the given kind and reports the
# exception it ended with as "<class 'Name'>: message", or None.  The module
# and the configuration that make each kind differ between versions.
SUBINTERPRETER = """
def run_in_subinterpreter(kind, code):
    if sys.version_info >= (3, 13):
        import _interpreters as si
        interp = si.create("isolated" if kind == "own GIL" else "legacy")
        try:
            failure = si.run_string(interp, code)
        finally:
            si.destroy(interp)
        if failure is None:
            return None
        return f"<class '{failure.type.__name__}'>: {failure.msg}"
    import _xxsubinterpreters as si
    if sys.version_info >= (3, 12):
        interp = si.create(isolated=(kind == "own GIL"))
    else:
        interp = si.create()
    try:
        si.run_string(interp, code)
    except si.RunFailedError as exc:
        return str(exc)
    finally:
        si.destroy(interp)
    return None
"""

# An interpreter with a GIL of its own (3.12 on) cannot share the module's
# process-wide state: the runtime refuses the import before the module runs,
# as the module declares.  One that shares the main GIL reaches the module's
# own one-interpreter rule.
SUBINTERPRETER_REFUSAL = {
    "shared GIL": f"<class 'ImportError'>: {INTERPRETER_CHANGED}",
    "own GIL": "<class 'ImportError'>: module scheme.actionhandler does not "
    "support loading in subinterpreters",
}


@pytest.mark.parametrize("kind", SUBINTERPRETER_REFUSAL)
@pytest.mark.parametrize("main_import", MAIN_IMPORT.values(), ids=MAIN_IMPORT.keys())
def test_subinterpreter_is_refused(main_import, kind):
    if kind == "own GIL" and sys.version_info < (3, 12):
        pytest.skip("3.11 has no interpreters with a GIL of their own")
    source = """
        import os
        import scheme
        where = os.path.dirname(os.path.dirname(scheme.__file__))
        ## main_import
        ## subinterpreter
        message = run_in_subinterpreter(
            sys.argv[1],
            f"import sys; sys.path.insert(0, {where!r}); import scheme.actionhandler",
        )
        import scheme.actionhandler as m
        report(message=message, works=m.ActionHandler.add(["-g"], []))
    """
    assert run_report(
        source, kind, main_import=main_import, subinterpreter=SUBINTERPRETER
    ) == {"message": SUBINTERPRETER_REFUSAL[kind], "works": ["-g"]}


# --- imports of re and typing ----------------------------------------------------

FAKE_RE = {
    "no __spec__": ("types.SimpleNamespace()", False),
    "__spec__ None": ("types.ModuleType('re')", False),
    "no _initializing": ("with_spec(types.SimpleNamespace())", False),
    "_initializing False": ("with_spec(types.SimpleNamespace(_initializing=False))", False),
    "_initializing True": ("with_spec(types.SimpleNamespace(_initializing=True))", True),
    "_initializing 1": ("with_spec(types.SimpleNamespace(_initializing=1))", True),
}


@pytest.mark.parametrize("fake, machinery", FAKE_RE.values(), ids=FAKE_RE.keys())
def test_re_already_in_sys_modules(fake, machinery):
    # The import machinery waits on the module lock of a module that is still
    # initialising.  The spy plays the import that holds the lock: it finishes
    # and leaves its final module in sys.modules, which the machinery then
    # hands back.
    report_ = run_report(
        f"""
        import types
        import typing  # imports the real re, which the fake then replaces
        import _frozen_importlib

        def with_spec(spec):
            module = types.ModuleType("re")
            module.__spec__ = spec
            return module

        finished = types.ModuleType("re")
        lock_unlock = _frozen_importlib._lock_unlock_module

        def spy(name):
            if name == "re":
                sys.modules["re"] = finished
            return lock_unlock(name)

        _frozen_importlib._lock_unlock_module = spy
        fake = {fake}
        sys.modules["re"] = fake
        import scheme.actionhandler as m
        report(re="fake" if m.re is fake else "finished" if m.re is finished else repr(m.re))
        """
    )
    assert report_ == {"re": "finished" if machinery else "fake"}


TYPING_FALLBACK = {
    "typing.Dict": """
        del typing.Dict
        sys.modules["typing.Dict"] = sentinel
    """,
    # The key is made from the module's own __name__.
    "renamed typing": """
        fake = types.ModuleType("mytyping")
        fake.List = typing.List
        sys.modules["typing"] = fake
        sys.modules["typing.Dict"] = object()
        sys.modules["mytyping.Dict"] = sentinel
    """,
}


@pytest.mark.parametrize("setup", TYPING_FALLBACK.values(), ids=TYPING_FALLBACK.keys())
def test_dict_falls_back_to_sys_modules_entry(setup):
    source = """
        import types
        import typing
        sentinel = object()
        ## setup
        import scheme.actionhandler as m
        report(Dict=m.Dict is sentinel, List=m.List is typing.List)
    """
    assert run_report(source, setup=setup) == {"Dict": True, "List": True}


# --- failures of the module body ---------------------------------------------------

# (setup, undo, exception type, message, entry line, function called by the
# module in which the exception arose)
BODY_FAILURES = {
    "staticmethod missing": (
        "del builtins.staticmethod",
        "builtins.staticmethod = saved_staticmethod",
        "NameError",
        "name 'staticmethod' is not defined",
        1,
        None,
    ),
    "re cannot be imported": (
        """
        del sys.modules["re"]
        sys.meta_path.insert(0, BlockRe())
        """,
        "sys.meta_path.pop(0)",
        "ImportError",
        "re is blocked",
        4,
        "find_spec",
    ),
    "None in sys.modules for re": (
        "import sys; saved_re = sys.modules['re']; sys.modules['re'] = None",
        "sys.modules['re'] = saved_re",
        "ModuleNotFoundError",
        "import of re halted; None in sys.modules",
        4,
        None,
    ),
    "typing.List missing": (
        "del typing.List",
        "typing.List = saved_List",
        "ImportError",
        "cannot import name List",
        5,
        None,
    ),
    "typing.Dict missing": (
        "del typing.Dict",
        "typing.Dict = saved_Dict",
        "ImportError",
        "cannot import name Dict",
        5,
        None,
    ),
    "None in sys.modules for typing": (
        "sys.modules['typing'] = None",
        "sys.modules['typing'] = typing",
        "ModuleNotFoundError",
        "import of typing halted; None in sys.modules",
        5,
        None,
    ),
    # A read of List that fails otherwise than with AttributeError: no
    # fallback, and the error is replaced.
    "typing.List read raising": (
        "sys.modules['typing'] = fake_typing(LookupError)",
        "sys.modules['typing'] = typing",
        "ImportError",
        "cannot import name List",
        5,
        None,
    ),
    # The fallback key cannot be made from the module's __name__.
    "typing without __name__": (
        """
        fake = sys.modules['typing'] = fake_typing(AttributeError)
        del fake.__name__
        """,
        "sys.modules['typing'] = typing",
        "ImportError",
        "cannot import name List",
        5,
        None,
    ),
    "typing named by no string": (
        "sys.modules['typing'] = fake_typing(AttributeError, name=5)",
        "sys.modules['typing'] = typing",
        "ImportError",
        "cannot import name List",
        5,
        None,
    ),
    # A read of staticmethod that fails otherwise than with AttributeError
    # is no NameError.
    "staticmethod read raising": (
        """
        del builtins.staticmethod
        builtins.__getattr__ = builtins_getattr
        """,
        """
        del builtins.__getattr__
        builtins.staticmethod = saved_staticmethod
        """,
        "LookupError",
        "read staticmethod",
        1,
        "builtins_getattr",
    ),
    "staticmethod refuses delete": (
        "builtins.staticmethod = refusing(1)",
        "builtins.staticmethod = saved_staticmethod",
        "LookupError",
        "refused delete",
        9,
        "fake_staticmethod",
    ),
    "staticmethod refuses add": (
        "builtins.staticmethod = refusing(2)",
        "builtins.staticmethod = saved_staticmethod",
        "LookupError",
        "refused add",
        27,
        "fake_staticmethod",
    ),
    "staticmethod refuses replace": (
        "builtins.staticmethod = refusing(3)",
        "builtins.staticmethod = saved_staticmethod",
        "LookupError",
        "refused replace",
        40,
        "fake_staticmethod",
    ),
}


@pytest.mark.parametrize(
    "setup, undo, exc_type, message, line, callee",
    BODY_FAILURES.values(),
    ids=BODY_FAILURES.keys(),
)
def test_failed_body_reports_its_line_and_runs_again(
    setup, undo, exc_type, message, line, callee
):
    source = """
        import builtins
        import types
        import typing

        saved_staticmethod = builtins.staticmethod
        saved_List = typing.List
        saved_Dict = typing.Dict


        def fake_typing(error, name="typing"):
            # A module without List and Dict, whose reads of them raise
            # `error`; other missing attributes are plainly missing.
            fake = types.ModuleType("typing")
            fake.__name__ = name

            def __getattr__(attr):
                raise (error if attr in ("List", "Dict") else AttributeError)(attr)

            fake.__getattr__ = __getattr__
            return fake


        def builtins_getattr(name):
            raise LookupError("read " + name)


        fake_calls = []


        def refusing(nth):
            def fake_staticmethod(function):
                fake_calls.append(function)
                if len(fake_calls) == nth:
                    raise LookupError("refused " + function.__name__)
                return saved_staticmethod(function)

            return fake_staticmethod


        class BlockRe:
            def find_spec(self, name, path=None, target=None):
                if name == "re":
                    raise ImportError("re is blocked")
                return None


        import scheme
        ## setup
        try:
            import scheme.actionhandler
        except BaseException as exc:
            failure = exc
        else:
            raise SystemExit("the import succeeded")
        ## undo
        listed = frames(failure)
        at = [i for i, f in enumerate(listed) if f[0] == SOURCE_PATH]
        failed_globals = listed[at[0]][3].f_globals if at else None
        calls_before = len(fake_calls)
        import scheme.actionhandler as m
        report(
            type=type(failure).__name__,
            message=str(failure),
            entries=entries(failure),
            called=[f[1] for f in listed[at[0] + 1:]][:1] if at else None,
            globals_name=failed_globals and failed_globals.get("__name__"),
            chained=[repr(failure.__cause__), repr(failure.__context__)],
            fresh_module=m.__dict__ is not failed_globals,
            # The body looks staticmethod up again when it runs again.
            stale_staticmethod=len(fake_calls) > calls_before,
            complete=[k in vars(m) for k in ("re", "List", "Dict", "ActionHandler", "__test__")],
            works=m.ActionHandler.add(["-g"], []),
        )
    """
    assert run_report(source, setup=setup, undo=undo) == {
        "type": exc_type,
        "message": message,
        "entries": [[INIT, line]],
        "called": [callee] if callee else [],
        "globals_name": "scheme.actionhandler",
        "chained": ["None", "None"],
        "fresh_module": True,
        "stale_staticmethod": False,
        "complete": [True] * 5,
        "works": ["-g"],
    }


def test_class_that_type_refuses_to_make():
    # type() calls __set_name__ on each value of the namespace: a staticmethod
    # stand-in whose wrappers refuse it makes the class fail.  (3.11 wraps
    # the refusal in a RuntimeError; later versions let it through.)
    report_ = run_report(
        """
        import builtins
        import typing

        saved = builtins.staticmethod


        class Refusing:
            def __init__(self, function):
                self.function = function

            def __set_name__(self, owner, name):
                raise LookupError("refused " + name)


        builtins.staticmethod = Refusing
        try:
            import scheme.actionhandler
        except Exception as exc:
            failure = exc
        builtins.staticmethod = saved
        root = failure
        while root.__cause__ is not None:
            root = root.__cause__
        import scheme.actionhandler as m
        report(
            entries=entries(failure),
            root=[type(root).__name__, str(root)],
            wrapped=type(vars(m.ActionHandler)["add"]).__name__,
            works=m.ActionHandler.add(["-g"], []),
        )
        """
    )
    assert report_ == {
        "entries": [[INIT, 8]],
        "root": ["LookupError", "refused delete"],
        "wrapped": "staticmethod",
        "works": ["-g"],
    }


# A key that hashes like a name the body stores, in the dictionary it stores
# it in, and whose == raises at its `raise_at`th comparison: the store (or
# the membership test before it) fails.  The module is executed through its
# loader, since an import statement would itself look the module's name up
# in sys.modules.
COLLIDING_KEYS = {
    "sys.modules, membership": ("sys.modules", "scheme.actionhandler", 1, 1),
    "sys.modules, registration": ("sys.modules", "scheme.actionhandler", 2, 1),
    "__builtins__": ("module", "__builtins__", 1, None),
    "re": ("module", "re", 1, 4),
    "List": ("module", "List", 1, 5),
    "Dict": ("module", "Dict", 1, 5),
    "ActionHandler": ("module", "ActionHandler", 1, 8),
    "__test__": ("module", "__test__", 1, 1),
}


@pytest.mark.parametrize("where, name, raise_at, line", COLLIDING_KEYS.values(), ids=COLLIDING_KEYS.keys())
def test_store_of_a_global_that_compares_a_raising_key(where, name, raise_at, line):
    report_ = run_report(
        """
        import importlib.util

        where, name, raise_at = sys.argv[1], sys.argv[2], int(sys.argv[3])


        class Colliding:
            compared = 0
            armed = True

            def __hash__(self):
                return hash(name)

            def __eq__(self, other):
                Colliding.compared += 1
                if Colliding.armed and Colliding.compared >= raise_at:
                    raise LookupError("compared with " + other)
                return False


        spec = importlib.util.find_spec("scheme.actionhandler")
        m = importlib.util.module_from_spec(spec)
        target = sys.modules if where == "sys.modules" else vars(m)
        key = Colliding()
        target[key] = None
        try:
            spec.loader.exec_module(m)
        except LookupError as exc:
            failure = exc
        Colliding.armed = False
        del target[key]
        # Registered by the body if it got that far; no import machinery
        # took it out again.
        registered = sys.modules.get("scheme.actionhandler") is m
        if registered:
            del sys.modules["scheme.actionhandler"]
        import scheme.actionhandler as again
        report(
            message=str(failure),
            entries=entries(failure),
            compared=Colliding.compared >= raise_at,
            registered=registered,
            fresh_module=again is not m,
            works=again.ActionHandler.add(["-g"], []),
        )
        """,
        where,
        name,
        str(raise_at),
    )
    assert report_ == {
        "message": "compared with " + name,
        "entries": [[INIT, line]] if line else [],
        "compared": True,
        "registered": where == "module" and line is not None,
        "fresh_module": True,
        "works": ["-g"],
    }


@pytest.mark.skipif(
    sys.version_info[:2] == (3, 13),
    reason="3.13.0 itself crashes when an allocation fails while a class is "
    "made: a plain type() call under the same sweep does too",
)
def test_create_and_execute_under_failing_allocations():
    # The create step: each run makes a module object and drops it.  Then
    # the execute step, again and again with the next allocation failing,
    # until a run succeeds; names and constants that a failed run made stay
    # made, so each run gets further into the body.  Lists, dicts and tuples
    # made and kept during each run use up the interpreter's spare ones, so
    # that those the body makes are allocations of their own.
    report_ = run_sweep(
        """
        import importlib.util
        import re
        import typing

        spec = importlib.util.find_spec("scheme.actionhandler")
        created = sweep(lambda: type(importlib.util.module_from_spec(spec)).__name__)


        def spares():
            return (
                [[] for _ in range(100)],
                [{"k": i} for i in range(100)],
                [tuple(range(size)) for size in range(1, 12) for _ in range(2100)],
            )


        failures = set()
        runs = 0
        while True:
            m = importlib.util.module_from_spec(spec)
            kept = spares()
            _testcapi.set_nomemory(runs, runs + 1)
            try:
                spec.loader.exec_module(m)
            except Exception as exc:
                _testcapi.remove_mem_hooks()
                failures.add(type(exc).__name__)
                if sys.modules.get(spec.name) is m:
                    del sys.modules[spec.name]
            else:
                _testcapi.remove_mem_hooks()
                break
            finally:
                del kept
            runs += 1
        import scheme.actionhandler as again
        A = again.ActionHandler
        print(json.dumps({
            "created": created,
            "failures": sorted(failures),
            "runs": runs,
            "executed": again is m,
            "works": [
                A.add(["-g"], []),
                A.delete(["-a"], ["-a", "-b"], False),
                A.replace([{"pattern": "-a", "replacement": ["-b"]}], ["-a"]),
            ],
        }))
        """
    )
    assert report_.pop("runs") > 20
    assert report_ == {
        "created": ["'module'", "MemoryError"],
        "failures": ["MemoryError"],
        "executed": True,
        "works": [["-g"], ["-b"], ["-b"]],
    }


# One allocation of the first execution in a fresh interpreter fails; then
# the module is imported again, with nothing failing.
FIRST_EXECUTION = """
import importlib.util
import json
import re
import sys
import typing

import _testcapi

spec = importlib.util.find_spec("scheme.actionhandler")
m = importlib.util.module_from_spec(spec)
# Kept during the execution, so that the lists, dicts and tuples it makes are
# allocations of their own, not spare ones.
kept = (
    [[] for _ in range(100)],
    [{"k": i} for i in range(100)],
    [tuple(range(size)) for size in range(1, 12) for _ in range(2100)],
)
n = int(sys.argv[1])
_testcapi.set_nomemory(n, n + 1)
try:
    spec.loader.exec_module(m)
except Exception as exc:
    _testcapi.remove_mem_hooks()
    first = type(exc).__name__
    sys.modules.pop(spec.name, None)
else:
    _testcapi.remove_mem_hooks()
    first = "executed"
del kept
import scheme.actionhandler as again

A = again.ActionHandler
print(json.dumps({"first": first, "works": [A.add(["-g"], []), A.add(["-g"], flags=[])]}))
"""


@pytest.mark.skipif(
    sys.version_info[:2] == (3, 13),
    reason="3.13.0 itself crashes making a class after an allocation failed "
    "while it made one: a plain type() call does too",
)
def test_first_execution_under_a_failing_allocation():
    # Every allocation in turn, each in an interpreter of its own (the names
    # and constants of a failed execution would stay made in the same one),
    # several at a time, until a whole batch executes without failing.
    pytest.importorskip("_testcapi")
    batch = WORKERS
    outcomes = {}
    with concurrent.futures.ThreadPoolExecutor(batch) as pool:
        start = 0
        while start < 3000:
            points = range(start, start + batch)
            reports = pool.map(lambda n: json.loads(run_python(FIRST_EXECUTION, str(n)).stdout), points)
            for n, report in zip(points, reports):
                assert report["works"] == [["-g"], ["-g"]], n
                outcomes[n] = report["first"]
            if all(outcomes[n] == "executed" for n in points):
                break
            start += batch
    assert set(outcomes.values()) == {"MemoryError", "executed"}
    assert sum(o == "MemoryError" for o in outcomes.values()) > 100


def test_failed_body_keeps_what_it_placed():
    report_ = run_report(
        """
        import typing
        saved = typing.Dict
        del typing.Dict
        try:
            import scheme.actionhandler
        except ImportError as exc:
            failed = [f for f in frames(exc) if f[0] == SOURCE_PATH][0][3].f_globals
        typing.Dict = saved
        report(
            registered="scheme.actionhandler" in sys.modules,
            placed=[k in failed for k in ("__builtins__", "re", "List", "Dict", "ActionHandler")],
        )
        """
    )
    # The import machinery takes the failed module out of sys.modules again.
    assert report_ == {"registered": False, "placed": [True, True, True, False, False]}


# --- the executed module -------------------------------------------------------------


def test_module_attributes_in_order():
    report_ = run_report(
        """
        import builtins
        import re
        import typing
        import scheme.actionhandler as m
        names = list(vars(m))
        report(
            host=sorted(names[:-6]),
            own=names[-6:],
            builtins=m.__builtins__ is builtins,
            re=m.re is re,
            List=m.List is typing.List,
            Dict=m.Dict is typing.Dict,
            test=[type(m.__test__).__name__, len(m.__test__)],
            doc_lines=m.__doc__.split("\\n"),
        )
        """
    )
    doc_lines = report_.pop("doc_lines")
    assert report_ == {
        "host": sorted(
            ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
        ),
        "own": ["__builtins__", "re", "List", "Dict", "ActionHandler", "__test__"],
        "builtins": True,
        "re": True,
        "List": True,
        "Dict": True,
        "test": ["dict", 0],
    }
    # One line of notice between two newlines.
    assert len(doc_lines) == 3 and doc_lines[0] == doc_lines[2] == ""
    assert doc_lines[1].strip()


def test_class_namespace():
    report_ = run_report(
        """
        import scheme.actionhandler as m
        cls = m.ActionHandler
        ns = vars(cls)
        report(
            keys=list(ns),
            metaclass=type(cls) is type,
            bases=[b.__name__ for b in cls.__bases__],
            name=[cls.__name__, cls.__qualname__, cls.__module__],
            doc=cls.__doc__,
            wrapped=[
                type(ns[n]).__name__ == "staticmethod" and ns[n].__func__ is getattr(cls, n)
                for n in ("delete", "add", "replace")
            ],
        )
        """
    )
    assert report_ == {
        "keys": ["__module__", "delete", "add", "replace", "__dict__", "__weakref__", "__doc__"],
        "metaclass": True,
        "bases": ["object"],
        "name": ["ActionHandler", "ActionHandler", "scheme.actionhandler"],
        "doc": None,
        "wrapped": [True, True, True],
    }


# The create step copies the spec's attributes; it is reached here through
# the interpreter's own PyModule_FromDefAndSpec2, since the extension loader
# itself needs the spec's origin to find the file.
SPECS = {
    "origin None": (
        "ModuleSpec('scheme.actionhandler', loader, origin=None)",
        {"__file__": None, "__path__": "absent", "__package__": "scheme", "loader": True},
    ),
    "package": (
        "with_locations(ModuleSpec('scheme.actionhandler', loader, origin=path, is_package=True))",
        {"__file__": "path", "__path__": "locations", "__package__": "scheme.actionhandler", "loader": True},
    ),
    "attributes missing": (
        "types.SimpleNamespace(name='scheme.actionhandler', loader=loader)",
        {"__file__": "absent", "__path__": "absent", "__package__": None, "loader": True},
    ),
}


@pytest.mark.parametrize(
    "attribute", ["name", "loader", "origin", "parent", "submodule_search_locations"]
)
def test_create_step_fails_with_a_spec_attribute_that_raises(attribute):
    # Only AttributeError marks an attribute as missing; any other error
    # fails the step and no module is made.
    report_ = run_report(
        """
        import ctypes
        import importlib.util
        from importlib.machinery import ExtensionFileLoader

        path = importlib.util.find_spec("scheme.actionhandler").origin
        failing = sys.argv[1]


        class Spec:
            name = "scheme.actionhandler"
            loader = ExtensionFileLoader(name, path)
            origin = path
            parent = "scheme"
            submodule_search_locations = ["somewhere"]

            def __getattribute__(self, attr):
                if attr == failing:
                    raise LookupError(attr)
                return object.__getattribute__(self, attr)


        init = ctypes.PyDLL(path).PyInit_actionhandler
        init.restype = ctypes.c_void_p
        from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
        from_def.restype = ctypes.py_object
        from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        try:
            from_def(init(), Spec(), sys.api_version)
        except LookupError as exc:
            failure = [type(exc).__name__, str(exc)]
        import scheme.actionhandler as m
        report(failure=failure, works=m.ActionHandler.add(["-g"], []))
        """,
        attribute,
    )
    assert report_ == {"failure": ["LookupError", attribute], "works": ["-g"]}


@pytest.mark.parametrize("spec, expected", SPECS.values(), ids=SPECS.keys())
def test_create_step_copies_spec_attributes(spec, expected):
    report_ = run_report(
        f"""
        import ctypes
        import importlib.util
        import types
        from importlib.machinery import ExtensionFileLoader, ModuleSpec

        path = importlib.util.find_spec("scheme.actionhandler").origin
        loader = ExtensionFileLoader("scheme.actionhandler", path)
        locations = ["somewhere"]

        def with_locations(spec):
            spec.submodule_search_locations = locations
            return spec

        init = ctypes.PyDLL(path).PyInit_actionhandler
        init.restype = ctypes.c_void_p
        from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
        from_def.restype = ctypes.py_object
        from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        m = from_def(init(), {spec}, sys.api_version)
        ns = vars(m)

        def describe(key):
            if key not in ns:
                return "absent"
            value = ns[key]
            if value is locations:
                return "locations"
            if value == path:
                return "path"
            return value

        report(
            __file__=describe("__file__"),
            __path__=describe("__path__"),
            __package__=ns["__package__"],
            loader=ns["__loader__"] is loader,
        )
        """
    )
    assert report_ == expected
