# Type information for the native module scheme.actionhandler.
#
# The methods take exact lists (a subclass or a tuple is refused at run time)
# and return lists.  Values whose truth is all that is read are typed object.

import re as re
from collections.abc import Sequence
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

# A rule of ActionHandler.replace as a plain dictionary, with the keys that
# replace reads.  It exists only for type checkers: import it under
# `if TYPE_CHECKING:`.
@type_check_only
class Rule(TypedDict):
    # Compared with the flag by ==, or matched against the whole flag by
    # re.fullmatch when "regex" is true.
    pattern: str | re.Pattern[str]
    # Element 0 replaces the flag: the first item of a list or tuple, or the
    # first character of a string.
    replacement: Sequence[str]
    # A missing key means equality.
    regex: NotRequired[object]

class ActionHandler:
    # A pattern is a regular expression (text or compiled) when regex is true,
    # a value looked up among the flags otherwise.  The first form types a
    # list display that mixes both; the second takes a list already typed as
    # list[str] or list[re.Pattern[str]], which would not widen to the first.
    @overload
    @staticmethod
    def delete(patterns: list[str | re.Pattern[str]], flags: list[str], regex: object) -> list[str]: ...
    @overload
    @staticmethod
    def delete(patterns: list[_Pattern], flags: list[str], regex: object) -> list[str]: ...
    # Appends patterns[0] to flags, in place, unless one of the patterns is
    # already there; returns flags itself.
    @staticmethod
    def add(patterns: list[str], flags: list[str]) -> list[str]: ...
    @staticmethod
    def replace(rules: list[Rule], flags: list[str]) -> list[str]: ...
