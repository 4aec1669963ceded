"""Metadata of the three method objects: their attributes and what may be
assigned to them, the code objects, and what the host's introspection,
documentation, pickling and copying make of them.

The module is shared by the whole session: every test that changes a method
attribute goes through the `restore` fixture, which puts the old values (the
very objects) back.
"""

import copy
import ctypes
import gc
import inspect
import pickle
import pydoc
import re
import sys
import types
import typing
import warnings
import weakref
from typing import Dict, List

import pytest

from tests.conftest import SOURCE_PATH, call_under_failing_allocations, run_python

METHODS = ("delete", "add", "replace")

ANNOTATIONS = {
    "delete": [
        ("patterns", "List[str]"),
        ("flags", "List[str]"),
        ("regex", "bool"),
        ("return", "List[str]"),
    ],
    "add": [("patterns", "List[str]"), ("flags", "List[str]"), ("return", "List[str]")],
    "replace": [("rules", "List[Dict]"), ("flags", "List[str]"), ("return", "List[str]")],
}

SIGNATURES = {
    "delete": "(patterns: 'List[str]', flags: 'List[str]', regex: 'bool') -> 'List[str]'",
    "add": "(patterns: 'List[str]', flags: 'List[str]') -> 'List[str]'",
    "replace": "(rules: 'List[Dict]', flags: 'List[str]') -> 'List[str]'",
}

# Attributes a test may change; `restore` saves and puts back all of them.
SAVED = ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__",
         "__defaults__", "__kwdefaults__")


@pytest.fixture
def restore(AH):
    saved = []
    for name in METHODS:
        method = getattr(AH, name)
        attrs = {a: getattr(method, a) for a in SAVED}
        d = method.__dict__
        saved.append((method, attrs, d, dict(d)))
    try:
        yield
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for method, attrs, d, contents in saved:
                for a, value in attrs.items():
                    setattr(method, a, value)
                d.clear()
                d.update(contents)
                method.__dict__ = d


@pytest.fixture
def add(AH, restore):
    return AH.add


# --- reading ---------------------------------------------------------------------


@pytest.mark.parametrize("name", METHODS)
def test_attributes_read(AH, mod, name):
    method = getattr(AH, name)
    assert method.__name__ == name
    assert method.__qualname__ == "ActionHandler." + name
    assert method.__module__ == "scheme.actionhandler"
    assert method.__doc__ is None
    assert method.__defaults__ is None
    assert method.__kwdefaults__ is None
    assert method.__closure__ is None
    assert method.__globals__ is vars(mod)
    assert method.__code__ is method.__code__
    assert list(method.__annotations__.items()) == ANNOTATIONS[name]
    assert method.__annotations__ is method.__annotations__


@pytest.mark.parametrize("name", METHODS)
def test_staticmethod_wrapper_shares_the_metadata(AH, name):
    method = getattr(AH, name)
    wrapper = AH.__dict__[name]
    assert isinstance(wrapper, staticmethod)
    assert wrapper.__func__ is method
    assert wrapper.__annotations__ is method.__annotations__
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
        name,
        "ActionHandler." + name,
        "scheme.actionhandler",
    )


CODE = {
    "delete": (3, ("patterns", "flags", "regex", "new_flags", "flag", "match", "pattern"), 9),
    "add": (2, ("patterns", "flags", "opt_name"), 27),
    "replace": (
        2,
        ("rules", "flags", "new_flags", "flag", "modified", "rule", "pattern",
         "replacement", "regex"),
        40,
    ),
}


@pytest.mark.parametrize("name", METHODS)
def test_code_object(AH, name):
    argcount, varnames, firstlineno = CODE[name]
    code = getattr(AH, name).__code__
    assert type(code) is types.CodeType
    assert code.co_argcount == argcount
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    # Made with a stack size of 0, which 3.13 raises to its minimum of 1.
    assert code.co_stacksize == (1 if sys.version_info >= (3, 13) else 0)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    for field in ("co_code", "co_linetable", "co_exceptiontable"):
        assert getattr(code, field) == b"", field
    for field in ("co_consts", "co_names", "co_freevars", "co_cellvars"):
        assert getattr(code, field) == (), field
    assert code.co_filename == SOURCE_PATH
    assert code.co_name == code.co_qualname == name
    assert code.co_firstlineno == firstlineno


# --- what introspection makes of them ------------------------------------------------


@pytest.mark.parametrize("name", METHODS)
def test_signature(AH, name):
    signature = inspect.signature(getattr(AH, name))
    assert str(signature) == SIGNATURES[name]
    assert all(
        p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
        for p in signature.parameters.values()
    )


@pytest.mark.parametrize(
    "name, hints",
    [
        ("delete", {"patterns": List[str], "flags": List[str], "regex": bool,
                    "return": List[str]}),
        ("add", {"patterns": List[str], "flags": List[str], "return": List[str]}),
        ("replace", {"rules": List[Dict], "flags": List[str], "return": List[str]}),
    ],
)
def test_type_hints_resolve_through_the_module_globals(AH, name, hints):
    assert typing.get_type_hints(getattr(AH, name)) == hints


def test_help_lists_the_static_methods_with_signatures(AH):
    # The text that help(ActionHandler) pages, with each signature as pydoc
    # shows that of a plain function with the same string annotations (3.14
    # shows them unquoted).
    text = pydoc.render_doc(AH, renderer=pydoc.plaintext)
    assert "class ActionHandler(builtins.object)" in text
    static_part = text.split("Static methods defined here:")[1]
    for name in METHODS:
        namespace = {}
        exec(f"def {name}{SIGNATURES[name]}: pass", namespace)
        plain = pydoc.plaintext.document(namespace[name]).splitlines()[0]
        assert plain.startswith(name + "(")
        assert f" {plain}\n" in static_part


# --- identity: pickling, copying, weak references, equality, repr -----------------------


@pytest.mark.parametrize("name", METHODS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_is_by_reference(AH, name, protocol):
    method = getattr(AH, name)
    assert pickle.loads(pickle.dumps(method, protocol)) is method


@pytest.mark.parametrize("name", METHODS)
def test_reduce_and_copy(AH, name):
    method = getattr(AH, name)
    assert method.__reduce__() == "ActionHandler." + name
    assert copy.copy(method) is method
    assert copy.deepcopy(method) is method
    assert copy.deepcopy([method])[0] is method


def test_weak_reference(AH):
    ref = weakref.ref(AH.replace)
    assert ref() is AH.replace
    assert set(weakref.WeakSet([AH.replace, AH.add])) == {AH.replace, AH.add}


# Sets every writable attribute of `add` to a value of its own and leaves
# `values` mapping each attribute to what it now holds.  Run in this process
# and in a child, so it is kept as source.
SET_EVERY_ATTRIBUTE = """
import warnings

values = {
    "__name__": "".join(["a", "dd"]),
    "__qualname__": "".join(["A.", "add"]),
    "__module__": object(),
    "__doc__": object(),
    "__annotations__": {},
    "__defaults__": (object(),),
    "__kwdefaults__": {"k": object()},
    "__dict__": {},
}
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    for attr, value in values.items():
        setattr(add, attr, value)
values.update(__code__=add.__code__, __globals__=add.__globals__)
"""


def test_collector_is_shown_every_attribute(add):
    # The collector sees an object's references through its traversal, which
    # must visit each attribute.
    namespace = {"add": add}
    exec(SET_EVERY_ATTRIBUTE, namespace)
    for attr, value in namespace["values"].items():
        assert getattr(add, attr) is value
        assert any(r is value for r in gc.get_referents(add)), attr


def test_collector_finds_the_method_among_the_referrers_of_each_attribute():
    # The collector's search for referrers stops a traversal at the first
    # reference to what it looks for.  In a child: it sees only objects that
    # gc.freeze has not moved aside, as a rerun of the test may have.
    run_python(
        "import gc\n"
        "from scheme.actionhandler import ActionHandler\n"
        "add = ActionHandler.add\n"
        + SET_EVERY_ATTRIBUTE
        + "for attr, value in values.items():\n"
        "    assert any(r is add for r in gc.get_referrers(value)), attr\n"
    )


def test_equality_and_hash_are_by_identity(AH, add):
    # Equal names must not make two objects equal.
    AH.delete.__qualname__ = add.__qualname__
    AH.delete.__name__ = add.__name__
    assert add == AH.add and not (add != AH.add)
    assert add != AH.delete
    assert hash(add) == hash(AH.add)
    assert {add: 1, AH.delete: 2, AH.replace: 3}[AH.add] == 1


@pytest.mark.parametrize("name", METHODS)
def test_repr_shows_qualified_name_and_address(AH, name):
    method = getattr(AH, name)
    text = repr(method)
    assert f"ActionHandler.{name}" in text
    assert re.search(rf"0x0*{id(method):x}\b", text, re.I), text


# --- descriptor behaviour ---------------------------------------------------------------


def test_through_action_handler_it_is_the_method_itself(AH):
    for name in METHODS:
        method = AH.__dict__[name].__func__
        assert getattr(AH, name) is method
        assert getattr(AH(), name) is method


def test_placed_directly_in_another_class_it_binds_like_a_function(AH):
    class Holder:
        add = AH.add

    holder = Holder()
    assert Holder.add is AH.add
    assert AH.add.__get__(None, Holder) is AH.add
    bound = holder.add
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is holder and bound.__func__ is AH.add
    # The instance arrives as `patterns`, the list as `flags`.
    with pytest.raises(TypeError) as info:
        bound(["-g"])
    assert str(info.value) == (
        "Argument 'patterns' has incorrect type (expected list, got Holder)"
    )
    with pytest.raises(TypeError, match=r"^add\(\) takes exactly 2 positional"
                       r" arguments \(3 given\)$"):
        bound(["-g"], [])


# --- assignment ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "attr, value, message",
    [
        ("__name__", 5, "__name__ must be set to a string object"),
        ("__name__", b"add", "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__annotations__", [("flags", "List[str]")],
         "__annotations__ must be set to a dict object"),
        ("__annotations__", types.MappingProxyType({}),
         "__annotations__ must be set to a dict object"),
        ("__defaults__", [["-g"]], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (("flags", []),), "__kwdefaults__ must be set to a dict object"),
        ("__dict__", types.MappingProxyType({}), "setting function's dictionary to a non-dict"),
    ],
)
def test_bad_assignment_keeps_the_old_value(add, attr, value, message):
    old = getattr(add, attr)
    with pytest.raises(TypeError) as info:
        setattr(add, attr, value)
    assert str(info.value) == message
    assert getattr(add, attr) is old


@pytest.mark.parametrize(
    "attr, message",
    [
        ("__name__", "__name__ must be set to a string object"),
        ("__qualname__", "__qualname__ must be set to a string object"),
        ("__dict__", "function's dictionary may not be deleted"),
    ],
)
def test_deletion_refused(add, attr, message):
    old = getattr(add, attr)
    with pytest.raises(TypeError) as info:
        delattr(add, attr)
    assert str(info.value) == message
    assert getattr(add, attr) is old


@pytest.mark.parametrize("attr", ["__code__", "__globals__", "__closure__"])
def test_read_only(add, attr):
    old = getattr(add, attr)
    with pytest.raises(AttributeError):
        setattr(add, attr, old)
    with pytest.raises(AttributeError):
        delattr(add, attr)
    assert getattr(add, attr) is old


@pytest.mark.parametrize(
    "attr, value, after_delete",
    [
        ("__name__", "renamed", None),
        ("__qualname__", "Other.renamed", None),
        ("__module__", 42, ("__module__", None)),
        ("__doc__", "Documented now.", ("__doc__", None)),
    ],
)
def test_assignment_and_deletion(add, attr, value, after_delete):
    setattr(add, attr, value)
    assert getattr(add, attr) is value
    if after_delete is not None:
        delattr(add, attr)
        assert getattr(add, attr) is None


def test_calls_ignore_names_and_module(AH, add):
    add.__name__ = "renamed"
    add.__qualname__ = "Other.renamed"
    add.__module__ = None
    flags = []
    assert AH.add(["-g"], flags) is flags == ["-g"]


def test_annotations_assignment_keeps_the_object(add):
    mine = {"flags": "list"}
    add.__annotations__ = mine
    assert add.__annotations__ is mine
    assert str(inspect.signature(add)) == "(patterns, flags: 'list')"


@pytest.mark.parametrize("reset", ["none", "delete"])
def test_annotations_reset_to_a_new_empty_dict(AH, add, reset):
    old = add.__annotations__
    if reset == "none":
        add.__annotations__ = None
    else:
        del add.__annotations__
    fresh = add.__annotations__
    assert fresh == {} and type(fresh) is dict
    assert fresh is not old
    assert add.__annotations__ is fresh
    # The old dictionary is dropped, not emptied: the wrapper in the class
    # still holds it.
    assert list(old.items()) == ANNOTATIONS["add"]
    assert AH.__dict__["add"].__annotations__ is old


DEFAULTS_ROWS = [
    ("__defaults__", (["-g"], [])),
    ("__kwdefaults__", {"flags": []}),
]


@pytest.mark.parametrize("attr, value", DEFAULTS_ROWS)
def test_defaults_assignment_warns_and_stores(AH, add, attr, value):
    with pytest.warns(RuntimeWarning) as record:
        setattr(add, attr, value)
    assert len(record) == 1
    assert record[0].filename == __file__
    assert getattr(add, attr) is value
    # Binding never reads them: a missing argument is still missing.
    with pytest.raises(TypeError, match=r"^add\(\) takes exactly 2 positional"
                       r" arguments \(1 given\)$"):
        AH.add(["-g"])


_err_occurred = ctypes.pythonapi.PyErr_Occurred
_err_occurred.restype = ctypes.c_void_p
_err_occurred.argtypes = []


@pytest.mark.parametrize("attr, value", DEFAULTS_ROWS)
def test_defaults_assignment_under_error_filter(add, attr, value):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            setattr(add, attr, value)
        except RuntimeWarning:
            pass
        else:
            # Succeeding is allowed, but then with no exception left set.
            assert _err_occurred() is None
    assert getattr(add, attr) is value


# --- the attribute dictionary ---------------------------------------------------------


def test_custom_attributes_live_in_the_dict(add):
    d = add.__dict__
    assert type(d) is dict and add.__dict__ is d and vars(add) is d
    add.marker = ["x"]
    assert d == {"marker": ["x"]} and add.marker is d["marker"]
    del add.marker
    assert d == {}
    with pytest.raises(AttributeError):
        add.marker


def test_dict_replacement(add):
    mine = {"marker": 1}
    add.__dict__ = mine
    assert add.__dict__ is mine
    assert add.marker == 1
    add.other = 2
    assert mine == {"marker": 1, "other": 2}


@pytest.mark.parametrize(
    "expression, outcome",
    [
        ("(setattr(A.add, '__annotations__', None), A.add.__annotations__)[1]", "{}"),
        ("A.replace.__dict__", "{}"),
    ],
    ids=["annotations made anew", "attribute dictionary made"],
)
def test_failing_allocations(expression, outcome):
    # Each dictionary is made on first use; a failure to make it leaves none.
    assert call_under_failing_allocations(expression) == outcome
