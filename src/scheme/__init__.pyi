"""Editing of command-line flag lists for build tools."""

from scheme.rules import RuleError as RuleError
from scheme.rules import RuleProblem as RuleProblem
from scheme.rules import check_rules as check_rules

__all__ = ["RuleError", "RuleProblem", "check_rules"]

__version__: str
