"""Soak benchmark: a million mixed calls of the three operations, printing the
resident memory of the process before and after.

    python benchmarks/soak.py [--calls 1000000] [--fail-above KIB]

The calls cycle through successes and failures of every operation (literal
and regular-expression deletion, addition with a hit, a miss and an empty
pattern list, replacement by equality and by regular expression, malformed
rules, raising equality and truth tests, binding and type errors, calls with
keywords and through ``__call__``).  Resident memory is read from
/proc/self/statm: once after the import, once after one warm-up pass over
every kind of call (so that the caches of the interpreter, of ``re`` and of
the module's traceback entries are filled), and once after the measured
calls.  The growth printed is the last reading minus the warm-up reading.
With --fail-above the exit status is 1 when that growth exceeds the limit.
"""

import argparse
import gc
import os
import sys
import time

from scheme.actionhandler import ActionHandler as AH

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def high_water_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


class Boom(Exception):
    pass


class RaisingEq:
    def __eq__(self, other):
        raise Boom

    __hash__ = object.__hash__


class RaisingBool:
    def __bool__(self):
        raise Boom


class Rule:
    def __init__(self, pattern, replacement):
        self.d = {"pattern": pattern, "replacement": replacement}

    def __getitem__(self, key):
        return self.d[key]

    def get(self, key, default):
        return self.d.get(key, default)


FLAGS = ["-O2", "-g", "-Wall", "-Wextra", "-DNDEBUG", "-fPIC", "-I/usr/include",
         "-march=native", "-pipe", "-std=c++17"]
RULES = [
    {"pattern": "-O2", "replacement": ["-O3"]},
    {"pattern": r"-W.*", "replacement": ["-w"], "regex": True},
    {"pattern": "-g", "replacement": ("-g3",)},
    Rule("-pipe", "-"),
]
BAD_RULES = [[{"pattern": "-z", "replacement": []}],        # IndexError
             [{"replacement": ["x"]}],                        # KeyError
             [{"pattern": "(", "replacement": ["x"], "regex": True}],  # re.error
             [{"pattern": RaisingEq(), "replacement": ["x"]}]]          # raises


def success_calls():
    return [
        lambda: AH.delete(["-g", "-pipe"], FLAGS, False),
        lambda: AH.delete([r"-W.*", r"-O\d"], FLAGS, True),
        lambda: AH.delete([1, "-g"], FLAGS, 0),
        lambda: AH.add(["-g", "-ggdb"], ["-O2", "-g"]),
        lambda: AH.add(["-flto"], ["-O2", "-g"]),
        lambda: AH.replace(RULES, FLAGS),
        lambda: AH.replace([], FLAGS),
        lambda: AH.replace(rules=RULES, flags=FLAGS),
        lambda: AH.delete.__call__(patterns=["-g"], flags=FLAGS, regex=False),
        lambda: AH().add(["-x"], []),
    ]


def failure_calls():
    def fail(fn, *args, **kwargs):
        def call():
            try:
                fn(*args, **kwargs)
            except Exception:
                return
            raise AssertionError("no exception")
        return call

    calls = [
        fail(AH.delete, ["("], FLAGS, True),
        fail(AH.delete, ["a"], [1], True),
        fail(AH.delete, ["-a"], FLAGS, RaisingBool()),
        fail(AH.delete, [RaisingEq()], FLAGS, False),
        fail(AH.add, [], []),
        fail(AH.add, ["-a"], [RaisingEq()]),
        fail(AH.add, ["-a"]),
        fail(AH.add, [], [], bogus=1),
        fail(AH.add, [], [], flags=[]),
        fail(AH.add, (), []),
        fail(AH.replace, [None], FLAGS),
        fail(AH.replace, [object()], FLAGS),
    ]
    calls += [fail(AH.replace, rules, FLAGS) for rules in BAD_RULES]
    bad_key = {1: 2}
    calls.append(fail(lambda: AH.add.__call__([], [], **bad_key)))
    return calls


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--fail-above", type=int, metavar="KIB",
                        help="exit 1 when resident memory grows by more")
    opts = parser.parse_args(argv)

    before = rss_kib()
    successes = success_calls()
    failures = failure_calls()
    # About a third of the calls fail: each failure makes an exception and a
    # traceback entry.
    mix = successes * 3 + failures
    for call in mix:
        call()
    gc.collect()
    warm = rss_kib()

    total = opts.calls
    rounds, rest = divmod(total, len(mix))
    t0 = time.perf_counter()
    for _ in range(rounds):
        for call in mix:
            call()
    for call in mix[:rest]:
        call()
    elapsed = time.perf_counter() - t0
    gc.collect()
    after = rss_kib()
    peak = high_water_kib()

    n_fail = rounds * len(failures) + sum(
        1 for c in mix[:rest] if any(c is f for f in failures))
    growth = after - warm
    print(f"soak: {sys.implementation.name} {sys.version.split()[0]}, "
          f"{len(mix)} kinds of call")
    print(f"soak: {total} calls ({total - n_fail} successes, {n_fail} "
          f"failures) in {elapsed:.2f} s, {elapsed / total * 1e6:.2f} us/call")
    print(f"soak: resident memory before {before} KiB, after warm-up {warm} "
          f"KiB, after {total} calls {after} KiB, peak {peak} KiB")
    print(f"soak: growth over {total} calls: {growth:+d} KiB "
          f"({growth * 1024 / total:+.4f} bytes per call)")
    if hasattr(sys, "gettotalrefcount"):
        print(f"soak: total reference count {sys.gettotalrefcount()}")
    if opts.fail_above is not None and growth > opts.fail_above:
        print(f"soak: FAIL: growth above {opts.fail_above} KiB")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
