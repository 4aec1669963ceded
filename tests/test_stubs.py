"""The type information shipped with the package: the stub agrees with the
runtime module, and type checkers accept correct calls and reject wrong ones.

The type checkers (mypy, pyright) run in a subprocess with their caches and working directory under a
temporary directory, so the source tree is neither searched nor written.
"""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy", reason="mypy is not installed")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_checker(tmp_path, *args):
    """Runs `python -m ARGS` (a type checker) in `tmp_path`, with no search
    path of the environment's and its cache there."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("MYPYPATH", None)
    env["MYPY_CACHE_DIR"] = str(tmp_path / "mypy-cache")
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )


def test_stubtest_finds_no_mismatch(tmp_path):
    proc = run_checker(tmp_path, "mypy.stubtest", "scheme.actionhandler")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_examples_pass_strict_mypy(tmp_path):
    proc = run_checker(tmp_path, "mypy", "--strict", str(EXAMPLES))
    assert proc.returncode == 0, proc.stdout + proc.stderr


# Each line marked "# wrong" must be reported, and no other line.  One file
# keeps it to a single mypy run.
CALLS = """\
    import re
    from typing import TYPE_CHECKING
    from scheme.actionhandler import ActionHandler
    if TYPE_CHECKING:
        from scheme.actionhandler import Rule

    names: list[str] = ["-g"]
    compiled: list[re.Pattern[str]] = [re.compile("-g.*")]
    flags: list[str] = ["-g", "-O2"]
    rules: list[Rule] = [{"pattern": "-O2", "replacement": ["-O3"]}]
    single: list[Rule] = [{"pattern": "-O2", "replacement": "-O3"}]  # wrong

    kept: list[str] = ActionHandler.delete(names, flags, False)
    kept = ActionHandler.delete(compiled, flags, True)
    kept = ActionHandler.delete(["-g", re.compile("-O.")], flags, regex=1)
    kept = ActionHandler.delete(patterns=names, flags=flags, regex=True)
    kept = ActionHandler().add(names, flags)
    kept = ActionHandler.add(patterns=names, flags=flags)
    kept = ActionHandler.replace(rules, flags)
    kept = ActionHandler.replace(
        [{"pattern": re.compile("-O."), "replacement": ("-O2",), "regex": "yes"}], flags
    )
    kept = ActionHandler.replace(rules=rules, flags=flags)

    ActionHandler.delete(("-g",), flags, False)  # wrong
    ActionHandler.delete([1], flags, False)  # wrong
    ActionHandler.delete(names, flags)  # wrong
    ActionHandler.add(names, ("-g",))  # wrong
    ActionHandler.add(names, flags, False)  # wrong
    ActionHandler.add(names, flag=flags)  # wrong
    ActionHandler.replace([{"replacement": ["-x"]}], flags)  # wrong
    ActionHandler.replace([{"pattern": "-a", "replacement": [1]}], flags)  # wrong
    ActionHandler.replace([{"pattern": "-a", "replacement": ["-x"], "regx": True}], flags)  # wrong
    number: int = ActionHandler.replace(rules, flags)  # wrong
"""


def test_stub_accepts_correct_calls_and_rejects_wrong_ones(tmp_path):
    source = textwrap.dedent(CALLS)
    (tmp_path / "calls.py").write_text(source)
    proc = run_checker(tmp_path, "mypy", "--strict", "calls.py")
    reported = {
        int(m.group(1)) for m in re.finditer(r"^calls\.py:(\d+): error:", proc.stdout, re.M)
    }
    expected = {
        n for n, line in enumerate(source.splitlines(), 1) if line.endswith("# wrong")
    }
    assert reported == expected, proc.stdout + proc.stderr


def test_stub_documents_every_method_and_the_runtime_keeps_its_own():
    import ast

    import scheme
    import scheme.actionhandler as actionhandler

    stub = pathlib.Path(scheme.__file__).with_name("actionhandler.pyi")
    tree = ast.parse(stub.read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "ActionHandler"]
    documented = {
        f.name for f in cls.body if isinstance(f, ast.FunctionDef) and ast.get_docstring(f)
    }
    assert ast.get_docstring(tree) and ast.get_docstring(cls)
    assert documented == {"delete", "add", "replace"}
    # The stub's texts are for editors only.
    for name in ("delete", "add", "replace"):
        assert getattr(actionhandler.ActionHandler, name).__doc__ is None


# A build tool's script as a user would write it: the rules typed with
# `Rule`, imported for type checkers only, and checked at run time with
# `check_rules`.  Both mypy and pyright must report the line marked
# "# wrong" (a string where a list of one flag belongs) and nothing else.
USER_SCRIPT = """\
    from typing import TYPE_CHECKING

    from scheme import RuleError, check_rules
    from scheme.actionhandler import ActionHandler

    if TYPE_CHECKING:
        from scheme.actionhandler import Rule

    RULES: list["Rule"] = [
        {"pattern": "-O2", "replacement": ["-O3"]},
        {"pattern": "-g[0-9]?", "replacement": ("-g",), "regex": True},
        {"pattern": "-march=native", "replacement": "-march=x86-64-v2"},  # wrong
    ]


    def edit(flags: list[str]) -> list[str]:
        problems = check_rules(RULES)
        if problems:
            raise RuleError(problems)
        return ActionHandler.replace(RULES, flags)
"""


def wrong_lines(source):
    return {n for n, line in enumerate(source.splitlines(), 1) if line.endswith("# wrong")}


def test_mypy_catches_a_string_replacement(tmp_path):
    source = textwrap.dedent(USER_SCRIPT)
    (tmp_path / "tool.py").write_text(source)
    proc = run_checker(tmp_path, "mypy", "--strict", "tool.py")
    reported = {int(m.group(1)) for m in re.finditer(r"^tool\.py:(\d+): error:", proc.stdout, re.M)}
    assert reported == wrong_lines(source), proc.stdout + proc.stderr


def test_pyright_catches_a_string_replacement(tmp_path):
    pytest.importorskip("pyright", reason="pyright is not installed")
    source = textwrap.dedent(USER_SCRIPT)
    (tmp_path / "tool.py").write_text(source)
    (tmp_path / "pyrightconfig.json").write_text(
        '{"typeCheckingMode": "strict", "pythonVersion": "%d.%d"}' % sys.version_info[:2])
    proc = run_checker(tmp_path, "pyright", "--outputjson", "--pythonpath", sys.executable, "tool.py")
    import json

    report = json.loads(proc.stdout)
    reported = {d["range"]["start"]["line"] + 1 for d in report["generalDiagnostics"]
                if d["severity"] == "error"}
    assert reported == wrong_lines(source), proc.stdout + proc.stderr
