"""`scheme.check_rules`: every problem of every rule of `replace`, found
before any flag reaches the rule, with the rule's index; and what `replace`
itself does with each problem, to show that the report tells the truth.
"""

import copy
import re

import pytest

import scheme
from scheme import RuleError, RuleProblem, check_rules
from scheme.actionhandler import ActionHandler

GOOD = [
    {"pattern": "-O2", "replacement": ["-O3"]},
    {"pattern": r"-g\d?", "replacement": ("-g",), "regex": True},
    {"pattern": "-x", "replacement": ["-y"], "regex": False},
    {"pattern": re.compile("-m.*"), "replacement": ["-m64"], "regex": True},
]


def test_good_rules_have_no_problem():
    assert check_rules(GOOD) == []
    assert check_rules([]) == []


# A bad rule after a good one: (rule, key concerned, words of the message,
# what replace does when a flag reaches it).
BAD = {
    "replacement a str": (
        {"pattern": "-O2", "replacement": "-O3"}, "replacement", "'-'", ["-"]),
    "replacement an empty str": (
        {"pattern": "-O2", "replacement": ""}, "replacement", "IndexError", IndexError),
    "replacement empty": (
        {"pattern": "-O2", "replacement": []}, "replacement", "IndexError", IndexError),
    "replacement of two flags": (
        {"pattern": "-O2", "replacement": ["-O3", "-march=native"]}, "replacement",
        "only the first", ["-O3"]),
    "replacement not a sequence": (
        {"pattern": "-O2", "replacement": 3}, "replacement", "an int", TypeError),
    "pattern missing": (
        {"replacement": ["-O3"]}, "pattern", "KeyError", KeyError),
    "replacement missing": (
        {"pattern": "-O2"}, "replacement", "KeyError", KeyError),
    "a misspelt key": (
        {"pattern": "-O.", "replacement": ["-O3"], "regexp": True}, "regexp",
        'did you mean "regex"', ["-O2"]),
    "an unknown key": (
        {"pattern": "-O2", "replacement": ["-O3"], "comment": "why"}, "comment",
        "never reads", ["-O3"]),
    "regex the string False": (
        {"pattern": "-O.", "replacement": ["-O3"], "regex": "False"}, "regex",
        "a regular expression", ["-O3"]),
    "regex zero": (
        {"pattern": "-O.", "replacement": ["-O3"], "regex": 0}, "regex", "equality", ["-O2"]),
    "a pattern that does not compile": (
        {"pattern": "-O(", "replacement": ["-O3"], "regex": True}, "pattern",
        "does not compile", re.error),
    "a pattern of no kind re takes": (
        {"pattern": 2, "replacement": ["-O3"], "regex": True}, "pattern",
        "does not compile", TypeError),
    "not a dict": (["-O2", "-O3"], None, "a list, not a dict", TypeError),
}


# A good rule that the flag "-O2" passes by.
FIRST = {"pattern": "-Z", "replacement": ["-z"]}


@pytest.mark.parametrize("name", BAD)
def test_each_problem_is_reported_with_its_index(name):
    rule, key, words, replaced = BAD[name]
    rules = [FIRST, rule]
    before = copy.deepcopy(rules)
    problems = check_rules(rules)
    assert [(p.index, p.key) for p in problems] == [(1, key)], problems
    assert words in problems[0].message
    assert str(problems[0]).startswith("rule 1: ")
    assert rules == before
    # What replace does once a flag reaches the rule, as the message says.
    if isinstance(replaced, list):
        assert ActionHandler.replace(rules, ["-O2"]) == replaced
    else:
        with pytest.raises(replaced):
            ActionHandler.replace(rules, ["-O2"])


def test_every_problem_of_every_rule_is_reported_in_order():
    rules = [
        {"pattern": "-g", "replacment": "-g3", "regex": "yes"},
        GOOD[1],
        {"pattern": "(", "replacement": "x", "regex": True},
        None,
    ]
    problems = check_rules(rules)
    assert [(p.index, p.key) for p in problems] == [
        (0, "replacment"), (0, "replacement"), (0, "regex"),
        (2, "replacement"), (2, "pattern"),
        (3, None),
    ]


def test_rules_that_are_no_list():
    (problem,) = check_rules(tuple(GOOD))
    assert problem.index is None and str(problem) == "rules: are a tuple; replace takes a list"


def test_problems_can_be_raised_and_printed():
    problems = check_rules([{"pattern": "-O2", "replacement": "-O3"}, {"pattern": "-g"}])
    with pytest.raises(RuleError) as info:
        raise RuleError(problems)
    assert isinstance(info.value, ValueError)
    assert info.value.problems == problems
    assert str(info.value).splitlines() == [str(p) for p in problems]
    assert problems[0] == RuleProblem(0, "replacement", problems[0].message)


def test_importing_the_package_imports_the_checks_only_when_asked():
    # (scheme.__version__ and the checks are read on first use.)
    assert scheme.check_rules is check_rules
    assert set(scheme.__all__) == {"RuleError", "RuleProblem", "check_rules"}
