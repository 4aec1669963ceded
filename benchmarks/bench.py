#!/usr/bin/env python3
"""Side-by-side benchmark of ``scheme.actionhandler``.

Every case is timed three ways in one process, interleaved round by round:

* ``module``: the native ``ActionHandler`` method;
* ``pure``:   the plain-Python ``ActionHandler`` of ``pure.py`` (same
  observable behaviour, the alternative a user has);
* ``floor``:  an expression built only from the interpreter's own C code
  (``itertools``, ``operator``, ``map``, ``dict``, the bound ``re.fullmatch``)
  that does the work no implementation can skip; see ``FLOORS`` below.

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

import gc
import itertools
import json
import operator
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import pure  # noqa: E402
from scheme import actionhandler  # noqa: E402

NATIVE = actionhandler.ActionHandler
PURE = pure.ActionHandler

SEED = 1729
SHORT, LONG = 40, 300
IMPLS = ("module", "pure", "floor")

SYSCONFIG_VARS = (
    "CONFIG_ARGS", "CFLAGS", "CPPFLAGS", "LDFLAGS", "OPT", "BASECFLAGS",
    "CCSHARED", "LDSHARED", "BLDSHARED", "PY_CFLAGS", "PY_CFLAGS_NODIST",
    "PY_CORE_CFLAGS", "PY_LDFLAGS", "PY_LDFLAGS_NODIST", "CONFIGURE_CFLAGS",
    "CONFIGURE_LDFLAGS", "LIBS", "SYSLIBS", "LINKFORSHARED",
)


class Disagreement(Exception):
    pass


# ---------------------------------------------------------------------------
# Workloads

def flag_pool():
    """Option names found on this machine, in a stable order, and a note of
    where they came from."""
    import shlex
    import shutil
    import subprocess
    import sysconfig

    names = []
    for var in SYSCONFIG_VARS:
        value = sysconfig.get_config_var(var)
        if not isinstance(value, str):
            continue
        try:
            tokens = shlex.split(value)
        except ValueError:
            tokens = value.split()
        for token in tokens:
            for word in token.split():
                # CONFIG_ARGS holds assignments such as 'LDFLAGS=-L/x -Wl,..'.
                if not word.startswith("-") and "=" in word:
                    word = word.split("=", 1)[1]
                if word.startswith("-"):
                    names.append(word)
    from_sysconfig = len(dict.fromkeys(names))

    from_gcc = 0
    gcc = shutil.which("gcc") or shutil.which("cc")
    if gcc:
        for what in ("warnings", "optimizers"):
            try:
                out = subprocess.run(
                    [gcc, "-Q", f"--help={what}"], capture_output=True,
                    text=True, timeout=60,
                ).stdout
            except (OSError, subprocess.SubprocessError):
                continue
            for line in out.splitlines():
                words = line.split()
                if not words or not words[0].startswith("-"):
                    continue
                # '-O<number>' -> '-O', '-Waligned-new=[none|..]' -> '-Waligned-new='
                word = re.split(r"[<\[]", words[0], maxsplit=1)[0]
                names.append(word)
                from_gcc += 1
    pool = list(dict.fromkeys(names))
    note = (f"{len(pool)} distinct option names: {from_sysconfig} from sysconfig, "
            + (f"{len(pool) - from_sysconfig} more from {os.path.basename(gcc)} -Q --help"
               if from_gcc else "no compiler found (sysconfig only)"))
    if len(pool) < 8:
        # A stripped interpreter with no compiler: keep the run going.
        pool += [f"-fbench-option-{i}" for i in range(64)]
        note += "; padded with synthetic names"
    return pool, note


# Regular expressions of the kind build tools apply to such lists.
DELETE_REGEXES = [r"-O[0-3sgz]?", r"-W(no-)?(format|unused|sign|array|strict)[-=a-z0-9]*",
                  r"-f(no-)?(tree|ipa|sched)-.*", r"-[DIL].*"]
REPLACE_REGEX_RULES = [
    (r"-O[0-3sz]", "-O2"),
    (r"-W(no-)?(format|unused)[-=a-z0-9]*", "-Wall"),
    (r"-f(no-)?tree-.*", "-ftree-vectorize"),
    (r"-[IL]/.*", "-I/opt/include"),
]


def make_cases(pool, seed=SEED):
    """JSON-able descriptions of every case (strings get their own objects
    only when ``materialize`` builds them)."""
    import random

    rng = random.Random(seed)
    cases = []

    def pick(n):
        if len(pool) >= n + 32:
            return rng.sample(pool, n)
        return rng.choices(pool, k=n)

    def absent(flags, k):
        taken = set(flags)
        rest = [x for x in pool if x not in taken]
        if len(rest) >= k:
            return rng.sample(rest, k)
        return rest + [f"-fbench-absent-{i}" for i in range(k - len(rest))]

    def case(name, op, floor, args, size, call="pos", target=None, mutates=False):
        cases.append(dict(name=name, op=op, floor=floor, args=args, size=size,
                          call=call, target=target, mutates=mutates))

    # Tiny calls: one pattern or rule, two flags.
    tiny_rule = {"pattern": "-g", "replacement": ["-ggdb"]}
    for call, label in (("pos", "position"), ("kw", "keyword")):
        case(f"tiny delete ({label})", "delete", "delete_literal",
             [["-g"], ["-O2", "-g"], False], 2, call, ("pure", 2.5))
        case(f"tiny add ({label})", "add", "add",
             [["-g"], ["-O2", "-g"]], 2, call, ("pure", 2.5))
        case(f"tiny replace ({label})", "replace", "replace_equality",
             [[tiny_rule], ["-O2", "-g"]], 2, call, ("pure", 2.5))

    for n in (SHORT, LONG):
        flags = pick(n)
        others = absent(flags, 16)
        long = n == LONG

        # add: the second of two names present somewhere; three absent names.
        case("add hit", "add", "add", [[others[0], rng.choice(flags)], flags], n,
             target=("pure", 2.0))
        case("add miss", "add", "add", [others[1:4], flags], n,
             target=("floor", 1.1), mutates=True)

        # delete: five present flags literally; four regular expressions.
        case("delete literal", "delete", "delete_literal",
             [rng.sample(flags, 5), flags, False], n,
             target=("pure", 4.0) if long else None)
        case("delete regex", "delete", "fullmatch",
             [list(DELETE_REGEXES), flags, True], n, target=("floor", 1.1))

        # replace: 20 equality rules (half of them hit), 4 regex rules, and
        # 8 equality rules mixed with the 4 regex rules.
        hits = rng.sample(flags, 10)
        eq_rules = [{"pattern": p, "replacement": [p + "=1"]}
                    for p in hits + others[4:14]]
        rng.shuffle(eq_rules)
        case("replace equality", "replace", "replace_equality", [eq_rules, flags], n,
             target=("pure", 4.0) if long else None)
        rx_rules = [{"pattern": p, "replacement": [r], "regex": True}
                    for p, r in REPLACE_REGEX_RULES]
        case("replace regex", "replace", "fullmatch", [rx_rules, flags], n,
             target=("floor", 1.1))
        mixed = eq_rules[:8]
        for i, rule in enumerate(rx_rules):
            mixed.insert(3 * i + 2, rule)
        case("replace mixed", "replace", "fullmatch", [mixed, flags], n)
    return cases


def materialize(raw):
    """Fresh objects for one case: every flag and pattern a string object of
    its own, as when flags come from a parsed command line; the keys of rule
    dictionaries interned, as in dictionary displays in source code."""
    args = json.loads(json.dumps(raw["args"]))
    if raw["op"] == "replace":
        args[0] = [{sys.intern(k): v for k, v in rule.items()}
                   if type(rule) is dict else rule for rule in args[0]]
    return args


# ---------------------------------------------------------------------------
# The three implementations of one case

CALLS = {
    ("delete", "pos"): "fn(p, f, r)",
    ("delete", "kw"): "fn(patterns=p, flags=f, regex=r)",
    ("add", "pos"): "fn(p, f)",
    ("add", "kw"): "fn(patterns=p, flags=f)",
    ("replace", "pos"): "fn(R, f)",
    ("replace", "kw"): "fn(rules=R, flags=f)",
}

# The floors.  Each is a list of C-only expressions that compute the same
# outcome; the cheapest one measured is the floor.
#
# delete_literal: one membership answer per flag is the least any
#   implementation can do: either one scan of `patterns` (list.__contains__,
#   identity then ==) or one set lookup (valid for exact str, whose == agrees
#   with hashing; building the set is part of the call).  The result list is
#   built by list() from filterfalse.
# add: for each name in order, one scan of `flags` (stopping at the first
#   name found), then one append on a miss.
# replace_equality: each rule's "pattern" and element 0 of "replacement" are
#   read once per call (rules may change between calls), put in a
#   first-rule-wins dict (exact str == agrees with hashing, so the per-rule
#   == tests need not be run), then one lookup and one append per flag.
# fullmatch: re.fullmatch(pattern, flag) for exactly the pairs the algorithm
#   tests, in order.  `re.fullmatch` is the caller's code (the global may be
#   rebound at any time), so no call can be skipped, cached or merged; list()
#   stands for building the result.
FLOORS = {
    "delete_literal": ["list(filterfalse(pc, f))",
                       "list(filterfalse(set(p).__contains__, f))"],
    "add": ["any(map(fc, p)) or fa(p[0])",
            "any(map(contains, repeat(f), p)) or fa(p[0])"],
    "replace_equality": [
        "list(map(dict(zip(map(gp, reversed(R)), map(g0, map(gr, reversed(R))))).get, f, f))"],
    "fullmatch": ["list(map(fm, P, F))"],
}


class Recorder:
    """Stands in for the global ``re`` and records every fullmatch call."""

    def __init__(self):
        self.calls = []

    def fullmatch(self, pattern, flag):
        self.calls.append((pattern, flag))
        return re.fullmatch(pattern, flag)


def recorded_calls(namespace, fn, args):
    """The (pattern, flag) pairs that ``fn(*args)`` hands to the global
    ``re.fullmatch`` of ``namespace`` (a module), and the call's result."""
    recorder = Recorder()
    namespace.re = recorder
    try:
        result = fn(*args)
    finally:
        namespace.re = re
    return recorder.calls, result


def implementations(raw):
    """{impl: [(statement, names)]} for one case; several statements only
    for floor candidates."""
    args = materialize(raw)
    op = raw["op"]
    names = {"list": list, "map": map, "any": any, "set": set, "dict": dict,
             "zip": zip, "reversed": reversed}
    if op == "replace":
        names["R"], names["f"] = args
    else:
        names["p"], names["f"] = args[0], args[1]
        if op == "delete":
            names["r"] = args[2]
    f = names["f"]
    names.update(pop=f.pop, fc=f.__contains__, fa=f.append,
                 contains=operator.contains, repeat=itertools.repeat,
                 filterfalse=itertools.filterfalse, fm=re.fullmatch,
                 gp=operator.itemgetter("pattern"),
                 gr=operator.itemgetter("replacement"),
                 g0=operator.itemgetter(0))
    if "p" in names:
        names["pc"] = names["p"].__contains__
    if raw["floor"] == "fullmatch":
        calls, _ = recorded_calls(pure, getattr(PURE, op), args)
        names["P"] = [c[0] for c in calls]
        names["F"] = [c[1] for c in calls]
    call = CALLS[op, raw["call"]]
    tail = "; pop()" if raw["mutates"] else ""
    out = {}
    for impl, fn in (("module", getattr(NATIVE, op)), ("pure", getattr(PURE, op))):
        out[impl] = [(call + tail, dict(names, fn=fn))]
    out["floor"] = [(expr + tail, names) for expr in FLOORS[raw["floor"]]]
    return args, out


def steps(raw):
    """How many elementary steps the algorithm takes on the case: fullmatch
    calls, rule visits, membership tests or list elements compared."""
    args = materialize(raw)
    op = raw["op"]
    if raw["floor"] == "fullmatch":
        calls, _ = recorded_calls(pure, getattr(PURE, op), args)
        if op == "replace":
            return len(calls), "fullmatch calls", visits(args)
        return len(calls), "fullmatch calls", None
    if op == "replace":
        return visits(args), "rule visits", None
    if op == "delete":
        p, f = args[0], args[1]
        return sum(1 if x in p else len(p) for x in f), "membership tests", None
    p, f = args
    n = 0
    for name in p:
        if name in f:
            return n + f.index(name) + 1, "elements compared", None
        n += len(f)
    return n, "elements compared", None


def visits(args):
    rules, flags = args
    n = 0
    for flag in flags:
        for j, rule in enumerate(rules):
            if (re.fullmatch(rule["pattern"], flag) if rule.get("regex", False)
                    else flag == rule["pattern"]):
                n += j + 1
                break
        else:
            n += len(rules)
    return n


def per_step_lines(cases, result, unit):
    out = []
    for ci, raw in enumerate(cases):
        if raw["size"] != LONG:
            continue
        n, label, rule_visits = steps(raw)
        m, p, fl = (result[ci, impl][0] for impl in IMPLS)
        line = (f"  {raw['name']} [{raw['size']}]: {n:,} {label}; per step module "
                f"{m / n:,.0f}, pure {p / n:,.0f}, floor {fl / n:,.0f} {unit}; "
                f"module - floor {(m - fl) / n:,.0f}")
        if rule_visits:
            line += f" ({(m - fl) / rule_visits:,.0f} per rule visit, {rule_visits:,} visits)"
        out.append(line)
    return out


# ---------------------------------------------------------------------------
# Agreement

def same_objects(a, b):
    return type(a) is list and type(b) is list and len(a) == len(b) and all(
        x is y for x, y in zip(a, b))


def check_case(raw):
    """Run module, pure and every floor candidate on the case's objects;
    raise Disagreement when they differ in any way the caller can see."""
    args, impls = implementations(raw)
    op, name = raw["op"], f"{raw['name']} [{raw['size']}]"
    stmt, ns = impls["module"][0]
    f = ns["f"]
    lists = [a for a in args if type(a) is list]
    snapshot = [list(a) for a in lists]

    def evaluate(stmt, ns):
        return eval(stmt.replace("; pop()", ""), {}, dict(ns))

    mod_calls, mod = recorded_calls(actionhandler, getattr(NATIVE, op), args)
    after_mod = list(f)
    if raw["mutates"]:
        f.pop()
    pure_calls, pur = recorded_calls(pure, getattr(PURE, op), args)
    after_pure = list(f)
    if raw["mutates"]:
        f.pop()

    if op == "add":
        if mod is not f or pur is not f:
            raise Disagreement(f"{name}: add did not return the caller's list")
        if not same_objects(after_mod, after_pure):
            raise Disagreement(f"{name}: add left different lists")
    else:
        if mod is f or pur is f:
            raise Disagreement(f"{name}: result is the argument list")
        if not same_objects(mod, pur):
            raise Disagreement(f"{name}: module {mod!r} != pure {pur!r}")
    if len(mod_calls) != len(pure_calls) or not all(
            a is c and b is d for (a, b), (c, d) in zip(mod_calls, pure_calls)):
        raise Disagreement(f"{name}: different re.fullmatch calls "
                           f"({len(mod_calls)} against {len(pure_calls)})")

    for stmt, ns in impls["floor"]:
        got = evaluate(stmt, ns)
        if raw["floor"] == "add":
            if not same_objects(f, after_mod):
                raise Disagreement(f"{name}: floor {stmt!r} left another list")
            if raw["mutates"]:
                f.pop()
        elif raw["floor"] == "fullmatch":
            if not same_objects(ns["P"], [c[0] for c in mod_calls]) or \
                    not same_objects(ns["F"], [c[1] for c in mod_calls]):
                raise Disagreement(f"{name}: floor pairs differ from the module's calls")
            if len(got) != len(mod_calls):
                raise Disagreement(f"{name}: floor made {len(got)} calls")
        elif not same_objects(got, mod):
            raise Disagreement(f"{name}: floor {stmt!r} gives {got!r}, module {mod!r}")

    if not all(same_objects(a, s) for a, s in zip(lists, snapshot)):
        raise Disagreement(f"{name}: arguments changed")


class CountingTruth:
    def __init__(self, value):
        self.value, self.asked = value, 0

    def __bool__(self):
        self.asked += 1
        return self.value


class CountingEq(str):
    compared = 0

    def __eq__(self, other):
        CountingEq.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def edge_calls():
    rule = {"pattern": "a+b", "replacement": ["r"], "regex": "no"}
    return [
        ("delete", (["-a", "-b"], ["-a", "-c", "-a", "-d", "-c"], False)),
        ("delete", (["-O."], ["-O2", "-O", "-O23", "x-O2"], True)),
        ("delete", (["a+b"], ["a+b", "aab"], True)),
        ("delete", (["a+b"], ["a+b", "aab"], False)),
        ("delete", ([""], ["", "x"], True)),
        ("delete", (["("], ["a"], True)),
        ("delete", ([".*", "("], ["a", "b"], True)),
        ("delete", ([".*", "("], ["(", "b"], False)),
        ("delete", ([1, 2], [1, 3, "1"], False)),
        ("delete", (["a"], [1], True)),
        ("delete", ([], ["-a"], [0])),
        ("delete", ((), [], True)),
        ("delete", (["a"], ("a",), True)),
        ("add", ([], [])),
        ("add", (["-g", "-ggdb"], ["-O2", "-ggdb"])),
        ("add", (["-g", "-g"], ["-O2"])),
        ("add", ([1], [1.0])),
        ("add", (["-g"], None)),
        ("replace", ([], ["-a", "-b"])),
        ("replace", ([None, 42], [])),
        ("replace", ([{"pattern": "-a", "replacement": "-x"}], ["-a"])),
        ("replace", ([{"pattern": "-a", "replacement": ("-x",)}], ["-a", "-b"])),
        ("replace", ([{"pattern": "-z", "replacement": []}], ["-a"])),
        ("replace", ([{"pattern": "-a", "replacement": ["-x"]}, {}], ["-a"])),
        ("replace", ([{"pattern": "-a", "replacement": ["-x"]}, {}], ["-b"])),
        ("replace", ([{}], ["-a"])),
        ("replace", ([["-a"]], ["-a"])),
        ("replace", ([{"pattern": "-a", "replacement": [1]}, 5], ["-b"])),
        ("replace", ([rule], ["aab", "a+b"])),
        ("replace", ([dict(rule, regex="")], ["aab", "a+b"])),
        ("replace", ([{"pattern": "-O.", "replacement": ["-O2"], "regex": True}],
                     ["-O3", "-O", "x-O3"])),
        ("replace", ([{"pattern": "(", "replacement": ["y"], "regex": True}], ["a"])),
    ]


def outcome(fn, args):
    try:
        result = fn(*args)
    except Exception as e:  # noqa: BLE001 - compared, not handled
        return ("raised", type(e), str(e))
    return ("returned", result, [id(x) for x in result] if type(result) is list else None)


def check_edges():
    """The plain-Python twin against the module on the awkward inputs:
    results, element identity, exception type and message, and how often
    caller code is asked (truth of `regex`, `==` of a flag)."""
    for op, args in edge_calls():
        a = outcome(getattr(NATIVE, op), fresh_lists(args))
        b = outcome(getattr(PURE, op), fresh_lists(args))
        if a != b:
            raise Disagreement(f"{op}{args!r}: module {a[:3]!r}, pure {b[:3]!r}")
    for value in (True, False):
        counts = []
        for cls in (NATIVE, PURE):
            regex = CountingTruth(value)
            cls.delete(["a", "b", "c"], ["a", "z"], regex)
            counts.append(regex.asked)
        if counts[0] != counts[1]:
            raise Disagreement(f"truth of regex asked {counts[0]} against {counts[1]} times")
    counts = []
    for cls in (NATIVE, PURE):
        CountingEq.compared = 0
        cls.delete(["-a", "-b", "-c"], [CountingEq("-z"), CountingEq("-b")], False)
        cls.replace([{"pattern": "-q", "replacement": ["x"]}], [CountingEq("-z")])
        counts.append(CountingEq.compared)
    if counts[0] != counts[1]:
        raise Disagreement(f"flag == asked {counts[0]} against {counts[1]} times")


def fresh_lists(args):
    # Shallow copies of lists so that add's append on one side is not seen
    # by the other; the elements stay the same objects.
    return tuple(list(a) if type(a) is list else a for a in args)


# ---------------------------------------------------------------------------
# Timing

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


# ---------------------------------------------------------------------------
# callgrind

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
    # at least 4 calls; a warm-up of an eighth of that before.
    jobs = []
    for ci, raw in enumerate(cases):
        _, impls = implementations(raw)
        for impl in IMPLS:
            for k, (stmt, names) in enumerate(impls[impl]):
                t = make_timer(stmt, names)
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
               sys.executable, os.path.abspath(__file__), "--child", job_path]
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
        fns = {impl: fold(breakdown[ci, impl, result[ci, impl][2]]) for impl in IMPLS}
        label = f"{raw['name']} [{raw['size']}]"
        print(f"  {label}, module: " + show(sorted(fns["module"].items(), key=lambda kv: -kv[1])))
        for other, sign in (("floor", 1), ("pure", -1)):
            names = set(fns["module"]) | set(fns[other])
            diff = {n: sign * (fns["module"].get(n, 0) - fns[other].get(n, 0)) for n in names}
            what = "module - floor" if sign > 0 else "pure - module"
            print(f"  {label}, {what}: "
                  + show(sorted(diff.items(), key=lambda kv: -kv[1])))


# ---------------------------------------------------------------------------
# Memory

def memory_check(pool, sizes):
    """Peak traced memory of one call beyond its result list, at two sizes:
    it must not grow with the number of flags."""
    import tracemalloc

    rows = []
    rules = [{"pattern": p, "replacement": [p + "=1"]} for p in pool[:3]]
    calls = [
        ("delete literal", lambda f: NATIVE.delete(pool[:5], f, False)),
        ("delete regex", lambda f: NATIVE.delete([r"-W.*"], f, True)),
        ("replace equality", lambda f: NATIVE.replace(rules, f)),
        ("add hit", lambda f: NATIVE.add([f[-1]], f)),
    ]
    for label, call in calls:
        extra = []
        for n in sizes:
            flags = [pool[i % len(pool)] for i in range(n)]
            call(flags[:100])   # warm the re cache and the method
            gc.collect()
            tracemalloc.start()
            try:
                result = call(flags)
                current, peak = tracemalloc.get_traced_memory()
                own = sys.getsizeof(result) if result is not flags else 0
                del result
                left = tracemalloc.get_traced_memory()[0]
            finally:
                tracemalloc.stop()
            extra.append((peak - own, left))
            del flags
        rows.append((label, extra))
    return rows


# ---------------------------------------------------------------------------
# Report

def fmt_num(v, unit):
    if unit == "ns":
        return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"
    return f"{v:,.0f}"


def report(cases, result, unit, loop, header):
    lines = [header]
    col = (f"{'case':<26}{'flags':>6}{'module':>12}{'pure':>12}{'floor':>12}"
           f"{'vs pure':>9}{'vs floor':>9}  target")
    lines.append(f"{unit} per call, empty loop ({fmt_num(loop, unit)} {unit}) subtracted")
    lines.append(col)
    lines.append("-" * len(col))
    speedups, floors, met, unmet = [], [], [], []
    for ci, raw in enumerate(cases):
        m, p, fl = (result[ci, impl][0] for impl in IMPLS)
        sp = p / m if m > 0 else float("inf")
        fr = m / fl if fl > 0 else float("inf")
        speedups.append(sp)
        floors.append(fr)
        target = raw["target"]
        verdict = ""
        if target:
            kind, bound = target
            ok = sp >= bound if kind == "pure" else fr <= bound
            verdict = (f"≥{bound:g}x pure" if kind == "pure" else f"≤{bound:g}x floor") \
                + ("  met" if ok else "  UNMET")
            (met if ok else unmet).append(f"{raw['name']} [{raw['size']}]")
        lines.append(f"{raw['name']:<26}{raw['size']:>6}{fmt_num(m, unit):>12}"
                     f"{fmt_num(p, unit):>12}{fmt_num(fl, unit):>12}"
                     f"{sp:>8.2f}x{fr:>8.2f}x  {verdict}")

    def geo(xs):
        xs = [x for x in xs if x > 0 and x != float("inf")]
        import math
        return math.exp(sum(map(math.log, xs)) / len(xs)) if xs else float("nan")

    summary = (f"summary: module {min(speedups):.2f}x-{max(speedups):.2f}x faster than plain "
               f"Python (geomean {geo(speedups):.2f}x), {min(floors):.2f}x-{max(floors):.2f}x "
               f"the floor (geomean {geo(floors):.2f}x); targets met {len(met)}/{len(met) + len(unmet)}"
               + (f"; unmet: {', '.join(unmet)}" if unmet else ""))
    lines.append(summary)
    return "\n".join(lines)


def machine_note():
    import platform
    cpu = ""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.lower().startswith(("model name", "cpu model")):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return (f"{platform.python_implementation()} {platform.python_version()} on "
            f"{platform.machine()} {cpu or platform.processor()}, {cores} cores usable")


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
    ap.add_argument("--breakdown", default="", metavar="TEXT",
                    help="with --callgrind: self cost by function for cases matching TEXT")
    ap.add_argument("--no-memory", action="store_true", help="skip the tracemalloc check")
    ap.add_argument("--filter", default="", help="only cases whose name contains this")
    a = ap.parse_args(argv)
    a.seconds, a.batch_ms, a.min_rounds, a.max_rounds = (8, 2, 5, 60) if a.quick else (75, 6, 15, 400)
    a.cg_ms = 1 if a.quick else 5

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
        floor_forms = {}
        for ci, raw in enumerate(cases):
            k = result[ci, "floor"][2]
            floor_forms.setdefault(FLOORS[raw["floor"]][k], []).append(raw["name"])
        print("floors used: " + "; ".join(
            f"{expr}" + f" ({len(v)} cases)" for expr, v in floor_forms.items()))

    if not a.no_memory:
        sizes = (10_000, 100_000) if a.quick else (100_000, 1_000_000)
        rows = memory_check(pool, sizes)
        ok_all = True
        parts = []
        for label, extra in rows:
            (e1, l1), (e2, l2) = extra
            ok = e2 - e1 <= 1024 and e2 <= 16384 and l2 <= 1024
            ok_all &= ok
            parts.append(f"{label} {e1}/{e2} B" + ("" if ok else " (GROWS)"))
        print(f"memory: peak beyond the result list at {sizes[0]:,}/{sizes[1]:,} flags: "
              + ", ".join(parts) + ("  met" if ok_all else "  UNMET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
