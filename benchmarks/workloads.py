"""The workloads: option names found on this machine, and the cases drawn
from them with a fixed seed."""

import json
import os
import re
import sys

SEED = 1729
SHORT, LONG = 40, 300

SYSCONFIG_VARS = (
    "CONFIG_ARGS", "CFLAGS", "CPPFLAGS", "LDFLAGS", "OPT", "BASECFLAGS",
    "CCSHARED", "LDSHARED", "BLDSHARED", "PY_CFLAGS", "PY_CFLAGS_NODIST",
    "PY_CORE_CFLAGS", "PY_LDFLAGS", "PY_LDFLAGS_NODIST", "CONFIGURE_CFLAGS",
    "CONFIGURE_LDFLAGS", "LIBS", "SYSLIBS", "LINKFORSHARED",
)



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
MORE_DELETE_REGEXES = DELETE_REGEXES + [
    r"-g[0-3]?", r"-m(arch|tune)=.*", r"-std=.*", r"-f(no-)?(pic|PIC|pie|PIE)",
    r"-W(no-)?error(=.*)?", r"-fsanitize=.*", r"-pthread", r"-f(no-)?stack-.*",
]
# Patterns that share their leading characters, as real tools' rules do:
# every one starts with -f or -W.
PREFIX_REGEXES = [r"-fno-.*-loops", r"-ftree-[a-z]+-.*", r"-fipa-.*", r"-fsched-.*",
                  r"-fsanitize.*", r"-fstack-.*", r"-Wno-.*", r"-Wformat.*",
                  r"-Wunused-.*", r"-Warray-.*"]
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

    def case(name, op, floor, args, size, call="pos", target=None, mutates=False,
             curve=False):
        targets = [] if target is None else [target] if isinstance(target, tuple) else list(target)
        if not curve:
            # Ahead of the tuned route: regex rows 1.5x over the long list and
            # 1.2x over the short one, every other row 1.3x.
            regex = floor == "fullmatch"
            targets.append(("tuned", (1.5 if size == LONG else 1.2) if regex else 1.3))
        cases.append(dict(name=name, op=op, floor=floor, args=args, size=size,
                          call=call, target=targets, mutates=mutates, curve=curve))

    # Regular-expression rows: at least 2.5x plain Python and within 1.3x of
    # the compiled floor.
    regex_target = [("pure", 2.5), ("compiled", 1.3)]

    # Tiny calls: one pattern or rule, two flags.
    tiny_rule = {"pattern": "-g", "replacement": ["-ggdb"]}
    for call, label in (("pos", "position"), ("kw", "keyword")):
        case(f"tiny delete ({label})", "delete", "delete_literal",
             [["-g"], ["-O2", "-g"], False], 2, call, ("pure", 3.0))
        case(f"tiny add ({label})", "add", "add",
             [["-g"], ["-O2", "-g"]], 2, call, ("pure", 3.0))
        case(f"tiny replace ({label})", "replace", "replace_equality",
             [[tiny_rule], ["-O2", "-g"]], 2, call, ("pure", 3.0))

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
             [list(DELETE_REGEXES), flags, True], n, target=regex_target)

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
             target=regex_target)
        mixed = eq_rules[:8]
        for i, rule in enumerate(rx_rules):
            mixed.insert(3 * i + 2, rule)
        case("replace mixed", "replace", "fullmatch", [mixed, flags], n,
             target=regex_target)

    # Larger sets over the long list: 12 regular expressions, 30 regex
    # rules, 50 literal patterns (half of them present), 100 equality rules
    # (half of them hit).
    flags = pick(LONG)
    case("delete regex (12)", "delete", "fullmatch",
         [list(MORE_DELETE_REGEXES), flags, True], LONG, target=regex_target)
    many_rx = [{"pattern": p, "replacement": [f"-X{i}"], "regex": True}
               for i, p in enumerate(MORE_DELETE_REGEXES
                                     + [r"-fno-" + x for x in ("common", "plt", "lto", "exceptions",
                                                               "rtti", "strict-aliasing", "omit-frame-pointer",
                                                               "semantic-interposition", "math-errno")]
                                     + [r"-Wl,.*", r"-l[a-z]+", r"-[Uu].*", r"-x[a-z+]+",
                                        r"-M[DFGPT]?", r"-isystem.*", r"-o.*", r"-c", r"-S"])]
    case("replace regex (30)", "replace", "fullmatch", [many_rx[:30], flags], LONG,
         target=regex_target)
    many = absent(flags, 1000)
    present = rng.sample(flags, 25)
    case("delete literal (50)", "delete", "delete_literal",
         [present + many[:25], flags, False], LONG, target=[("pure", 4.0)])
    hits = rng.sample(flags, 50)
    eq100 = [{"pattern": p, "replacement": [p + "=1"]} for p in hits + many[25:75]]
    rng.shuffle(eq100)
    case("replace equality (100)", "replace", "replace_equality", [eq100, flags], LONG,
         target=[("pure", 20.0)])

    case("delete regex (prefix)", "delete", "fullmatch",
         [list(PREFIX_REGEXES), flags, True], LONG, target=regex_target)

    # The curve: the cost per flag of equality replace and literal delete as
    # the rule count grows (the module alone; half the rules hit), over the
    # long list and over twice as many flags: the difference is what each
    # flag costs beyond the reading of every rule once per call.
    twice = flags + pick(LONG)
    for count in CURVE:
        hit = rng.sample(flags, min(count // 2, len(flags)))
        names = hit + many[: count - len(hit)]
        rng.shuffle(names)
        rules = [{"pattern": p, "replacement": [p + "=1"]} for p in names]
        for over in (flags, twice):
            case(f"curve replace equality ({count})", "replace", "replace_equality",
                 [rules, over], len(over), curve=True)
            case(f"curve delete literal ({count})", "delete", "delete_literal",
                 [names, over, False], len(over), curve=True)
    return cases


# Rule and pattern counts of the curve.
CURVE = (10, 30, 100, 300, 1000)


def materialize(raw):
    """Fresh objects for one case: every flag and pattern a string object of
    its own, as when flags come from a parsed command line; the keys of rule
    dictionaries interned, as in dictionary displays in source code."""
    args = json.loads(json.dumps(raw["args"]))
    if raw["op"] == "replace":
        args[0] = [{sys.intern(k): v for k, v in rule.items()}
                   if type(rule) is dict else rule for rule in args[0]]
    return args
