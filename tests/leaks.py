"""A pytest plugin that measures every test for leaked references and memory
blocks, for a debug interpreter (``sys.gettotalrefcount``).

Enabled with ``--leaks`` (see conftest.py).  After a test has passed, it runs
again the way CPython's own runner measures with ``-R``: warm-up rounds, then
measured rounds; each round runs the test once (setup, call and teardown,
with fresh fixtures), clears the interpreter's caches, collects garbage and
takes the change of ``sys.gettotalrefcount()`` and
``sys.getallocatedblocks()``.  A test leaks when every measured round grew;
the run fails when any test leaks, or fails when run again.  A test whose
work happens in child processes (it starts one) has nothing to measure here
and is left as it passed, as is a property-based test.

No growth is allowed for.  Where the interpreter itself keeps a block at
each call of a path (the state block it drops at every repeated import of
the module), the module gives that block back, and the test shows it does.
A test whose one call changes the counts by less than the machinery around
it does from round to round (an import) makes that call several times, so
that a leak of one block a call still grows every round.
"""

import gc
import linecache
import re
import subprocess
import sys
import typing

import pytest
from _pytest.runner import runtestprotocol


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
    # What exists before the rounds (the runner, the collected tests) is left
    # out of their collections, which then collect only what the rounds
    # made and stay fast.
    gc.freeze()
    try:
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
    finally:
        gc.unfreeze()
    return refs, blocks


def leaked(deltas):
    # As CPython's runner: a leak only when every measured round grew (and
    # there was one).
    return bool(deltas) and all(d >= 1 for d in deltas)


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
        self.broken = []
        popen_init = subprocess.Popen.__init__
        plugin = self

        def counting_init(self, *args, **kwargs):
            plugin.spawned += 1
            popen_init(self, *args, **kwargs)

        subprocess.Popen.__init__ = counting_init

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        before = self.spawned
        reports = runtestprotocol(item, nextitem=nextitem, log=True)
        # Property-based tests keep the engine's own state from run to run,
        # which would read as leaks; the paths they take are measured by the
        # other tests.
        generated = getattr(getattr(item, "obj", None), "is_hypothesis_test", False)
        if all(r.passed for r in reports) and self.spawned == before and not generated:
            self.measure(item, nextitem)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def measure(self, item, nextitem):
        # Each round is the whole test again, with fresh fixtures, torn down
        # as far as the real run was.
        broken = []

        def once():
            item._initrequest()
            reports = runtestprotocol(item, nextitem=nextitem, log=False)
            if not all(r.passed for r in reports):
                broken.append(reports)

        refs, blocks = measure(once, self.warmups, self.rounds)
        if broken:
            self.broken.append(item.nodeid)
            return
        self.measured += 1
        bad = []
        if leaked(refs):
            bad.append(f"references {refs}")
        if leaked(blocks):
            bad.append(f"memory blocks {blocks}")
        if bad:
            self.leaking.append(f"{item.nodeid}: leaked {' and '.join(bad)}")

    def pytest_sessionfinish(self, session):
        if self.leaking or self.broken:
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def pytest_terminal_summary(self, terminalreporter):
        for line in self.leaking:
            terminalreporter.write_line(f"LEAK {line}")
        for nodeid in self.broken:
            terminalreporter.write_line(f"BROKEN {nodeid}: failed when run again")
        terminalreporter.write_line(
            f"leaks: {self.measured} tests measured ({self.warmups} warm-up and "
            f"{self.rounds} measured rounds each), {len(self.leaking)} leaking, "
            f"{len(self.broken)} failing when run again"
        )
