"""Edits this interpreter's own compiler flags, as a build tool would.

Reads the flags that CPython was compiled with from ``sysconfig`` and runs
them through the three operations of ``ActionHandler``: drop the warning
options, switch the optimisation level, and make sure debug information is
on.
"""

import shlex
import sysconfig

from scheme.actionhandler import ActionHandler

flags = shlex.split(sysconfig.get_config_var("CFLAGS") or "-O3 -Wall -g0")
print("compiler flags:  ", " ".join(flags))

# Drop every warning option and the flags we set ourselves below, by
# whole-flag regular expressions.
flags = ActionHandler.delete([r"-W.*", r"-g\d?"], flags, True)
print("after delete:    ", " ".join(flags))

# Any optimisation level becomes -O2; -DNDEBUG becomes -UNDEBUG.
flags = ActionHandler.replace(
    [
        {"pattern": r"-O[0-9sz]?", "replacement": ["-O2"], "regex": True},
        {"pattern": "-DNDEBUG", "replacement": ["-UNDEBUG"]},
    ],
    flags,
)
print("after replace:   ", " ".join(flags))

# Debug information, unless some spelling of it is already there (add
# changes the list in place and returns it).
ActionHandler.add(["-g", "-ggdb"], flags)
print("after add:       ", " ".join(flags))
