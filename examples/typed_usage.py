"""Edits a compiler command line with all three operations, fully typed.

The rules of ``replace`` are typed dictionaries: ``Rule`` exists only for
type checkers, so it is imported under ``TYPE_CHECKING``.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING

from scheme.actionhandler import ActionHandler

if TYPE_CHECKING:
    from scheme.actionhandler import Rule


def normalise(flags: list[str]) -> list[str]:
    # Warnings and debug levels go, whatever their spelling.
    kept = ActionHandler.delete([r"-W.*", re.compile(r"-g\d?")], flags, True)
    # Literal membership: drop exactly these.
    kept = ActionHandler.delete(["-pipe"], kept, regex=False)

    rules: list[Rule] = [
        {"pattern": r"-O[0-3sz]?", "replacement": ["-O2"], "regex": True},
        {"pattern": "-DNDEBUG", "replacement": ("-UNDEBUG",)},
    ]
    kept = ActionHandler.replace(rules, kept)

    # add works in place and returns the same list.
    return ActionHandler.add(["-g", "-ggdb"], flags=kept)


if __name__ == "__main__":
    print(" ".join(normalise(["-O3", "-Wall", "-pipe", "-DNDEBUG", "-fPIC"])))
