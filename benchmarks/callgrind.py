"""Instructions per call under ``valgrind --tool=callgrind``: the parent
plans the measurements and reads the dumps, ``bench.py --child`` makes the
calls inside valgrind."""

import gc
import json
import os
import re
import sys

from impls import IMPLS, implementations
from timing import calibrate, make_timer

# The child is started through the entry point, which imports what it needs.
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.py")


# Each measured section of a child run is framed by two calls that nothing
# else makes while it runs: os.getppid() makes callgrind zero its counters
# (--zero-before) and os.getpgrp() makes it write them out (--dump-before).
# The patterns match both the interpreter's wrapper and the C library's
# function, so a stripped interpreter works too; the dumps of one frame are
# summed.
ZERO_AT = "*getppid*"
DUMP_AT = "*getpgrp*"


def child_main(argv):
    """Inside valgrind: for every job, warm up, then one section with N calls
    and one with 0 calls."""
    (job_path,) = argv
    with open(job_path) as fh:
        plan = json.load(fh)
    cases = plan["cases"]
    zero, dump = os.getppid, os.getpgrp
    gc.disable()
    for ci, impl, k, warm, n in plan["jobs"]:
        if ci < 0:
            timer = make_timer("pass", {}, "empty loop")
        else:
            _, impls = implementations(cases[ci])
            stmt, names = impls[impl][k]
            timer = make_timer(stmt, names, impl)
        timer(warm)
        zero()
        timer(n)
        dump()
        zero()
        timer(0)
        dump()
    return 0


def read_dump(path):
    """Total and self cost per function of one callgrind dump."""
    names, per_fn, total = {}, {}, 0
    fn = None
    skip = False
    with open(path) as fh:
        for line in fh:
            if line.startswith("summary:"):
                total = int(line.split()[1])
            elif line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.strip())
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                fn = m.group(1)
            elif line.startswith("calls="):
                skip = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip:
                    skip = False
                    continue
                parts = line.split()
                if fn is not None and len(parts) >= 2:
                    per_fn[fn] = per_fn.get(fn, 0) + int(parts[-1])
            elif line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
    return total, {names.get(k, k): v for k, v in per_fn.items()}


def run_callgrind(cases, args):
    import shutil
    import subprocess
    import tempfile
    from concurrent.futures import ThreadPoolExecutor

    valgrind = shutil.which("valgrind")
    if not valgrind:
        sys.exit("--callgrind needs valgrind on PATH")
    tmp = tempfile.mkdtemp(prefix="bench-callgrind-")

    # Calls per section from a quick native timing: a few ms of native work,
    # at least 4 calls; a warm-up of an eighth of that before.  Or as many as
    # --calls says, the same for every case, so that two builds or two
    # machines compare call for call.
    jobs = []
    for ci, raw in enumerate(cases):
        _, impls = implementations(raw)
        for impl in IMPLS:
            for k, (stmt, names) in enumerate(impls[impl]):
                t = make_timer(stmt, names)
                if args.cg_calls:
                    n = args.cg_calls
                else:
                    n = calibrate(t, args.cg_ms * 1e6)
                    n = 1 << max(2, min(14, n.bit_length() - 1))
                est = t(n)
                jobs.append([est, [ci, impl, k, max(2, n // 8), n]])
    jobs.append([1e6, [-1, "loop", 0, 1 << 11, 1 << 14]])

    workers = max(1, min(args.jobs or len(os.sched_getaffinity(0)), len(jobs)))
    shares = [[] for _ in range(workers)]
    loads = [0.0] * workers
    for est, job in sorted(jobs, key=lambda j: -j[0]):
        w = loads.index(min(loads))
        shares[w].append(job)
        loads[w] += est
    env = dict(os.environ, PYTHONHASHSEED="0")

    def run_share(w):
        job_path = os.path.join(tmp, f"jobs{w}.json")
        with open(job_path, "w") as fh:
            json.dump({"cases": cases, "jobs": shares[w]}, fh)
        out = os.path.join(tmp, f"w{w}.out")
        cmd = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}",
               f"--zero-before={ZERO_AT}", f"--dump-before={DUMP_AT}",
               sys.executable, BENCH, "--child", job_path]
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"callgrind run failed: {' '.join(cmd)}\n{proc.stderr[-3000:]}")
        dumps = sorted((p for p in os.listdir(tmp) if p.startswith(f"w{w}.out.")),
                       key=lambda p: int(p.rsplit(".", 1)[1]))
        sections = 2 * len(shares[w])
        if not dumps or len(dumps) % sections:
            raise RuntimeError(f"expected {sections} callgrind dumps, found {len(dumps)}")
        per = len(dumps) // sections
        parsed = [read_dump(os.path.join(tmp, d)) for d in dumps]
        out_rows = []
        for j, job in enumerate(shares[w]):
            grp_n = parsed[(2 * j) * per:(2 * j + 1) * per]
            grp_0 = parsed[(2 * j + 1) * per:(2 * j + 2) * per]
            total_n = sum(t for t, _ in grp_n)
            total_0 = sum(t for t, _ in grp_0)
            fns = {}
            for sign, grp in ((1, grp_n), (-1, grp_0)):
                for _, d in grp:
                    for name, v in d.items():
                        fns[name] = fns.get(name, 0) + sign * v
            out_rows.append((job, total_n, total_0, fns))
        return out_rows

    print(f"callgrind: {len(jobs)} measurements in {workers} valgrind runs", file=sys.stderr)
    per_call, breakdown = {}, {}
    try:
        with ThreadPoolExecutor(workers) as pool:
            for rows in pool.map(run_share, range(workers)):
                for (ci, impl, k, warm, n), total_n, total_0, fns in rows:
                    per_call[ci, impl, k] = (total_n - total_0) / n
                    breakdown[ci, impl, k] = {f: v / n for f, v in fns.items()}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    loop = per_call[-1, "loop", 0]
    result = {}
    for (ci, impl, k), value in per_call.items():
        if ci < 0:
            continue
        value -= loop
        best = result.get((ci, impl))
        if best is None or value < best[0]:
            result[ci, impl] = (value, 0.0, k)
    return result, loop, breakdown


def print_breakdown(cases, result, breakdown, pattern, top=10):
    """Self instructions per call by function for the cases whose name
    contains ``pattern``: the module's own, and where it spends more than
    the floor (and less than plain Python)."""
    def short(name):
        name = re.sub(r"\(.*\)$", "", name)          # C++ parameter lists
        return re.sub(r"'\d+$", "", name)             # recursion levels

    def fold(fns):
        out = {}
        for name, v in fns.items():
            out[short(name)] = out.get(short(name), 0) + v
        return out

    def show(items):
        return ", ".join(f"{name} {v:,.0f}" for name, v in items[:top] if abs(v) >= 1)

    for ci, raw in enumerate(cases):
        if pattern not in f"{raw['name']} [{raw['size']}]":
            continue
        fns = {impl: fold(breakdown[ci, impl, result[ci, impl][2]])
               for impl in IMPLS if (ci, impl) in result}
        label = f"{raw['name']} [{raw['size']}]"
        print(f"  {label}, module: " + show(sorted(fns["module"].items(), key=lambda kv: -kv[1])))
        for other, sign in (("floor", 1), ("pure", -1)):
            if other not in fns:
                continue
            names = set(fns["module"]) | set(fns[other])
            diff = {n: sign * (fns["module"].get(n, 0) - fns[other].get(n, 0)) for n in names}
            what = "module - floor" if sign > 0 else "pure - module"
            print(f"  {label}, {what}: "
                  + show(sorted(diff.items(), key=lambda kv: -kv[1])))
