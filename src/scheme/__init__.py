"""Editing of command-line flag lists for build tools.

The work is done by the native extension :mod:`scheme.actionhandler`, whose
class :class:`~scheme.actionhandler.ActionHandler` offers ``delete``, ``add``
and ``replace``.
"""
