"""Plain-Python ``ActionHandler``: the twin the tests hold the native class
against, and the baseline the benchmarks time.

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
  ``__bool__``); the results of ``re.fullmatch`` and of ``flag == pattern``
  are tested the same way;
* ``re.fullmatch`` is looked up through the global ``re`` (then
  ``builtins``) at every test, ``pattern`` first, ``flag`` second; ``re`` is
  let go before the call, the callable before the truth test of its result;
* literal ``delete`` tests ``flag in patterns`` against the whole list once
  per pattern step; ``add`` tests ``opt_name in flags``; ``replace`` reads
  ``rule["pattern"]``, ``rule["replacement"][0]`` and
  ``rule.get("regex", False)`` of every rule a flag reaches, in that order,
  and compares ``flag == pattern`` with the flag on the left;
* objects are let go as a function lets go of them: a fetched item before
  the old value of the local it is stored in, and at the return the
  parameters, then the other locals in the order they first appear.

Both list arguments must be exactly ``list``; the check and its message are
the native module's.  Argument binding is the interpreter's own, so the
messages of a wrong argument count or keyword are those of a Python function.

``ActionHandler`` looks up ``re`` among this module's globals.
``ActionHandlerTwin(namespace)`` is the same class compiled again with
``namespace`` as its globals, normally the native module's own ``__dict__``,
so that rebinding or deleting the module's ``re`` affects both alike; the
other names of this module that the class uses reach it as closure cells, so
the only names looked up in ``namespace`` are ``re`` and builtins' names.
"""

import ast
import re
import types
from typing import Dict, List

__all__ = ["ActionHandler", "ActionHandlerTwin"]


def _incorrect_type(name, value):
    tp = type(value)
    # The C-level name, printed with at most 200 bytes: a heap type's
    # __name__ (its __module__, whatever that holds, is not read), a static
    # type's dotted name unless it is a builtin.
    if tp.__flags__ & (1 << 9) or tp.__module__ == "builtins":
        type_name = tp.__name__
    else:
        type_name = f"{tp.__module__}.{tp.__name__}"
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


def ActionHandlerTwin(namespace):
    """``ActionHandler`` compiled again from this file, inside a function
    whose parameters are the module's names that the class uses (all but
    ``re``) and whose globals are ``namespace``, which is left as it is."""
    with open(__file__, encoding="utf-8") as fh:
        tree = ast.parse(fh.read(), __file__)
    (cls,) = [node for node in tree.body
              if isinstance(node, ast.ClassDef) and node.name == "ActionHandler"]
    closed = sorted({node.id for node in ast.walk(cls) if isinstance(node, ast.Name)}
                    & set(globals()) - {"re"})
    binder = ast.parse(f"def bind({', '.join(closed)}):\n    return ActionHandler\n")
    binder.body[0].body.insert(0, cls)
    code = compile(ast.fix_missing_locations(binder), __file__, "exec")
    (bind,) = [c for c in code.co_consts if isinstance(c, types.CodeType)]
    return types.FunctionType(bind, namespace)(*[globals()[name] for name in closed])
