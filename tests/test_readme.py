"""Every code block of the READMEs, run; and the figures of the two READMEs
agreeing.

A Python block runs in a fresh interpreter and must finish without error;
what it prints must stand in it as comments.  The README's shell block is
the two commands a newcomer runs: CI runs them as they stand (`.ci/run`),
and its example script runs here.  The benchmarks README's text blocks are
the tables of one run, whose summaries the README repeats.
"""

import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
READMES = [REPO / "README.md", REPO / "benchmarks" / "README.md"]
FENCE = re.compile(r"^( *)```(\w*)\n(.*?)^\1```\n", re.M | re.S)


def blocks(path):
    text = path.read_text()
    out = []
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        out.append((m.group(2), textwrap.dedent(m.group(3)), f"{path.name}:{line}"))
    return out


ALL = [b for path in READMES for b in blocks(path)]
PYTHON = [pytest.param(code, id=where) for kind, code, where in ALL if kind == "python"]


def test_every_block_is_of_a_kind_that_is_run_or_checked():
    assert {kind for kind, _, _ in ALL} <= {"python", "sh", "text"}
    assert len(PYTHON) >= 10
    # The one shell block: the README's first lines.
    assert [where for kind, _, where in ALL if kind == "sh"] == ["README.md:3"]


@pytest.mark.parametrize("code", PYTHON)
def test_python_block_runs(code, tmp_path):
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    shown = {line[2:] for line in code.splitlines() if line.startswith("# ")}
    for line in proc.stdout.splitlines():
        assert line in shown, f"printed but not shown in the block: {line}"


def test_the_first_commands_are_the_ones_ci_runs():
    (code,) = [code for kind, code, _ in ALL if kind == "sh"]
    commands = code.strip().splitlines()
    assert commands == ['pip install . && python examples/edit_build_flags.py',
                        'pip install ".[test]" && python -m pytest']
    ci = (REPO / ".ci" / "run").read_text()
    for command in commands:
        assert f"        {command}\n" in ci, command
    # The example that the first command runs, against the installed package.
    proc = subprocess.run([sys.executable, str(REPO / "examples" / "edit_build_flags.py")],
                          cwd=REPO, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "after add:" in proc.stdout


def test_the_speed_summaries_are_those_of_the_dated_run():
    readme = (REPO / "README.md").read_text()
    bench = (REPO / "benchmarks" / "README.md").read_text()
    tables = [code for kind, code, where in ALL if kind == "text"]
    versions = re.findall(r"^### CPython (\S+)$", bench, re.M)
    assert len(versions) >= 5 and len(tables) == 2 * len(versions)
    assert re.search(r"one\s+run of the same build on \d{4}-\d\d-\d\d", bench)
    for version, time, instructions in zip(versions, tables[::2], tables[1::2]):
        for kind, table in (("time", time), ("instructions", instructions)):
            (summary,) = re.findall(r"^summary: (.*)$", table, re.M)
            assert f"- {version}, {kind}: {summary}\n" in readme, (version, kind)
            assert f"CPython {version} " in table
