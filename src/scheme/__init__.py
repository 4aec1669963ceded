"""Editing of command-line flag lists for build tools.

The work is done by the native extension :mod:`scheme.actionhandler`, whose
class :class:`~scheme.actionhandler.ActionHandler` offers ``delete``, ``add``
and ``replace``.  :func:`check_rules` checks rules for ``replace`` before
they are used.
"""

# (Type checkers read __init__.pyi beside this file, which imports them.)
__all__ = ["RuleError", "RuleProblem", "check_rules"]

# The version of the installed distribution, as its metadata records it.
# It and the rule checks are read on first use: importing the package
# imports nothing else, so the extension's own imports (`re`, `typing`)
# happen where callers expect them.
__version__: str


def __getattr__(name: str) -> object:
    if name == "__version__":
        from importlib.metadata import version

        value = globals()["__version__"] = version("scheme-actionhandler")
        return value
    if name in __all__:
        from scheme import rules

        value = globals()[name] = getattr(rules, name)
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
