"""A plain-Python twin of ``ActionHandler``, for comparison with the native
class.

It makes the same calls into the caller's objects, in the same order, as the
native operations do: lists walked by index with the length read again before
every step, ``True``/``False``/``None`` told apart by identity before any
``__bool__`` is asked, ``re`` looked up in the module's namespace and then in
``builtins`` at every regular-expression test, ``fullmatch`` fetched each
time.  Feed both the same objects and every ``__eq__``, ``__bool__``,
``__getitem__`` and ``get`` call they receive, every result element and every
exception (type and message) must come out the same.

The twin is given the namespace whose ``re`` it uses, normally the native
module's own ``__dict__``, so that rebinding or deleting the module's ``re``
affects both alike.
"""

import builtins

_ABSENT = object()
_REGEX_PAIR = ("regex", False)
_HEAPTYPE = 1 << 9


def truth(value):
    """The truth test of the operations: True, False and None by identity,
    anything else by its own ``__bool__``/``__len__``."""
    if value is True:
        return True
    if value is False or value is None:
        return False
    return bool(value)


def type_name(tp):
    """The C-level name of a type, as the type error of the list checks
    prints it (``%.200s`` of ``tp_name``)."""
    if tp.__flags__ & _HEAPTYPE or tp.__module__ == "builtins":
        name = tp.__name__
    else:
        name = f"{tp.__module__}.{tp.__name__}"
    return name.encode("utf-8", "surrogatepass")[:200].decode("utf-8", "replace")


def check_list(name, value):
    if type(value) is not list:
        raise TypeError(
            f"Argument '{name}' has incorrect type "
            f"(expected list, got {type_name(type(value))})"
        )


class ActionHandlerTwin:
    def __init__(self, namespace):
        self._namespace = namespace

    # -- the global `re` -------------------------------------------------

    def _lookup_re(self):
        value = self._namespace.get("re", _ABSENT)
        if value is not _ABSENT:
            return value
        try:
            return getattr(builtins, "re")
        except AttributeError:
            raise NameError("name 're' is not defined") from None

    def _whole_flag(self, pattern, flag):
        re_object = self._lookup_re()
        fullmatch = getattr(re_object, "fullmatch")
        # `re` is let go before the call, the callable before the truth test.
        del re_object
        result = fullmatch(pattern, flag)
        del fullmatch
        return truth(result)

    # -- the operations ----------------------------------------------------

    def delete(self, patterns, flags, regex):
        check_list("patterns", patterns)
        check_list("flags", flags)
        new_flags = []
        i = 0
        while i < len(flags):
            flag = flags[i]
            match = False
            j = 0
            while j < len(patterns):
                pattern = patterns[j]
                if truth(regex):
                    if self._whole_flag(pattern, flag):
                        match = True
                        break
                elif flag in patterns:
                    # Membership in the whole list, not a test of `pattern`.
                    match = True
                    break
                j += 1
            if not match:
                new_flags.append(flag)
            i += 1
        return new_flags

    def add(self, patterns, flags):
        check_list("patterns", patterns)
        check_list("flags", flags)
        i = 0
        while i < len(patterns):
            opt_name = patterns[i]
            i += 1
            if opt_name in flags:
                return flags
        # The first element as `patterns` stands now; IndexError when empty.
        first = patterns[0]
        flags.append(first)
        return flags

    @staticmethod
    def _rule_item(rule, key):
        if type(rule) is dict:
            value = dict.get(rule, key, _ABSENT)
            if value is _ABSENT:
                raise KeyError(key)
            return value
        return rule[key]

    def replace(self, rules, flags):
        check_list("rules", rules)
        check_list("flags", flags)
        new_flags = []
        i = 0
        while i < len(flags):
            flag = flags[i]
            modified = False
            j = 0
            while j < len(rules):
                rule = rules[j]
                pattern = self._rule_item(rule, "pattern")
                # One expression each: the fetched item, and the looked-up
                # `get`, are let go before the old value of the local.
                replacement = self._rule_item(rule, "replacement")[0]
                regex = rule.get(*_REGEX_PAIR)
                if truth(regex):
                    if self._whole_flag(pattern, flag):
                        new_flags.append(replacement)
                        modified = True
                        break
                elif truth(flag == pattern):
                    new_flags.append(replacement)
                    modified = True
                    break
                j += 1
            if not modified:
                new_flags.append(flag)
            i += 1
        return new_flags
