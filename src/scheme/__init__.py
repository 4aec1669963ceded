"""Editing of command-line flag lists for build tools.

The work is done by the native extension :mod:`scheme.actionhandler`, whose
class :class:`~scheme.actionhandler.ActionHandler` offers ``delete``, ``add``
and ``replace``.
"""

from importlib.metadata import version as _version

# The version of the installed distribution, as its metadata records it.
__version__: str = _version("scheme-actionhandler")

del _version
