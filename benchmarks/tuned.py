"""The tuned plain-Python route: what a careful user writes in ten lines
when speed matters, for well-behaved inputs (exact lists of strs, dict
rules, a bool `regex`).

* literal patterns of `delete` are kept in a set, and `add` asks the list's
  own membership test;
* equality rules of `replace` go into a dict, the first rule winning;
* regex patterns are joined into one alternation, ``(?:p1)()|(?:p2)()|...``,
  compiled once and kept by the tuple of patterns.  A fullmatch tries the
  alternatives in order, each with all of its backtracking, so it finds the
  first pattern that matches the whole flag; the empty group closing each
  alternative names the one that matched (``lastindex``).

It is a yardstick, not a twin: it skips every per-step observable (the
truth of `regex` asked at each step, the global `re` looked up at each
test), so it only agrees with the module on such inputs, which the
benchmarks check before timing it.
"""

import re

_combined = {}


def _alternation(patterns):
    """The compiled alternation of `patterns` with a closing marker group
    each, and the pattern position of each marker's group number."""
    key = tuple(patterns)
    found = _combined.get(key)
    if found is None:
        joined = re.compile("|".join(f"(?:{p})()" for p in key))
        ends = {}
        group = 0
        for j, p in enumerate(key):
            group += re.compile(p).groups + 1
            ends[group] = j
        found = _combined[key] = (joined.fullmatch, ends)
    return found


def delete(patterns, flags, regex):
    if regex:
        fullmatch = _alternation(patterns)[0]
        return [f for f in flags if not fullmatch(f)]
    literal = set(patterns)
    return [f for f in flags if f not in literal]


def add(patterns, flags):
    for name in patterns:
        if name in flags:
            return flags
    flags.append(patterns[0])
    return flags


def replace(rules, flags):
    n = len(rules)
    equal = {}
    regex_patterns = []
    regex_at = []
    firsts = []
    for j, rule in enumerate(rules):
        firsts.append(rule["replacement"][0])
        if rule.get("regex", False):
            regex_patterns.append(rule["pattern"])
            regex_at.append(j)
        else:
            equal.setdefault(rule["pattern"], j)
    if regex_patterns:
        fullmatch, ends = _alternation(regex_patterns)
    out = []
    for f in flags:
        j = equal.get(f, n)
        if regex_patterns:
            m = fullmatch(f)
            if m is not None:
                k = regex_at[ends[m.lastindex]]
                if k < j:
                    j = k
        out.append(firsts[j] if j < n else f)
    return out
