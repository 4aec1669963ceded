"""Shared helpers for the test suite.

The suite runs against the installed package: ``scheme`` must come from
site-packages, never from the source tree.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import scheme.actionhandler as actionhandler_module

SOURCE_PATH = "src/scheme/actionhandler.cpp"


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


@pytest.fixture
def mod():
    return actionhandler_module


@pytest.fixture
def AH():
    return actionhandler_module.ActionHandler

