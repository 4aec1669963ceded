"""Edits lists of command-line flags: delete, add and replace options."""

# Type information for the native module scheme.actionhandler.
#
# The methods take exact lists (a subclass or a tuple is refused at run time)
# and return lists.  Values whose truth is all that is read are typed object.
# The docstrings here are for editors; the module's own method objects carry
# no docstring.

import re as re
from typing import (
    Dict as Dict,
    List as List,
    NotRequired,
    TypedDict,
    TypeVar,
    overload,
    type_check_only,
)

__test__: dict[str, object]

_Pattern = TypeVar("_Pattern", bound=str | re.Pattern[str])

@type_check_only
class Rule(TypedDict):
    """A rule of `ActionHandler.replace`, as a plain dictionary.

    It exists only for type checkers: import it under `if TYPE_CHECKING:`.
    """

    pattern: str | re.Pattern[str]
    """Compared with the flag by `==`, or matched against the whole flag by
    `re.fullmatch` when "regex" is true."""
    replacement: list[str] | tuple[str, ...]
    """Element 0 replaces the flag: the first item of the list or tuple.
    (At run time a string gives its first character: a type checker refuses
    one here, and `scheme.check_rules` reports it.)"""
    regex: NotRequired[object]
    """Its truth selects `re.fullmatch`; a missing key means equality."""

class ActionHandler:
    """Edits lists of command-line flags with three static methods."""

    # A pattern is a regular expression (text or compiled) when regex is true,
    # a value looked up among the flags otherwise.  The first form types a
    # list display that mixes both; the second takes a list already typed as
    # list[str] or list[re.Pattern[str]], which would not widen to the first.
    @overload
    @staticmethod
    def delete(patterns: list[str | re.Pattern[str]], flags: list[str], regex: object) -> list[str]:
        """Returns a new list of the flags that no pattern matches, in order.

        With `regex` true each pattern is a regular expression that must
        match the whole flag (`re.fullmatch(pattern, flag)`); with `regex`
        false a flag is dropped when it is a member of `patterns`.  Neither
        list is changed.

        Raises `TypeError` when `patterns` or `flags` is not exactly a list
        or the call's arguments do not fit, the exception of `re` for an
        invalid pattern or a flag it does not accept, and whatever the
        flags' `==` or the truth of `regex` raises.
        """
    @overload
    @staticmethod
    def delete(patterns: list[_Pattern], flags: list[str], regex: object) -> list[str]:
        """As the first form: the patterns as a list typed `list[str]` or
        `list[re.Pattern[str]]`."""
    @staticmethod
    def add(patterns: list[str], flags: list[str]) -> list[str]:
        """Makes sure that an option is in `flags`, and returns `flags` itself.

        `patterns` lists the names under which the option may appear.  When
        none of them is in `flags`, `patterns[0]` is appended to `flags` in
        place.

        Raises `TypeError` when `patterns` or `flags` is not exactly a list
        or the call's arguments do not fit, `IndexError` when `patterns` is
        empty and nothing was found, and whatever the flags' `==` raises;
        `flags` is then unchanged.
        """
    @staticmethod
    def replace(rules: list[Rule], flags: list[str]) -> list[str]:
        """Returns a new list with each flag replaced by the first rule that
        matches it, or kept when none does.

        A rule matches a flag when `flag == rule["pattern"]`, or, when
        `rule.get("regex", False)` is true, when `re.fullmatch` of the
        pattern matches the whole flag; the flag is then replaced by
        `rule["replacement"][0]`.  Every rule that a flag reaches is read in
        full before it is tested.  Neither list is changed.

        Raises `TypeError` when `rules` or `flags` is not exactly a list or
        the call's arguments do not fit; `KeyError`, `IndexError`,
        `TypeError` or `AttributeError` for a malformed rule that a flag
        reaches; the exception of `re` for an invalid pattern.
        """
