"""Checks of the rules of ``ActionHandler.replace``, before a build uses them.

``replace`` reads what it needs of a rule only when a flag reaches the rule,
and reads it literally: element 0 of ``"replacement"``, the truth of
``"regex"``, no other key.  Rules loaded from a configuration file can be
wrong in ways that it reports late (a pattern that does not compile fails
the first call that reaches it) or never (a misspelt key is ignored, a
string replacement gives its first character).  :func:`check_rules` reports
every such problem of every rule at once, with the rule's index.
"""

from __future__ import annotations

import difflib
import re
from collections.abc import Mapping
from dataclasses import dataclass

__all__ = ["RuleError", "RuleProblem", "check_rules"]

# The keys that replace reads.
KEYS = ("pattern", "replacement", "regex")


@dataclass(frozen=True)
class RuleProblem:
    """One problem of one rule.

    ``index`` is the rule's position in the list (``None`` for a problem of
    the list itself), ``key`` the key concerned (``None`` when it is the
    whole rule), and ``message`` says what is wrong and what ``replace``
    would do with it.
    """

    index: int | None
    key: str | None
    message: str

    def __str__(self) -> str:
        where = "rules" if self.index is None else f"rule {self.index}"
        return f"{where}: {self.message}"


class RuleError(ValueError):
    """The problems :func:`check_rules` found, as one exception: raise it
    with them, and ``str()`` of it lists them one per line."""

    def __init__(self, problems: list[RuleProblem]) -> None:
        self.problems = list(problems)
        super().__init__("\n".join(str(p) for p in self.problems))


def _a(obj: object) -> str:
    """The kind of `obj`, with its article: "an int", "a tuple"."""
    name = type(obj).__name__
    return f"{'an' if name[:1].lower() in 'aeiou' else 'a'} {name}"


def check_rules(rules: object) -> list[RuleProblem]:
    """Returns every problem of the rules of ``ActionHandler.replace``, in
    order of the rules (an empty list when there are none):

    * the rules not a list, a rule not a dict;
    * ``"pattern"`` or ``"replacement"`` missing, or a key that ``replace``
      never reads (a misspelling of one of its keys is named);
    * a replacement that is a string (only its first character would be
      used), that is empty (``replace`` would raise ``IndexError``), that
      has more than one element (only the first is used), or that is not a
      list or tuple at all;
    * a ``"regex"`` that is not ``True`` or ``False`` (its truth is what
      counts, so the string ``"False"`` selects a regular expression);
    * a pattern that does not compile, for a rule that matches by regular
      expression.

    Nothing is changed, and no rule is used.  To stop on problems::

        problems = check_rules(rules)
        if problems:
            raise RuleError(problems)
    """
    if type(rules) is not list:
        return [RuleProblem(None, None, f"are {_a(rules)}; replace takes a list")]
    problems: list[RuleProblem] = []
    for index, rule in enumerate(rules):
        problems.extend(_rule_problems(index, rule))
    return problems


def _rule_problems(index: int, rule: object) -> list[RuleProblem]:
    if not isinstance(rule, Mapping):
        return [RuleProblem(index, None,
                            f'is {_a(rule)}, not a dict of "pattern", "replacement" '
                            'and "regex"')]
    out: list[RuleProblem] = []

    def problem(key: str | None, message: str) -> None:
        out.append(RuleProblem(index, key, message))

    for key in rule:
        if key not in KEYS:
            close = difflib.get_close_matches(str(key), KEYS, n=1)
            hint = f' (did you mean "{close[0]}"?)' if close else ""
            problem(str(key), f"unknown key {key!r}: replace never reads it{hint}")
    for key in ("pattern", "replacement"):
        if key not in rule:
            problem(key, f'has no "{key}": replace raises KeyError when a flag reaches it')

    if "replacement" in rule:
        out.extend(_replacement_problems(index, rule["replacement"]))

    regex = rule.get("regex", False)
    if "regex" in rule and type(regex) is not bool:
        meaning = "a regular expression" if regex else "equality"
        problem("regex", f'"regex" is {regex!r}, not True or False: its truth is used, '
                         f"which selects {meaning}")
    if "pattern" in rule and regex:
        pattern = rule["pattern"]
        try:
            re.compile(pattern)
        except (re.error, TypeError) as exc:
            problem("pattern", f'"pattern" {pattern!r} does not compile as a regular '
                               f"expression: {exc}")
    return out


def _replacement_problems(index: int, replacement: object) -> list[RuleProblem]:
    def problem(message: str) -> RuleProblem:
        return RuleProblem(index, "replacement", message)

    if isinstance(replacement, str):
        if not replacement:
            return [problem('"replacement" is an empty string: replace raises IndexError '
                            "when a flag reaches the rule")]
        return [problem(f'"replacement" is the string {replacement!r}: only its first '
                        f"character, {replacement[0]!r}, would replace a flag; "
                        f"write [{replacement!r}]")]
    if not isinstance(replacement, (list, tuple)):
        return [problem(f'"replacement" is {_a(replacement)}: replace takes its '
                        "element 0, so it should be a list of one flag")]
    if not replacement:
        return [problem('"replacement" is empty: replace raises IndexError when a flag '
                        "reaches the rule")]
    if len(replacement) > 1:
        return [problem(f'"replacement" has {len(replacement)} elements: only the first, '
                        f"{replacement[0]!r}, replaces a flag; the others are never used")]
    return []
