"""Before anything is measured: module, pure and every floor must agree on
every case, and module and pure on a set of awkward calls."""

from impls import NATIVE, PURE, implementations, recorded_calls
from scheme import actionhandler
from tests import model


class Disagreement(Exception):
    pass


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
    pure_calls, pur = recorded_calls(model, getattr(PURE, op), args)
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

    def same_as_module(got, label):
        """`got` of a statement run after the module's call: for `add`, the
        list changed alike (and undone again); else the same objects."""
        if op == "add":
            if not same_objects(f, after_mod):
                raise Disagreement(f"{name}: {label} left another list")
            if raw["mutates"]:
                f.pop()
        elif not same_objects(got, mod):
            raise Disagreement(f"{name}: {label} gives {got!r}, module {mod!r}")

    for stmt, ns in impls["floor"]:
        got = evaluate(stmt, ns)
        if raw["floor"] == "fullmatch":
            if not same_objects(ns["P"], [c[0] for c in mod_calls]) or \
                    not same_objects(ns["F"], [c[1] for c in mod_calls]):
                raise Disagreement(f"{name}: floor pairs differ from the module's calls")
            if len(got) != len(mod_calls):
                raise Disagreement(f"{name}: floor made {len(got)} calls")
        else:
            same_as_module(got, f"floor {stmt!r}")
    for stmt, ns in impls["compiled"]:
        got = evaluate(stmt, ns)
        want = [m is not None for m in evaluate(impls["floor"][0][0], impls["floor"][0][1])]
        if [m is not None for m in got] != want:
            raise Disagreement(f"{name}: compiled floor answers otherwise than re.fullmatch")

    for stmt, ns in impls["tuned"]:
        same_as_module(evaluate(stmt, ns), "the tuned route")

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
