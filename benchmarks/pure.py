"""Plain-Python ``ActionHandler``: the baseline the benchmarks compare with.

The three methods below are what a user would write without the native
module, and they behave like it on everything the caller can see: the same
results (the very flag and replacement objects, a new list from ``delete``
and ``replace``, the caller's own list from ``add``), the same exceptions, and
the same calls into the caller's objects in the same order:

* ``for x in some_list`` over an exact ``list`` is a walk by index that reads
  the current length and the current element afresh at every step, so
  elements appended during the walk are visited and a list shortened below
  the position ends it;
* ``if regex:`` asks the truth of ``regex`` at every step over ``patterns``
  (``True``, ``False`` and ``None`` are decided by identity before any
  ``__bool__``);
* ``re.fullmatch`` is looked up through this module's global ``re`` (then
  ``builtins``) at every test, ``pattern`` first, ``flag`` second;
* literal ``delete`` tests ``flag in patterns`` against the whole list once
  per pattern step; ``add`` tests ``opt_name in flags``; ``replace`` reads
  ``rule["pattern"]``, ``rule["replacement"][0]`` and
  ``rule.get("regex", False)`` of every rule a flag reaches, in that order,
  and compares ``flag == pattern`` with the flag on the left.

Both list arguments must be exactly ``list``; the check and its message are
the native module's.  Argument binding is the interpreter's own, so the
messages of a wrong argument count or keyword are those of a Python function.
"""

import re
from typing import Dict, List

__all__ = ["ActionHandler"]


def _incorrect_type(name, value):
    tp = type(value)
    if tp.__module__ == "builtins" or tp.__flags__ & (1 << 9):
        type_name = tp.__name__
    else:
        type_name = f"{tp.__module__}.{tp.__name__}"
    # The C-level name is printed with at most 200 bytes.
    type_name = type_name.encode("utf-8", "surrogatepass")[:200].decode(
        "utf-8", "replace"
    )
    return TypeError(
        f"Argument '{name}' has incorrect type (expected list, got {type_name})"
    )


class ActionHandler:
    @staticmethod
    def delete(patterns: List[str], flags: List[str], regex: bool) -> List[str]:
        if type(patterns) is not list:
            raise _incorrect_type("patterns", patterns)
        if type(flags) is not list:
            raise _incorrect_type("flags", flags)
        new_flags = []
        for flag in flags:
            match = False
            for pattern in patterns:
                if regex:
                    if re.fullmatch(pattern, flag):
                        match = True
                        break
                elif flag in patterns:
                    match = True
                    break
            if not match:
                new_flags.append(flag)
        return new_flags

    @staticmethod
    def add(patterns: List[str], flags: List[str]) -> List[str]:
        if type(patterns) is not list:
            raise _incorrect_type("patterns", patterns)
        if type(flags) is not list:
            raise _incorrect_type("flags", flags)
        for opt_name in patterns:
            if opt_name in flags:
                return flags
        flags.append(patterns[0])
        return flags

    @staticmethod
    def replace(rules: List[Dict], flags: List[str]) -> List[str]:
        if type(rules) is not list:
            raise _incorrect_type("rules", rules)
        if type(flags) is not list:
            raise _incorrect_type("flags", flags)
        new_flags = []
        for flag in flags:
            modified = False
            for rule in rules:
                pattern = rule["pattern"]
                replacement = rule["replacement"][0]
                regex = rule.get("regex", False)
                if regex:
                    if re.fullmatch(pattern, flag):
                        new_flags.append(replacement)
                        modified = True
                        break
                elif flag == pattern:
                    new_flags.append(replacement)
                    modified = True
                    break
            if not modified:
                new_flags.append(flag)
        return new_flags
