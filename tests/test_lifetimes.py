"""When the operations let go of objects, and what runs then.

A finaliser is caller code like any other: releasing the last reference to
an object while a list is walked can change the lists, the rules, or the
module's `re`.  The operations must release every object at the moment a
plain-Python implementation would, and must never use a value read before
such a release as if nothing had run.  Each scenario runs against the native
class and the plain-Python twin, and both must leave the same log.
"""

import json
import sys

import pytest

import scheme.actionhandler as actionhandler
from tests.conftest import run_python
from tests.model import ActionHandlerTwin

NATIVE = actionhandler.ActionHandler
TWIN = ActionHandlerTwin(actionhandler.__dict__)

# The order in which a returning function's frame lets go of its locals: in
# the order of their names until 3.13, the last first from 3.14 on.
def in_release_order(names):
    return names[::-1] if sys.version_info >= (3, 14) else names


def outcome(scenario, implementation):
    log = []
    try:
        result = scenario(implementation, log)
    except Exception as exc:  # compared, not hidden
        result = (type(exc).__name__, str(exc))
    log.append(("result", repr(result)))
    return log


def run_both(scenario):
    native = outcome(scenario, NATIVE)
    twin = outcome(scenario, TWIN)
    assert native == twin
    return native


def shared_by_pattern_and_replacement(log, on_free):
    """A rule that is no dict and gives one fresh object X as its "pattern"
    and as element 0 of its "replacement": held by two locals, X is freed
    (running `on_free`) when the second of them is given its next value."""

    class X:
        def __del__(self):
            log.append("X freed")
            on_free()

        def __eq__(self, other):
            return False

        __hash__ = object.__hash__

    class Rule:
        def __getitem__(self, key):
            log.append(("item", key))
            if key == "pattern":
                self.x = X()
                return self.x
            x, self.x = self.x, None
            return [x]

        def get(self, key, default):
            return False

    return Rule()


def test_freed_object_asks_for_a_regex_before_the_next_rule_is_read(mod, monkeypatch):
    class LogRe:
        @staticmethod
        def fullmatch(pattern, flag):
            return True

    monkeypatch.setattr(mod, "re", LogRe)

    def scenario(impl, log):
        plain = {"pattern": "-a", "replacement": ["A"]}
        odd = shared_by_pattern_and_replacement(
            log, lambda: plain.__setitem__("regex", True)
        )
        return impl.replace([odd, plain], ["-q", "-a"])

    log = run_both(scenario)
    assert log[-1] == ("result", "['A', 'A']")


def test_freed_object_changes_a_rule_read_for_an_earlier_flag():
    def scenario(impl, log):
        first = {"pattern": "-a", "replacement": ["A"]}
        second = {"pattern": "-b", "replacement": ["B"]}
        odd = shared_by_pattern_and_replacement(
            log, lambda: first.__setitem__("pattern", "zzz")
        )
        return impl.replace([first, second, odd], ["-q", "-b", "-a"])

    log = run_both(scenario)
    assert log[-1] == ("result", "['-q', 'B', '-a']")


def test_freed_object_drops_the_values_a_rule_was_read_with():
    # Were the first rule's values kept from an earlier flag, they would
    # point at freed strings here.
    def scenario(impl, log):
        text = "".join(["-a", "long-enough-string"])
        first = {"pattern": text, "replacement": [text]}
        del text

        def change():
            first["pattern"] = "zzz"
            first["replacement"] = ["y"]

        odd = shared_by_pattern_and_replacement(log, change)
        return impl.replace(
            [first, {"pattern": "-b", "replacement": ["B"]}, odd],
            ["-q", "-b", "-along-enough-string"],
        )

    log = run_both(scenario)
    assert log[-1] == ("result", "['-q', 'B', '-along-enough-string']")


class Mortal:
    def __init__(self, log, name):
        self.log = log
        self.name = name

    def __del__(self):
        self.log.append(("freed", self.name))


@pytest.mark.parametrize("matches", [False, True])
def test_delete_lets_go_of_flag_then_pattern(matches):
    def scenario(impl, log):
        class Item(Mortal):
            def __eq__(self, other):
                flags.clear()
                patterns.clear()
                return matches

            __hash__ = object.__hash__

        flags = [Item(log, "flag")]
        patterns = [Item(log, "pattern")]
        result = impl.delete(patterns, flags, False)
        log.append("returned")
        return len(result)

    log = run_both(scenario)
    freed = [entry[1] for entry in log[: log.index("returned")] if entry[0] == "freed"]
    # A kept flag lives on in the result.
    assert freed == (in_release_order(["flag", "pattern"]) if matches else ["pattern"])


def test_replace_lets_go_of_flag_rule_and_its_values_in_order():
    def scenario(impl, log):
        class Falsy(Mortal):
            def __bool__(self):
                return False

        class Rule(dict):
            def __getitem__(self, key):
                if key == "pattern":
                    return Falsy(log, "pattern")
                return [Falsy(log, "replacement")]

            def get(self, key, default):
                flags.clear()
                rules.clear()
                return Falsy(log, "regex")

            def __del__(self):
                log.append(("freed", "rule"))

        class Flag(str):
            def __del__(self):
                log.append(("freed", "flag"))

        flags = [Flag("x")]
        rules = [Rule()]
        result = impl.replace(rules, flags)
        log.append("returned")
        return len(result)

    log = run_both(scenario)
    freed = [entry[1] for entry in log[: log.index("returned")] if entry[0] == "freed"]
    # The unmatched flag lives on in the result.
    assert freed == in_release_order(["rule", "pattern", "replacement", "regex"])


def test_replacement_item_goes_before_the_old_replacement():
    def scenario(impl, log):
        class Item(list):
            def __del__(self):
                log.append("item freed")

        class Rule:
            count = 0

            def __getitem__(self, key):
                if key == "pattern":
                    return "p"
                Rule.count += 1
                return Item([Mortal(log, f"replacement {Rule.count}")])

            def get(self, key, default):
                return False

        impl.replace([Rule(), Rule()], ["-q"])
        log.append("returned")

    log = run_both(scenario)
    assert log[:3] == ["item freed", "item freed", ("freed", "replacement 1")]


def test_get_goes_before_the_old_regex():
    def scenario(impl, log):
        class Falsy(Mortal):
            def __bool__(self):
                return False

        class Getter(Mortal):
            def __call__(self, key, default):
                return Falsy(log, f"regex of {self.name}")

        class Rule:
            def __init__(self, name):
                self.name = name

            def __getitem__(self, key):
                return "p" if key == "pattern" else ["r"]

            def __getattr__(self, attribute):
                if attribute == "get":
                    return Getter(log, self.name)
                raise AttributeError(attribute)

        impl.replace([Rule("first"), Rule("second")], ["-q"])
        log.append("returned")

    log = run_both(scenario)
    assert log[:3] == [
        ("freed", "first"),
        ("freed", "second"),
        ("freed", "regex of first"),
    ]


def test_global_lookup_runs_a_colliding_keys_eq_every_time(mod, monkeypatch):
    """A key of the module dictionary that hashes like "re": every lookup of
    `re` compares it, so its answer cannot be remembered from the last one."""

    class MatchAll:
        @staticmethod
        def fullmatch(pattern, flag):
            return True

    class Colliding:
        compared = 0
        armed = False  # unequal to everything while the dictionary is set up

        def __hash__(self):
            return hash("re")

        def __eq__(self, other):
            Colliding.compared += 1
            # Equal to "re" at one comparison only, once armed.
            return Colliding.armed and Colliding.compared == 2

    namespace = mod.__dict__
    real = namespace["re"]
    monkeypatch.delitem(namespace, "re")
    key = Colliding()
    namespace[key] = MatchAll
    namespace["re"] = real
    Colliding.armed = True
    try:
        logs = []
        for impl in (NATIVE, TWIN):
            Colliding.compared = 0
            result = impl.delete(["x"], ["a", "b", "c"], True)
            logs.append((result, Colliding.compared))
    finally:
        del namespace[key]
    # The same answers and the same number of comparisons as the twin's
    # uncached lookups, and at least one: the key is on the probe path.
    assert logs[0] == logs[1]
    assert logs[0][1] > 0


@pytest.mark.parametrize("fresh", ["replacement", "regex"])
def test_value_only_the_call_holds_before_a_dict_rule_read_earlier(fresh):
    # The first rule gives a fresh object as its `fresh` value, held by the
    # call alone; taking the values of the dict rule after it (read for an
    # earlier flag, so known) frees that object, whose finaliser changes the
    # dict rule.
    def scenario(impl, log):
        plain = {"pattern": "-a", "replacement": ["A"]}

        class Fresh(Mortal):
            def __bool__(self):
                return False

            def __del__(self):
                super().__del__()
                plain["pattern"] = "-b"

        class Odd:
            made = 0

            def fresh(self):
                Odd.made += 1
                return Fresh(log, f"{fresh} {Odd.made}")

            def __getitem__(self, key):
                if key == "pattern":
                    return "-p"
                return [self.fresh() if fresh == "replacement" else "-r"]

            def get(self, key, default):
                return self.fresh() if fresh == "regex" else False

        return impl.replace([Odd(), plain], ["-a", "-b", "-a", "-b"])

    log = run_both(scenario)
    assert log[-1] == ("result", "['A', 'A', '-a', 'A']")
    assert [entry for entry in log if entry[0] == "freed"] == [
        ("freed", f"{fresh} {n}") for n in range(1, 5)
    ]


@pytest.mark.parametrize("regex", [True, False], ids=["fullmatch", "membership"])
def test_flag_freed_by_the_walk(mod, monkeypatch, regex):
    # The test that matches a flag (fullmatch, or the == of a pattern that is
    # no str) takes it out of the list, so that the walk holds its last
    # reference and frees it on moving to the next flag; its finaliser adds a
    # pattern, which the walk must see for that next flag.
    class Taker:
        def __eq__(self, other):
            return LogRe.fullmatch("taker", other)

        __hash__ = object.__hash__

    class LogRe:
        log = None

        @staticmethod
        def fullmatch(pattern, flag):
            LogRe.log.append(("test", pattern, str(flag)))
            if flag == "-a":
                LogRe.flags[0] = "-c"
                return True
            return pattern == flag

    monkeypatch.setattr(mod, "re", LogRe)

    def scenario(impl, log):
        class Flag(str):
            def __del__(self):
                log.append(("freed", str(self)))
                patterns.append("-b")

        LogRe.log = log
        LogRe.flags = flags = [Flag("-a"), "-b", "-d"]
        patterns = ["-a"] if regex else [Taker()]
        return impl.delete(patterns, flags, regex)

    log = run_both(scenario)
    assert log[-1] == ("result", "['-d']")
    assert ("freed", "-a") in log


def test_method_objects_freed_by_a_failed_body():
    # The method objects are the module's own; only a failed body frees them.
    # A staticmethod stand-in takes a weak reference to each, changes the
    # attributes of `delete` and ties it into a cycle through its attribute
    # dictionary before wrapping it, and refuses `add`: `add` is freed as soon
    # as nothing refers to it, `delete` only by the collector.
    proc = run_python(
        """
        import builtins
        import gc
        import json
        import typing
        import warnings
        import weakref

        saved = builtins.staticmethod
        freed = []
        refs = {}
        walked = {}


        def hostile(function):
            name = function.__name__
            refs[name] = weakref.ref(function, lambda ref: freed.append(name))
            if name == "add":
                raise LookupError("refused add")
            del function.__doc__, function.__module__
            function.__annotations__ = None
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                function.__defaults__ = defaults = (1,)
                function.__kwdefaults__ = kwdefaults = {"k": 1}
            function.cycle = function
            referents = gc.get_referents(function)
            walked.update(
                defaults=any(r is defaults for r in referents),
                kwdefaults=any(r is kwdefaults for r in referents),
                dict=any(r is vars(function) for r in referents),
                code=any(r is function.__code__ for r in referents),
                none=any(r is None for r in referents),
            )
            return saved(function)


        builtins.staticmethod = hostile
        try:
            import scheme.actionhandler
        except LookupError as exc:
            message = str(exc)
        builtins.staticmethod = saved
        before_collection = sorted(freed)
        gc.collect()
        import scheme.actionhandler as m

        print(json.dumps(dict(
            message=message,
            before_collection=before_collection,
            after_collection=sorted(freed),
            alive=sorted(name for name, ref in refs.items() if ref() is not None),
            walked=walked,
            works=m.ActionHandler.delete(["-a"], ["-a", "-b"], False),
        )))
        """
    )
    assert json.loads(proc.stdout) == {
        "message": "refused add",
        "before_collection": ["add"],
        "after_collection": ["add", "delete"],
        "alive": [],
        "walked": {"defaults": True, "kwdefaults": True, "dict": True, "code": True, "none": False},
        "works": ["-b"],
    }
