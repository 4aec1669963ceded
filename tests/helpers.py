"""Objects whose comparisons, truth tests or item access misbehave, shared by
the test files and by the child scripts of the suite.

It imports nothing of the suite or of the package, so that a child
interpreter can use it before it imports the module under test.
"""


class Boom(Exception):
    pass


class BoolRaises:
    def __bool__(self):
        raise Boom("bool")


class EqRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class ListSub(list):
    pass


class DictSub(dict):
    """A dict subclass without `__missing__`: read as any mapping is."""


class StrSub(str):
    """A str subclass with nothing overridden."""


class NoGet:
    """A rule that is no dict: item access over `data`, and no `get`."""

    def __init__(self, data):
        self.data = dict(data)

    def __getitem__(self, key):
        return self.data[key]


class Mapping(NoGet):
    """A rule that is no dict: item access and a two-argument `get`."""

    def get(self, key, default):
        return self.data.get(key, default)


class GetOneArg(NoGet):
    def get(self, key):
        return self.data.get(key)


class GetNotCallable(NoGet):
    get = 5


class GetRaises(NoGet):
    def get(self, key, default):
        raise Boom("get")
