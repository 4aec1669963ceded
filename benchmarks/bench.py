#!/usr/bin/env python3
"""Side-by-side benchmark of ``scheme.actionhandler``.

Every case is timed three ways in one process, interleaved round by round:

* ``module``: the native ``ActionHandler`` method;
* ``pure``:   the plain-Python ``ActionHandler`` of ``tests/model.py``
  (same observable behaviour, the alternative a user has; the test suite
  holds the native class against it);
* ``floor``:  an expression built only from the interpreter's own C code
  (``itertools``, ``operator``, ``map``, ``dict``, the bound ``re.fullmatch``)
  that does the work no implementation can skip; see ``FLOORS`` in
  ``impls.py``.

The reported figure is the median over many rounds of the time per call,
with the cost of an empty loop iteration subtracted.  ``--callgrind`` runs
every (case, implementation) under ``valgrind --tool=callgrind`` instead and
reports instructions per call, which are stable on a noisy machine.

Workloads are real flag lists found on this machine at run time: the
interpreter's build flags (``sysconfig``) and the option names that
``gcc -Q --help=warnings`` and ``--help=optimizers`` print, drawn with a
fixed seed at a short (40) and a long (300) size.  Before anything is timed,
all implementations are checked to agree: same results, same element
objects, the very same ``re.fullmatch`` calls; the run stops with exit
status 1 when they do not.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
# The plain-Python class is imported as the tests import it: tests.model.
ROOT = os.path.dirname(HERE)
if ROOT not in sys.path:
    sys.path.append(ROOT)

from agreement import Disagreement, check_case, check_edges, edge_calls  # noqa: E402
from callgrind import child_main, print_breakdown, run_callgrind  # noqa: E402
from memory import memory_line  # noqa: E402
from report import floors_used, machine_note, per_step_lines, report  # noqa: E402
from timing import median, run_timing  # noqa: E402
from workloads import SEED, flag_pool, make_cases  # noqa: E402


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        return child_main(argv[1:])
    import argparse

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="a short run (about 15 s)")
    ap.add_argument("--callgrind", action="store_true",
                    help="instructions per call under valgrind --tool=callgrind")
    ap.add_argument("--jobs", type=int, default=0, help="parallel valgrind runs")
    ap.add_argument("--calls", type=int, default=0, metavar="N",
                    help="with --callgrind: N calls per measurement for every case "
                         "(default: a few ms of native work each)")
    ap.add_argument("--breakdown", default="", metavar="TEXT",
                    help="with --callgrind: self cost by function for cases matching TEXT")
    ap.add_argument("--no-memory", action="store_true", help="skip the tracemalloc check")
    ap.add_argument("--filter", default="", help="only cases whose name contains this")
    a = ap.parse_args(argv)
    a.seconds, a.batch_ms, a.min_rounds, a.max_rounds = (8, 2, 5, 60) if a.quick else (75, 6, 15, 400)
    a.cg_ms = 1 if a.quick else 5
    a.cg_calls = a.calls

    pool, note = flag_pool()
    cases = [c for c in make_cases(pool) if a.filter in c["name"]]
    print(f"workload: {note}; seed {SEED}", file=sys.stderr)
    try:
        check_edges()
        for raw in cases:
            check_case(raw)
    except Disagreement as e:
        print(f"implementations disagree: {e}", file=sys.stderr)
        return 1
    print(f"agreement: {len(cases)} cases and {len(edge_calls())} edge calls agree "
          "(results, element identity, re.fullmatch calls, exceptions)", file=sys.stderr)

    header = f"machine: {machine_note()}\nworkload: {note}, seed {SEED}"
    if a.callgrind:
        result, loop, breakdown = run_callgrind(cases, a)
        print(report(cases, result, "instructions", loop,
                     header + "\ncallgrind, PYTHONHASHSEED=0, (total with N calls - total with 0 calls) / N"))
        lines = per_step_lines(cases, result, "instructions")
        if lines:
            print("per step:\n" + "\n".join(lines))
        if a.breakdown:
            print("self instructions per call by function:")
            print_breakdown(cases, result, breakdown, a.breakdown)
    else:
        result, loop, rounds = run_timing(cases, a)
        spreads = sorted((v[1], f"{cases[ci]['name']} [{cases[ci]['size']}] {impl}")
                         for (ci, impl), v in result.items())
        print(report(cases, result, "ns", loop, header + f"\nmedian of {rounds} interleaved rounds; "
                     f"quartile spread median {median([x for x, _ in spreads]):.1%}, "
                     f"worst {spreads[-1][0]:.1%} ({spreads[-1][1]})"))
        lines = per_step_lines(cases, result, "ns")
        if lines:
            print("per step:\n" + "\n".join(lines))
        print(floors_used(cases, result))

    if not a.no_memory:
        print(memory_line(pool, a.quick))
    return 0


if __name__ == "__main__":
    sys.exit(main())
