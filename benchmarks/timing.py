"""Timing: every (case, implementation) measured in interleaved rounds with
the garbage collector off."""

import gc
import itertools
import sys
import time

from impls import IMPLS, implementations
from workloads import SEED


TIMER_SOURCE = """\
def _timer(_n, _clock, _repeat, {params}):
    _it = _repeat(None, _n)
    _t0 = _clock()
    for _ in _it:
        {stmt}
    return _clock() - _t0
"""


def make_timer(stmt, names, label="timer"):
    """A function of n that runs ``stmt`` n times with every name a fast
    local and returns the elapsed nanoseconds."""
    keys = sorted(names)
    src = TIMER_SOURCE.format(params=", ".join(keys) or "_unused=None", stmt=stmt)
    space = {}
    exec(compile(src, f"<{label}>", "exec"), space)
    fn, values, clock, rep = space["_timer"], [names[k] for k in keys], \
        time.perf_counter_ns, itertools.repeat
    return lambda n: fn(n, clock, rep, *values)


def calibrate(timer, batch_ns):
    """Iterations per batch so that one batch lasts about ``batch_ns``."""
    timer(1)
    n = 1
    while True:
        t = timer(n)
        if t >= batch_ns / 4 or n >= 1 << 22:
            return max(1, min(1 << 24, round(n * batch_ns / max(t, 1))))
        n *= 4


def median(xs):
    xs = sorted(xs)
    k = len(xs)
    return xs[k // 2] if k % 2 else (xs[k // 2 - 1] + xs[k // 2]) / 2


def quartile_spread(xs):
    xs = sorted(xs)
    k = len(xs)
    q1, q3 = xs[k // 4], xs[(3 * k) // 4 if k > 1 else 0]
    m = median(xs)
    return (q3 - q1) / m if m else 0.0


def run_timing(cases, args):
    batch_ns = args.batch_ms * 1e6
    entries = []   # (case index, impl, candidate, timer, n)
    for ci, raw in enumerate(cases):
        _, impls = implementations(raw)
        for impl in IMPLS:
            for k, (stmt, names) in enumerate(impls[impl]):
                t = make_timer(stmt, names, f"{impl} {raw['name']}")
                entries.append([ci, impl, k, t, 0])
    empty = make_timer("pass", {}, "empty loop")
    gc.collect()
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for e in entries:
            e[4] = calibrate(e[3], batch_ns)
        n_empty = calibrate(empty, batch_ns)
        per_round = sum(e[3](e[4]) for e in entries) + empty(n_empty)
        rounds = int(max(args.min_rounds, min(args.max_rounds, args.seconds * 1e9 / per_round)))
        print(f"timing {len(entries)} timers, {rounds} rounds of ~{per_round / 1e9:.2f} s "
              f"(gc off, batches of ~{args.batch_ms:g} ms)", file=sys.stderr)
        import random
        order = random.Random(SEED)
        samples = {id(e): [] for e in entries}
        empty_samples = []
        for _ in range(rounds):
            order.shuffle(entries)
            empty_samples.append(empty(n_empty) / n_empty)
            for e in entries:
                samples[id(e)].append(e[3](e[4]) / e[4])
    finally:
        if gc_was:
            gc.enable()
    loop = median(empty_samples)
    result = {}
    for e in entries:
        ci, impl, k = e[0], e[1], e[2]
        value = median(samples[id(e)]) - loop
        spread = quartile_spread(samples[id(e)])
        best = result.get((ci, impl))
        if best is None or value < best[0]:
            result[ci, impl] = (value, spread, k)
    return result, loop, rounds
