"""A pytest plugin that measures every test for leaked references and memory
blocks, for a debug interpreter (``sys.gettotalrefcount``).

Enabled with ``--leaks`` (see conftest.py).  After a test has passed, it runs
again the way CPython's own runner measures with ``-R``: warm-up rounds, then
measured rounds; each round runs the test once, clears the interpreter's
caches, collects garbage and takes the change of ``sys.gettotalrefcount()``
and ``sys.getallocatedblocks()``.  The test fails when every measured round
grew.  A test whose work happens in child processes (it starts one) has
nothing to measure here and is left as it passed.
"""

import gc
import linecache
import re
import subprocess
import sys
import typing

import pytest


def cleanup():
    """What CPython's runner clears between rounds, as far as the tests touch
    it, then a full collection."""
    sys._clear_type_cache()
    re.purge()
    for clear in getattr(typing, "_cleanups", ()):
        clear()
    linecache.clearcache()
    gc.collect()


def snapshot():
    blocks = sys.getallocatedblocks()
    quickened = getattr(sys, "_getquickenedcount", None)
    if quickened is not None:
        blocks -= quickened()
    return sys.gettotalrefcount(), blocks


def measure(fn, warmups, rounds):
    # The result lists exist before the first snapshot, so that storing a
    # delta neither takes a reference nor allocates.
    refs = [0] * rounds
    blocks = [0] * rounds
    cleanup()
    rc0, ab0 = snapshot()
    for i in range(warmups + rounds):
        fn()
        cleanup()
        rc1, ab1 = snapshot()
        if i >= warmups:
            refs[i - warmups] = rc1 - rc0
            blocks[i - warmups] = ab1 - ab0
        rc0, ab0 = rc1, ab1
    return refs, blocks


def leaked(deltas):
    # As CPython's runner: a leak only when every measured round grew.
    return all(d >= 1 for d in deltas)


class LeakCheck:
    def __init__(self, warmups=3, rounds=3):
        if not hasattr(sys, "gettotalrefcount"):
            raise pytest.UsageError(
                "--leaks needs a debug interpreter (sys.gettotalrefcount)"
            )
        self.warmups = warmups
        self.rounds = rounds
        self.spawned = 0
        self.measured = 0
        self.leaking = []
        popen_init = subprocess.Popen.__init__
        plugin = self

        def counting_init(self, *args, **kwargs):
            plugin.spawned += 1
            popen_init(self, *args, **kwargs)

        subprocess.Popen.__init__ = counting_init

    def pytest_collection_finish(self, session):
        # What exists before the first test (the runner, the collected
        # tests) is left out of every collection: each round then collects
        # only what the tests made, which keeps the rounds fast.
        gc.collect()
        gc.freeze()

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_call(self, item):
        before = self.spawned
        outcome = yield
        if outcome.excinfo is not None or self.spawned != before:
            return
        refs, blocks = measure(item.runtest, self.warmups, self.rounds)
        self.measured += 1
        bad = []
        if leaked(refs):
            bad.append(f"references {refs}")
        if leaked(blocks):
            bad.append(f"memory blocks {blocks}")
        if bad:
            self.leaking.append(item.nodeid)
            outcome.force_exception(
                AssertionError(
                    f"leaked {' and '.join(bad)} over {self.rounds} rounds "
                    f"(after {self.warmups} warm-up rounds)"
                )
            )

    def pytest_terminal_summary(self, terminalreporter):
        terminalreporter.write_line(
            f"leaks: {self.measured} tests measured ({self.warmups} warm-up and "
            f"{self.rounds} measured rounds each), {len(self.leaking)} leaking"
        )
