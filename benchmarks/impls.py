"""The implementations of one case: the native module, the plain-Python
class, the floors, the compiled-pattern column and the tuned plain-Python
route (tuned.py), each as a statement with its names."""

import itertools
import operator
import re

from scheme import actionhandler
import tuned
from tests import model
from workloads import materialize

NATIVE = actionhandler.ActionHandler
PURE = model.ActionHandler

IMPLS = ("module", "pure", "floor", "compiled", "tuned")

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
#
# The "compiled" column, for the same cases: each distinct pattern compiled
# once per call (re.compile, from re's cache) and Pattern.fullmatch called
# for each (pattern, flag) pair the algorithm tests.  It is what the pairs
# cost when the Python-level body of re.fullmatch is not run.
FLOORS = {
    "delete_literal": ["list(filterfalse(pc, f))",
                       "list(filterfalse(set(p).__contains__, f))"],
    "add": ["any(map(fc, p)) or fa(p[0])",
            "any(map(contains, repeat(f), p)) or fa(p[0])"],
    "replace_equality": [
        "list(map(dict(zip(map(gp, reversed(R)), map(g0, map(gr, reversed(R))))).get, f, f))"],
    "fullmatch": ["list(map(fm, P, F))"],
}


COMPILED = "list(map(pf, map(dict(zip(U, map(rc, U))).__getitem__, P), F))"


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
        calls, _ = recorded_calls(model, getattr(PURE, op), args)
        names["P"] = [c[0] for c in calls]
        names["F"] = [c[1] for c in calls]
        names.update(U=list(dict.fromkeys(names["P"])), rc=re.compile,
                     pf=re.Pattern.fullmatch)
    call = CALLS[op, raw["call"]]
    tail = "; pop()" if raw["mutates"] else ""
    out = {}
    for impl, fn in (("module", getattr(NATIVE, op)), ("pure", getattr(PURE, op))):
        out[impl] = [(call + tail, dict(names, fn=fn))]
    if raw.get("curve"):
        # The curve cases time the module alone.
        out["pure"] = out["floor"] = out["compiled"] = out["tuned"] = []
        return args, out
    out["floor"] = [(expr + tail, names) for expr in FLOORS[raw["floor"]]]
    out["compiled"] = [(COMPILED + tail, names)] if raw["floor"] == "fullmatch" else []
    out["tuned"] = [(call + tail, dict(names, fn=getattr(tuned, op)))]
    return args, out


def steps(raw):
    """How many elementary steps the algorithm takes on the case: fullmatch
    calls, rule visits, membership tests or list elements compared."""
    args = materialize(raw)
    op = raw["op"]
    if raw["floor"] == "fullmatch":
        calls, _ = recorded_calls(model, getattr(PURE, op), args)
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
