"""Argument binding of the three static methods: counts, keywords, the exact
list checks, the keyword-dictionary call, and that binding leaves the
caller's arguments alone."""

import ctypes
import gc
import sys

import pytest

from tests.conftest import (
    PREFIX,
    SOURCE_PATH,
    StrEqNone,
    assert_refcounts_steady,
    assert_unchanged,
    call_under_failing_allocations,
    entries,
    module_entries,
    snapshot,
    tracebacks,
)
from tests.helpers import ListSub

LINE = {"delete": 9, "add": 27, "replace": 40}
ARITY = {"delete": 3, "add": 2, "replace": 2}


def function_name(method):
    return PREFIX + method


# --- calling helpers -----------------------------------------------------------

_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [
    ctypes.py_object,
    ctypes.POINTER(ctypes.py_object),
    ctypes.c_size_t,
    ctypes.py_object,
]

_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


class RawCall:
    """A vector call whose keyword-names tuple may hold any objects, or be
    empty, which no Python call syntax can produce (with no names `kwnames`
    is NULL).  Prepared once, callable many times."""

    def __init__(self, func, positional, kwnames=None, kwvalues=()):
        values = (*positional, *kwvalues)
        self.func = func
        self.vector = (ctypes.py_object * len(values))(*values)
        self.nargs = len(positional)
        self.kwnames = () if kwnames is None else tuple(kwnames)
        self.kwnames_arg = (
            ctypes.py_object() if kwnames is None else ctypes.py_object(self.kwnames)
        )

    def __call__(self):
        return _vectorcall(self.func, self.vector, self.nargs, self.kwnames_arg)


def call_with_mapping(func, args, kwargs):
    """Calls the method's generic call slot with a keyword dictionary that
    may hold non-string keys: the slot wrapper `__call__` hands its
    dictionary on as it is."""
    return _object_call(func.__call__, tuple(args), kwargs)


ROUTES = {
    "class": lambda AH, name: getattr(AH, name),
    "instance": lambda AH, name: getattr(AH(), name),
    "__call__": lambda AH, name: getattr(AH, name).__call__,
}


@pytest.fixture(params=sorted(ROUTES))
def route(request, AH):
    return lambda name: ROUTES[request.param](AH, name)


# --- small objects that make a fault visible -------------------------------------


class Arg:
    """Placeholder in a table row for a fresh list made per test."""

    def __init__(self, label, items):
        self.label = label
        self.items = items

    def __repr__(self):
        return self.label


P = Arg("P", ["-x"])  # a pattern list whose first name add would append
F = Arg("F", ["-a"])  # a flag list that add would append to if it ran


def materialise(args, kwargs):
    made = []

    def real(value):
        if isinstance(value, Arg):
            value = list(value.items)
            made.append(value)
        return value

    return (
        tuple(real(a) for a in args),
        {k: real(v) for k, v in kwargs.items()},
        made,
    )


class Str(str):
    pass


class RaisingEqStr(str):
    def __eq__(self, other):
        raise LookupError("keyword compared")

    __hash__ = str.__hash__


class NameLike:
    """A keyword name that is no string; its == answers `answer(other)`."""

    def __init__(self, answer):
        self.answer = answer
        self.compared = 0

    def __eq__(self, other):
        self.compared += 1
        return self.answer(other)

    __hash__ = object.__hash__


class BadBool:
    def __bool__(self):
        raise ArithmeticError("truth asked")


class CompareError(Exception):
    pass


def raise_compare_error(other):
    raise CompareError(other)


def runtime(text):
    """An equal string that is not the interned object."""
    s = "".join(list(text))
    assert s == text and s is not text
    return s


Long = type("L" * 300, (), {})


def assert_binding_entry(exc, method, mod, last=True):
    assert entries(exc) == [(function_name(method), LINE[method])]
    assert module_entries(exc)[0][2] is mod.__dict__
    files = [tb.tb_frame.f_code.co_filename for tb in tracebacks(exc)]
    at = files.index(SOURCE_PATH)
    # Directly after the frame that called in; with nothing after it unless
    # binding itself ran code of the caller's.
    assert files[at - 1] == __file__
    if last:
        assert at == len(files) - 1


def count_message(method, given):
    return f"{method}() takes exactly {ARITY[method]} positional arguments ({given} given)"


def assert_binding_fails(route, mod, method, args, kwargs, message):
    """Calls `method` with a table row's arguments: binding fails with a
    TypeError of `message`, and the lists passed are left alone."""
    args, kwargs, made = materialise(args, kwargs)
    snap = snapshot(*made)
    with pytest.raises(TypeError) as info:
        route(method)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert_binding_entry(info.value, method, mod)
    assert_unchanged(snap)


# --- wrong number of arguments ------------------------------------------------

COUNT_ROWS = [
    # no keywords: the number of positionals is reported
    ("add", (), {}, 0),
    ("add", (P,), {}, 1),
    ("add", (None,), {}, 1),  # the count comes before any type test
    ("add", (P, F, F), {}, 3),
    ("delete", (P, F), {}, 2),
    ("replace", (P, F, F), {}, 3),
    # too many positionals: no keyword is looked at
    ("add", (P, F, F), {"flags": F}, 3),
    ("delete", (P, F, 0, 0), {"regex": 1, "bogus": 2}, 4),
    # a missing parameter reports its own position
    ("add", (), {"flags": F}, 0),
    ("add", (P,), {"patterns": P}, 1),  # not the multiple-values error
    ("add", (P,), {"bogus": 1}, 1),  # not the unexpected-keyword error
    ("delete", (P,), {"regex": True}, 1),  # flags is looked up before regex
    ("delete", (), {"regex": 1, "flags": F}, 0),
    ("delete", (P,), {"flags": F, "bogus": 1}, 2),
    ("replace", (), {"rules": []}, 1),
]


@pytest.mark.parametrize("method, args, kwargs, given", COUNT_ROWS)
def test_count_error(route, mod, method, args, kwargs, given):
    assert_binding_fails(route, mod, method, args, kwargs, count_message(method, given))


# --- keyword errors --------------------------------------------------------------

KEYWORD_ROWS = [
    ("add", (P,), {"flags": F, "patterns": P}, "got multiple values for keyword argument 'patterns'"),
    ("add", (P, F), {"flags": F}, "got multiple values for keyword argument 'flags'"),
    ("delete", (P, F, 0), {"regex": 1}, "got multiple values for keyword argument 'regex'"),
    # the keyword pass compares by value, not only by identity
    ("add", (P, F), {runtime("flags"): F}, "got multiple values for keyword argument 'flags'"),
    ("add", (P, F), {runtime("patterns"): P}, "got multiple values for keyword argument 'patterns'"),
    ("add", (P, F), {RaisingEqStr("flags"): F}, "got multiple values for keyword argument 'flags'"),
    # the first offending name in call order decides
    ("add", (P, F), {"bogus": 1, "flags": F}, "got an unexpected keyword argument 'bogus'"),
    ("add", (P, F), {"flags": F, "bogus": 1}, "got multiple values for keyword argument 'flags'"),
    ("add", (), {"patterns": P, "flags": F, "zz": 1, "aa": 2}, "got an unexpected keyword argument 'zz'"),
    ("add", (P,), {"bogus": 1, "flags": F}, "got an unexpected keyword argument 'bogus'"),
    ("add", (P, F), {"Flags": F}, "got an unexpected keyword argument 'Flags'"),
    ("replace", (), {"rules": [], "flags": F, "patterns": P}, "got an unexpected keyword argument 'patterns'"),
    ("add", (P, F), {"k" * 300: 1}, "got an unexpected keyword argument '" + "k" * 300 + "'"),
]


@pytest.mark.parametrize("method, args, kwargs, tail", KEYWORD_ROWS)
def test_keyword_error(route, mod, method, args, kwargs, tail):
    assert_binding_fails(route, mod, method, args, kwargs, f"{method}() {tail}")


# --- exact list types --------------------------------------------------------------

TYPE_ROWS = [
    ("add", ((), F), {}, "patterns", "tuple"),
    ("add", (None, F), {}, "patterns", "NoneType"),
    ("add", (P, ListSub()), {}, "flags", "ListSub"),
    ("add", (ListSub(["-x"]), F), {}, "patterns", "ListSub"),
    ("add", ((), None), {}, "patterns", "tuple"),  # only the first is reported
    ("add", (), {"flags": (), "patterns": P}, "flags", "tuple"),
    ("add", (), {"flags": (), "patterns": None}, "patterns", "NoneType"),
    ("delete", (P, {}, 0), {}, "flags", "dict"),
    ("replace", (("-a",), F), {}, "rules", "tuple"),
    ("replace", ([], "-a"), {}, "flags", "str"),
    ("add", (Long(), F), {}, "patterns", "L" * 200),
]


@pytest.mark.parametrize("method, args, kwargs, param, got", TYPE_ROWS)
def test_type_error(route, method, args, kwargs, param, got):
    args, kwargs, made = materialise(args, kwargs)
    snap = snapshot(*(x for x in (*made, *args, *kwargs.values()) if isinstance(x, list)))
    with pytest.raises(TypeError) as info:
        route(method)(*args, **kwargs)
    assert str(info.value) == (
        f"Argument '{param}' has incorrect type (expected list, got {got})"
    )
    assert module_entries(info.value) == []
    assert_unchanged(snap)


def test_errors_are_raised_before_type_checks(AH, mod):
    with pytest.raises(TypeError) as info:
        AH.add((), None, bogus=1)
    assert str(info.value) == "add() got an unexpected keyword argument 'bogus'"
    assert_binding_entry(info.value, "add", mod)


# --- keyword calls that bind -------------------------------------------------------

# Each makes (args, kwargs) from a method's parameter names and values.
BINDING_CALLS = [
    pytest.param(lambda n, v: (v, {}), id="positional"),
    pytest.param(lambda n, v: (v[:-1], {n[-1]: v[-1]}), id="last-keyword"),
    pytest.param(lambda n, v: ((), dict(zip(n, v))), id="in-order"),
    pytest.param(lambda n, v: ((), dict(reversed(list(zip(n, v))))), id="reversed"),
    pytest.param(lambda n, v: (v[:-1], {runtime(n[-1]): v[-1]}), id="runtime-name"),
    pytest.param(
        lambda n, v: ((), {runtime(k): x for k, x in reversed(list(zip(n, v)))}),
        id="runtime-names-reversed",
    ),
    pytest.param(
        lambda n, v: ((), {Str(n[-1]): v[-1], **dict(zip(n[:-1], v[:-1]))}),
        id="str-subclass",
    ),
]

# Per method: its parameters, fresh arguments, and the result they give.
BINDING_CASES = {
    "add": (("patterns", "flags"), lambda: (["-x", "-y"], ["-a"]), ["-a", "-x"]),
    "delete": (("patterns", "flags", "regex"), lambda: (["-a"], ["-a", "-b"], False), ["-b"]),
    "replace": (
        ("rules", "flags"),
        lambda: ([{"pattern": "-a", "replacement": ["-b"]}], ["-a", "-c"]),
        ["-b", "-c"],
    ),
}


@pytest.mark.parametrize("method", sorted(BINDING_CASES))
@pytest.mark.parametrize("make_call", BINDING_CALLS)
def test_methods_bind(route, method, make_call):
    names, make, expected = BINDING_CASES[method]
    values = make()
    args, kwargs = make_call(names, values)
    result = route(method)(*args, **kwargs)
    assert result == expected
    assert values[0] == make()[0]
    if method == "add":
        assert result is values[1]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"regex": False, "flags": ["-a", "-b"]},
        {runtime("regex"): False, runtime("flags"): ["-a", "-b"]},
    ],
    ids=["literal", "runtime"],
)
def test_delete_binds_keywords_by_parameter(route, kwargs):
    assert route("delete")(["-a"], **kwargs) == ["-b"]


def test_replace_binds_keywords_by_parameter(route):
    rules = [{"pattern": "-a", "replacement": ["-b"]}]
    assert route("replace")(flags=["-a", "-c"], rules=rules) == ["-b", "-c"]


def test_str_subclass_name_compared_by_its_own_eq(AH, mod):
    flags = ["-a"]
    with pytest.raises(LookupError, match="keyword compared") as info:
        AH.add(["-x"], **{RaisingEqStr("flags"): flags})
    assert_binding_entry(info.value, "add", mod, last=False)
    assert flags == ["-a"]


def test_str_subclass_name_that_never_equals_is_missing(AH, mod):
    with pytest.raises(TypeError) as info:
        AH.add(["-x"], **{StrEqNone("flags"): ["-a"]})
    assert str(info.value) == count_message("add", 1)
    assert_binding_entry(info.value, "add", mod)


# --- keyword-names tuples with objects that are no strings -----------------------


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(lambda other: other == "flags", id="bool"),
        pytest.param(lambda other: [other] if other == "flags" else [], id="truthy-list"),
    ],
)
def test_name_equal_to_flags_binds_it(AH, answer):
    name = NameLike(answer)
    flags = ["-a"]
    assert RawCall(AH.add, (["-x"],), (name,), (flags,))() is flags
    assert flags == ["-a", "-x"]


@pytest.mark.parametrize(
    "answer, exc",
    [
        pytest.param(raise_compare_error, CompareError, id="eq-raises"),
        pytest.param(lambda other: BadBool(), ArithmeticError, id="truth-raises"),
    ],
)
def test_failing_name_comparison_fails_binding(AH, mod, answer, exc):
    flags = ["-a"]
    call = RawCall(AH.add, (["-x"],), (NameLike(answer),), (flags,))
    with pytest.raises(exc) as info:
        call()
    assert_binding_entry(info.value, "add", mod, last=False)
    assert flags == ["-a"]


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(lambda other: NotImplemented, id="not-implemented"),
        pytest.param(lambda other: None, id="none"),
        pytest.param(lambda other: 0, id="zero"),
    ],
)
def test_name_not_equal_leaves_parameter_missing(AH, mod, answer):
    flags = ["-a"]
    with pytest.raises(TypeError) as info:
        RawCall(AH.add, (["-x"],), (NameLike(answer),), (flags,))()
    assert str(info.value) == count_message("add", 1)
    assert_binding_entry(info.value, "add", mod)
    assert flags == ["-a"]


def test_none_as_name_is_unequal(AH, mod):
    with pytest.raises(TypeError) as info:
        RawCall(AH.add, (["-x"],), (None,), (["-a"],))()
    assert str(info.value) == count_message("add", 1)
    assert_binding_entry(info.value, "add", mod)


def test_identity_scan_comes_before_any_comparison(AH, mod):
    # The literal "flags" after the odd name is found by identity, so the odd
    # name is never compared; left over, it is refused by the keyword pass.
    odd = NameLike(raise_compare_error)
    flags = ["-a"]
    call = RawCall(AH.add, (["-x"],), (odd, "flags"), (1, flags))
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == "add() keywords must be strings"
    assert_binding_entry(info.value, "add", mod)
    assert odd.compared == 0
    assert flags == ["-a"]


def test_first_equal_name_is_taken(AH, mod):
    first = NameLike(lambda other: True)
    second = NameLike(lambda other: True)
    with pytest.raises(TypeError) as info:
        RawCall(AH.add, (["-x"],), (first, second), (["-a"], ["-b"]))()
    # The second name is left over for the keyword pass, which refuses it
    # without comparing.
    assert str(info.value) == "add() keywords must be strings"
    assert_binding_entry(info.value, "add", mod)
    assert (first.compared, second.compared) == (1, 0)


@pytest.mark.parametrize(
    "method, positional, kwnames",
    [
        ("add", ([], []), (7,)),
        ("add", (), ("patterns", "flags", 7)),
        ("add", (), (7, "patterns", "flags")),
        ("delete", ([],), ("flags", "regex", b"regex")),
        ("replace", ([], []), (("flags",),)),
    ],
)
def test_left_over_name_that_is_no_string(AH, mod, method, positional, kwnames):
    values = [[] for _ in kwnames]
    with pytest.raises(TypeError) as info:
        RawCall(getattr(AH, method), positional, kwnames, values)()
    assert str(info.value) == f"{method}() keywords must be strings"
    assert_binding_entry(info.value, method, mod)


@pytest.mark.parametrize(
    "second", ["flags", runtime("flags")], ids=["same-object", "equal-string"]
)
def test_repeated_keyword_binds_the_last_value(AH, second):
    first_flags, last_flags = ["-a"], ["-b"]
    call = RawCall(
        AH.add, (), ("patterns", "flags", second), (["-x"], first_flags, last_flags)
    )
    assert call() is last_flags
    assert last_flags == ["-b", "-x"]
    assert first_flags == ["-a"]


@pytest.mark.parametrize(
    "second", ["patterns", runtime("patterns")], ids=["same-object", "equal-string"]
)
def test_repeated_first_keyword_binds_the_last_value(AH, second):
    # The repeated name is the first of several parameters: the keyword pass
    # binds it and goes on to the next name.
    flags = ["-a"]
    call = RawCall(
        AH.delete, (), ("patterns", "flags", "regex", second), (["-a"], flags, False, ["-b"])
    )
    assert call() == ["-a"]
    assert flags == ["-a"]


# A name as long as "flags" and of wider storage, whose first five bytes are
# those of "flags"; made at run time, so that no hash is known yet.
WIDE_FLAGS = "".join(["\u6c66\u6761\u0173", "xx"])


def test_name_of_other_storage_width_is_unequal(AH, mod):
    assert len(WIDE_FLAGS) == len("flags")
    flags = ["-a"]
    with pytest.raises(TypeError) as info:
        RawCall(AH.add, (["-x"],), (WIDE_FLAGS,), (flags,))()
    assert str(info.value) == count_message("add", 1)
    assert_binding_entry(info.value, "add", mod)
    assert flags == ["-a"]


@pytest.mark.parametrize(
    "method, positional, expected",
    [
        ("add", (["-x"], ["-a"]), ["-a", "-x"]),
        ("delete", (["-a"], ["-a", "-b"], False), ["-b"]),
        ("add", (["-x"],), 1),
        ("replace", ([], [], []), 3),
    ],
)
def test_empty_keyword_names_are_no_keywords(AH, mod, method, positional, expected):
    call = RawCall(getattr(AH, method), positional, ())
    assert call.kwnames_arg.value == ()
    if isinstance(expected, list):
        assert call() == expected
        return
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == count_message(method, expected)
    assert_binding_entry(info.value, method, mod)


# --- the keyword-dictionary call ---------------------------------------------------


def test_call_slot_without_keyword_dictionary(AH, mod):
    # A plain call of __call__ hands the slot no dictionary at all.
    flags = ["-a"]
    assert AH.add.__call__(["-x"], flags) is flags
    assert AH.delete.__call__(["-a"], ["-a", "-b"], False) == ["-b"]
    with pytest.raises(TypeError) as info:
        AH.add.__call__(flags)
    assert str(info.value) == count_message("add", 1)
    assert_binding_entry(info.value, "add", mod, last=False)
    assert flags == ["-a", "-x"]


class GrowsWhenFreed:
    """Cyclic garbage whose finaliser adds a key to `kwargs`."""

    def __init__(self, kwargs):
        self.kwargs = kwargs
        self.cycle = self

    def __del__(self):
        self.kwargs["late"] = True


def test_keyword_dictionary_growing_while_the_call_allocates(AH):
    # More than 20 names, so that their tuple is no recycled one: its
    # allocation is the first of a cyclic-garbage object in the call, and a
    # collection due at it runs the finaliser, which grows the dictionary
    # after its size was taken.  3.12 and later only schedule the collection
    # there and run it once the call has returned.
    flags = ["-a"]
    kwargs = {"patterns": ["-x"], "flags": flags, **{f"k{i}": i for i in range(25)}}
    args = [ctypes.py_object(x) for x in (AH.add.__call__, (), kwargs)]
    _object_call.argtypes = None
    saved = gc.get_threshold()
    failure = None
    try:
        gc.collect()
        GrowsWhenFreed(kwargs)
        gc.set_threshold(max(1, gc.get_count()[0]))
        try:
            _object_call(*args)
        except (RuntimeError, TypeError) as exc:
            failure = exc
    finally:
        gc.set_threshold(*saved)
        _object_call.argtypes = [ctypes.py_object] * 3
    gc.collect()
    assert kwargs["late"] is True
    if sys.version_info < (3, 12):
        assert type(failure) is RuntimeError
        assert str(failure) == "dictionary changed size during iteration"
        assert module_entries(failure) == []
    else:
        assert str(failure) == "add() got an unexpected keyword argument 'k0'"
    assert flags == ["-a"]



@pytest.mark.parametrize(
    "args, make_kwargs",
    [
        pytest.param((["-x"],), lambda f: {1: f}, id="only-key"),
        pytest.param((), lambda f: {"patterns": ["-x"], "flags": f, 1: 2}, id="last-key"),
        pytest.param((), lambda f: {(): 2, "patterns": ["-x"], "flags": f}, id="first-key"),
        pytest.param((["-x"], []), lambda f: {None: f}, id="too-many-too"),
    ],
)
def test_mapping_with_non_string_key_runs_nothing(AH, args, make_kwargs):
    flags = ["-a"]
    with pytest.raises(TypeError) as info:
        call_with_mapping(AH.add, args, make_kwargs(flags))
    assert str(info.value) == "keywords must be strings"
    assert module_entries(info.value) == []
    assert flags == ["-a"]


def test_mapping_call_binds_like_a_vector_call(AH, mod):
    flags = ["-a"]
    assert call_with_mapping(AH.add, (), {"flags": flags, "patterns": ["-x"]}) is flags
    assert call_with_mapping(AH.add, (["-y"], flags), {}) is flags
    assert flags == ["-a", "-x", "-y"]
    with pytest.raises(TypeError) as info:
        call_with_mapping(AH.delete, ([],), {Str("regex"): 0})
    assert str(info.value) == count_message("delete", 1)
    assert_binding_entry(info.value, "delete", mod, last=False)


@pytest.mark.parametrize(
    "expression, outcome",
    [
        ("A.add.__call__(['-x'], flags=['-a'])", "['-a', '-x']"),
        # More than 20 names: their tuple is a new allocation.
        ("A.add.__call__(**{f'k{i}': i for i in range(25)})", "TypeError"),
        ("A.add(['-x'], flags=['-a'], bogus=1)", "TypeError"),
        ("A.delete(['-x'], regex=1)", "TypeError"),
    ],
    ids=["keyword dictionary", "long keyword dictionary", "unexpected keyword", "missing parameter"],
)
def test_failing_allocations(expression, outcome):
    assert call_under_failing_allocations(expression) == outcome


# --- class and instance ------------------------------------------------------------


def test_instance_call_is_the_class_call(AH):
    for name in ("delete", "add", "replace"):
        assert getattr(AH(), name) is getattr(AH, name)
    rules = [{"pattern": "-a", "replacement": ["-b"]}]
    calls = [
        ("delete", lambda ns: ns.delete(["-a"], ["-a", "-c"], False)),
        ("add", lambda ns: ns.add(["-x"], ["-a"])),
        ("replace", lambda ns: ns.replace(rules, ["-a", "-c"])),
    ]
    for name, call in calls:
        assert call(AH()) == call(AH), name


def test_instance_call_with_one_list(AH, mod):
    with pytest.raises(TypeError) as info:
        AH().add(["-x"])
    assert str(info.value) == count_message("add", 1)
    assert_binding_entry(info.value, "add", mod)


# --- regex takes anything ----------------------------------------------------------


@pytest.mark.parametrize(
    "regex", ["", "no", None, 0, 2.5, object(), [], BadBool()],
    ids=["empty-str", "str", "None", "zero", "float", "object", "list", "bad-bool"],
)
def test_delete_accepts_any_regex(AH, regex):
    flags = ["-a", "-b"]
    for result in (AH.delete([], flags, regex), AH.delete([], flags, regex=regex)):
        assert result == ["-a", "-b"]
        assert result is not flags


# --- arguments are left alone ---------------------------------------------------------


def test_binding_keeps_reference_counts(AH):
    patterns = ["-x", "-y"]
    flags = ["-a", "-x"]
    regex = object()
    tuple_patterns = ("-x",)
    sub_flags = ListSub(["-a"])
    name_flags = runtime("flags")
    str_name = Str("flags")
    odd_name = NameLike(lambda other: other == "flags")
    raising_name = NameLike(raise_compare_error)
    watched = [
        patterns, flags, regex, tuple_patterns, sub_flags, name_flags,
        str_name, odd_name, raising_name, *patterns, *flags,
    ]
    mapping_bad = {"patterns": patterns, "flags": flags, 1: regex}
    mapping_good = {"flags": flags, "patterns": patterns}
    raw = [
        RawCall(AH.add, (patterns,), (odd_name,), (flags,)),
        RawCall(AH.add, (patterns,), (raising_name,), (flags,)),
        RawCall(AH.add, (patterns, flags), (7,), (regex,)),
        RawCall(AH.add, (), ("patterns", "flags", "flags"), (patterns, flags, flags)),
        RawCall(AH.delete, (patterns,), ("flags", "regex", odd_name), (flags, regex, regex)),
    ]
    calls = [
        lambda: AH.add(patterns),
        lambda: AH.add(patterns, flags, regex),
        lambda: AH.add(patterns, flags, flags=flags),
        lambda: AH.add(flags=flags),
        lambda: AH.add(patterns, patterns=patterns),
        lambda: AH.delete(patterns, regex=regex),
        lambda: AH.delete(patterns, flags, regex, regex=regex),
        lambda: AH.add(patterns, flags, **{name_flags: flags}),
        lambda: AH.add(patterns, flags, bogus=regex),
        lambda: AH.add(patterns, **{str_name: flags}),
        lambda: AH.add(tuple_patterns, flags),
        lambda: AH.add(patterns, sub_flags),
        lambda: AH.delete(patterns, tuple_patterns, regex),
        lambda: AH.replace(patterns, sub_flags),
        lambda: AH.add.__call__(patterns, flags=flags, bogus=regex),
        lambda: AH.add.__call__(patterns, **{name_flags: flags}),
        lambda: call_with_mapping(AH.add, (), mapping_bad),
        lambda: call_with_mapping(AH.add, (), mapping_good),
        lambda: AH.delete(patterns, flags, regex),
        *raw,
    ]
    watched += [mapping_bad, mapping_good, *(r.kwnames for r in raw)]

    def run_all():
        for call in calls:
            try:
                call()
            except Exception:
                pass

    run_all()  # the first failures make their traceback code objects
    assert flags == ["-a", "-x"]  # add finds "-x" present and appends nothing
    assert_refcounts_steady(watched, run_all, rounds=100, warmed=True, collect=False)
    assert patterns == ["-x", "-y"]
    assert flags == ["-a", "-x"]
    assert tuple_patterns == ("-x",) and sub_flags == ["-a"]
    assert mapping_bad == {"patterns": patterns, "flags": flags, 1: regex}
