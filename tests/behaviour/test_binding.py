"""How calls bind to the parameters of the seven functions, and the exact
TypeError messages when they do not fit."""
import sys
import types

import pytest

from support.keyword_keys import Alias, LooksAlike, Shifty, Stranger
from support.shared import Boom, Ran, StrSub, count_message, multiple_message, unexpected_message

pytestmark = pytest.mark.everywhere

try:
    import _testcapi as testcapi
except ImportError:  # a build without CPython's test modules
    testcapi = None

# The calls straight from C go through _testcapi.
needs_testcapi = pytest.mark.skipif(testcapi is None, reason="needs _testcapi")

ONE_NAME = ["_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe"]


class RaisingMapping:
    def __getitem__(self, key):
        raise Ran(key)


class RaisingConfig:
    @property
    def current_template_types(self):
        raise Ran()


@pytest.fixture
def probe(RecipesStore, recipes, monkeypatch):
    """probe(function) -> (store, outcome): outcome(thunk) runs a call and
    tells what the body was given, or the binding error's message."""
    widths = []

    def to_template_var(path, config, width):
        widths.append(width)
        return "image"

    fake_os = types.SimpleNamespace(
        path=types.SimpleNamespace(isabs=lambda path: True, exists=lambda path: True)
    )
    monkeypatch.setattr(recipes, "os", fake_os)
    monkeypatch.setattr(recipes, "image_path_to_template_var", to_template_var)

    def make(function):
        store = RecipesStore.__new__(RecipesStore)
        if function in ("text_recipe", "table_recipe", "chart_recipe"):

            def run(name):
                raise Ran(name)

            store._run_recipe_by_name = run
        elif function == "_run_recipe_by_name":
            store.recipes = RaisingMapping()
        elif function == "is_docx":
            store.config = RaisingConfig()
        elif function == "_get_existing_plot_dict":
            store.config = None

        def outcome(thunk):
            try:
                result = thunk()
            except Ran as ran:
                return ran.args
            except TypeError as error:
                return str(error)
            if function == "__init__":
                return (store.recipes, store.config, store.logger)
            info, exists = result
            assert exists is True and list(info) == ["desc", "absolute_path", "rendered_image"]
            return (info["absolute_path"], info["desc"], widths.pop())

        return store, outcome

    return make


# Calls as made on a store (self is the store, given by position). Each is
# also made through the class with the store as the first positional argument,
# which must bind and fail in exactly the same way.
ONE_NAME_CASES = [
    (("foo",), {}, ("foo",)),
    ((), {"name": "foo"}, ("foo",)),
    ((), {StrSub("name"): "foo"}, ("foo",)),
    ((), {}, lambda f: count_message(f, "exactly", 2, 1)),
    (("foo", "bar"), {}, lambda f: count_message(f, "exactly", 2, 3)),
    (("foo",), {"name": "x"}, lambda f: multiple_message(f, "name")),
    (("foo",), {"self": "x"}, lambda f: multiple_message(f, "self")),
    ((), {"name": "foo", "nme": 1}, lambda f: unexpected_message(f, "nme")),
    ((), {"nme": 1}, lambda f: count_message(f, "exactly", 2, 1)),
    (("foo",), {"zzz": 1, "name": 2}, lambda f: unexpected_message(f, "zzz")),
    (("foo",), {"name": 2, "zzz": 1}, lambda f: multiple_message(f, "name")),
    (("foo",), {StrSub("nme"): 1}, lambda f: unexpected_message(f, "nme")),
    (("foo",), {StrSub("name"): "x"}, lambda f: multiple_message(f, "name")),
    # A dict holds both: the key of the same text is equal to nothing. The
    # name's own object binds the parameter, and the other key is a second value.
    ((), {Stranger("name"): "x", "name": "foo"}, lambda f: multiple_message(f, "name")),
]

CASES = [(f, args, kwargs, expected) for f in ONE_NAME for args, kwargs, expected in ONE_NAME_CASES] + [
    ("is_docx", (), {}, ()),
    ("is_docx", (1,), {}, count_message("is_docx", "exactly", 1, 2)),
    ("is_docx", (), {"x": 1}, unexpected_message("is_docx", "x")),
    ("is_docx", (), {"self": 1}, multiple_message("is_docx", "self")),
    ("__init__", (1, 2, 3), {}, (1, 2, 3)),
    ("__init__", (), {"recipes": 1, "config": 2, "logger": 3}, (1, 2, 3)),
    ("__init__", (1,), {"logger": 3, "config": 2}, (1, 2, 3)),
    ("__init__", (1, 2), {}, count_message("__init__", "exactly", 4, 3)),
    ("__init__", (1, 2, 3, 4), {}, count_message("__init__", "exactly", 4, 5)),
    ("__init__", (), {"recipes": 1, "logger": 3}, count_message("__init__", "exactly", 4, 2)),
    ("__init__", (1, 2, 3), {"recipes": 1}, multiple_message("__init__", "recipes")),
    ("_get_existing_plot_dict", ("/p", "d"), {}, ("/p", "d", 180)),
    ("_get_existing_plot_dict", ("/p", "d", None), {}, ("/p", "d", None)),
    ("_get_existing_plot_dict", (), {"path": "/p", "desc": "d"}, ("/p", "d", 180)),
    ("_get_existing_plot_dict", ("/p",), {"width": 5, "desc": "d"}, ("/p", "d", 5)),
    ("_get_existing_plot_dict", ("/p", "d"), {"width": 5}, ("/p", "d", 5)),
    ("_get_existing_plot_dict", ("/p",), {}, count_message("_get_existing_plot_dict", "at least", 3, 2)),
    ("_get_existing_plot_dict", ("/p", "d", 1, 2), {}, count_message("_get_existing_plot_dict", "at most", 4, 5)),
    ("_get_existing_plot_dict", (), {"path": "/p", "width": 1},
     count_message("_get_existing_plot_dict", "at least", 3, 2)),
    ("_get_existing_plot_dict", (), {"desc": "d"}, count_message("_get_existing_plot_dict", "at least", 3, 1)),
    ("_get_existing_plot_dict", ("/p", "d", 5), {"width": 6}, multiple_message("_get_existing_plot_dict", "width")),
    ("_get_existing_plot_dict", ("/p", "d"), {"width": 5, "path": "x"},
     multiple_message("_get_existing_plot_dict", "path")),
    ("_get_existing_plot_dict", (), {"path": "/p", "desc": "d", "x": 1},
     unexpected_message("_get_existing_plot_dict", "x")),
    ("_get_existing_plot_dict", ("/p", "d", 1), {"x": 2}, unexpected_message("_get_existing_plot_dict", "x")),
    # Found by lookup as path, then as desc and width: one entry, taken once,
    # so that "bogus" is still left over.
    ("_get_existing_plot_dict", (), Shifty("k", ["path", "desc", "width"]).keywords("x.png", bogus=1),
     unexpected_message("_get_existing_plot_dict", "bogus")),
]


@pytest.mark.parametrize("via", ["instance", "class"])
@pytest.mark.parametrize("function, args, kwargs, expected", CASES)
def test_call_shapes(probe, function, args, kwargs, expected, via):
    store, outcome = probe(function)
    if callable(expected):
        expected = expected(function)
    if via == "instance":
        target, full_args = getattr(store, function), args
    else:
        target, full_args = getattr(type(store), function), (store,) + args
    assert outcome(lambda: target(*full_args, **kwargs)) == expected


@pytest.mark.parametrize(
    "function, kwargs, expected",
    [
        ("text_recipe", {"self": "STORE", "name": "foo"}, ("foo",)),
        ("text_recipe", {"name": "foo", "self": "STORE"}, ("foo",)),
        ("text_recipe", {}, count_message("text_recipe", "exactly", 2, 0)),
        ("text_recipe", {"name": "foo"}, count_message("text_recipe", "exactly", 2, 0)),
        ("is_docx", {}, count_message("is_docx", "exactly", 1, 0)),
        ("is_docx", {"self": "STORE"}, ()),
        ("_get_existing_plot_dict", {"path": "/p", "desc": "d"},
         count_message("_get_existing_plot_dict", "at least", 3, 0)),
        ("__init__", {"self": "STORE", "recipes": 1, "config": 2, "logger": 3}, (1, 2, 3)),
    ],
)
def test_class_calls_with_self_by_keyword_or_missing(probe, function, kwargs, expected):
    store, outcome = probe(function)
    kwargs = {key: store if value == "STORE" else value for key, value in kwargs.items()}
    assert outcome(lambda: getattr(type(store), function)(**kwargs)) == expected


def test_any_object_serves_as_self(RecipesStore):
    class Other:
        def _run_recipe_by_name(self, name):
            return ("other", name)

    assert RecipesStore.text_recipe(Other(), "foo") == ("other", "foo")
    with pytest.raises(AttributeError, match="_run_recipe_by_name"):
        RecipesStore.text_recipe(object(), "foo")


# --------------------------------------------------------------------------- keyword names that are not str

@needs_testcapi
@pytest.mark.parametrize(
    "args, kwnames, expected",
    [
        (("foo", 2), (1,), "text_recipe() keywords must be strings"),
        (("foo", 1, 2), ("zzz", 1), unexpected_message("text_recipe", "zzz")),
        (("foo", 1, 2), (1, "zzz"), "text_recipe() keywords must be strings"),
        (("foo", 2), ("self",), multiple_message("text_recipe", "self")),
        ((2,), (1,), count_message("text_recipe", "exactly", 2, 1)),  # the missing name is reported first
        ((2, "foo"), (1, "name"), "text_recipe() keywords must be strings"),
        ((1, "foo"), (1, StrSub("name")), "text_recipe() keywords must be strings"),
        (("foo", "foo"), (StrSub("name"),), multiple_message("text_recipe", "name")),
        # A name given twice, which only a caller in C can do.
        (("foo", "bar"), ("name", "name"), multiple_message("text_recipe", "name")),
        (("foo", "bar"), ("name", StrSub("name")), multiple_message("text_recipe", "name")),
        (("foo", "bar"), (StrSub("name"), "name"), multiple_message("text_recipe", "name")),
        # The right text in a str object of its own (not the interned name),
        # then a name that fits nothing: the second one decides.
        (("foo", 1), ("".join(["na", "me"]), "zzz"), unexpected_message("text_recipe", "zzz")),
        ((1, "foo"), ("zzz", "".join(["na", "me"])), unexpected_message("text_recipe", "zzz")),
        # The very name object is found first, though the key before it hashes
        # and compares equal to it; that key is then left over, and its text
        # names no parameter.
        (("foo", "bar"), (Alias("nom", "name"), "name"), unexpected_message("text_recipe", "nom")),
    ],
)
def test_keyword_names_as_the_function_itself_receives_them(probe, args, kwnames, expected):
    # A vectorcall straight from C: the function sees the names unchecked on
    # every interpreter version.
    store, outcome = probe("text_recipe")
    function = type(store).text_recipe
    assert outcome(lambda: testcapi.pyobject_vectorcall(function, (store,) + args, kwnames)) == expected


@pytest.mark.parametrize("via", ["instance", "class"])
def test_non_str_keyword_through_python_calls(probe, via):
    store, outcome = probe("text_recipe")
    if via == "instance":
        result = outcome(lambda: store.text_recipe("foo", **{1: 2}))
    else:
        result = outcome(lambda: type(store).text_recipe(store, "foo", **{1: 2}))
    if sys.version_info >= (3, 9):
        # The interpreter refuses the call before the function sees it.
        assert result == "keywords must be strings"
    else:
        assert result == "text_recipe() keywords must be strings"


# --------------------------------------------------------------------------- parameters found as a dict finds them


# How each kind of key is made for a parameter name.
KEY_KINDS = {
    "str subclass": StrSub,
    "spelled alike, equal to nothing": Stranger,
    "spelled otherwise, hashes and compares equal": lambda param: Alias("x" + param, param),
    "compares equal, hashes otherwise": lambda param: LooksAlike("x" + param, param),
}

# function, positional arguments after self, the parameter the key is made
# for, its value, and the outcome when no dict lookup finds the parameter.
LOOKUP_CASES = [
    ("text_recipe", (), "name", "foo", lambda key: count_message("text_recipe", "exactly", 2, 1)),
    ("__init__", (1, 2), "logger", 3, lambda key: count_message("__init__", "exactly", 4, 3)),
    # width is optional: a key left untaken goes to the walk over the leftover
    # keywords, which binds it when its text is "width".
    ("_get_existing_plot_dict", ("/p", "d"), "width", 5,
     lambda key: ("/p", "d", 5) if str.__str__(key) == "width" else unexpected_message("_get_existing_plot_dict", key)),
]


def call_through(via, function_object, store, args, kwargs):
    """The thunk that makes the call the way `via` says."""
    bound = function_object.__get__(store, type(store))
    if via == "instance":
        return lambda: bound(*args, **kwargs)
    if via == "class":
        return lambda: function_object(store, *args, **kwargs)
    if via == "vectorcall":
        return lambda: testcapi.pyobject_vectorcall(
            function_object, (store,) + args + tuple(kwargs.values()), tuple(kwargs)
        )
    assert via == "keyword dict"
    return lambda: testcapi.pyvectorcall_call(bound, args, dict(kwargs))


@pytest.mark.parametrize(
    "via", ["instance", "class", pytest.param("vectorcall", marks=needs_testcapi),
            pytest.param("keyword dict", marks=needs_testcapi)])
@pytest.mark.parametrize("kind", sorted(KEY_KINDS))
@pytest.mark.parametrize("function, args, param, value, absent", LOOKUP_CASES)
def test_parameters_are_found_by_dict_lookup(probe, function, args, param, value, absent, kind, via):
    store, outcome = probe(function)
    key = KEY_KINDS[kind](param)
    found = param in {key: value}
    bound = args + (value,)
    expected = bound if found else absent(key)
    assert outcome(call_through(via, getattr(type(store), function), store, args, {key: value})) == expected


def test_which_keys_a_dict_lookup_finds():
    # The table above relies on these, on every interpreter.
    assert [kind for kind, make in sorted(KEY_KINDS.items()) if "name" in {make("name"): 1}] == [
        "spelled otherwise, hashes and compares equal",
        "str subclass",
    ]


class RaisingEq(Alias):
    """Hashes as `target` (or as its own text), and its __eq__ raises."""

    def __new__(cls, text, target, same_hash=True):
        self = super().__new__(cls, text, target)
        self.same_hash = same_hash
        self.raised = []
        return self

    def __hash__(self):
        return hash(self.target) if self.same_hash else str.__hash__(self)

    def __eq__(self, other):
        self.raised.append(Boom(other))
        raise self.raised[-1]


class RaisingHash(str):
    def __hash__(self):
        raise Boom(str.__str__(self))


@pytest.mark.parametrize("via", ["instance", pytest.param("vectorcall", marks=needs_testcapi)])
@pytest.mark.parametrize("function, args, param, value", [case[:4] for case in LOOKUP_CASES])
def test_an_exception_from_a_keys_eq_reaches_the_caller(probe, function, args, param, value, via):
    store, outcome = probe(function)
    key = RaisingEq("x" + param, param)
    with pytest.raises(Boom) as caught:
        outcome(call_through(via, getattr(type(store), function), store, args, {key: value}))
    assert caught.value is key.raised[-1] and caught.value.args == (param,)


def test_a_key_whose_hash_differs_is_never_compared(probe):
    store, outcome = probe("text_recipe")
    key = RaisingEq("nme", "name", same_hash=False)
    assert outcome(lambda: store.text_recipe(**{key: "foo"})) == count_message("text_recipe", "exactly", 2, 1)
    assert key.raised == []


@needs_testcapi
def test_an_exception_from_a_keys_hash_reaches_the_caller(probe):
    # Only a caller in C can pass such a key: a dict cannot hold it.
    store, outcome = probe("text_recipe")
    with pytest.raises(Boom, match="nme"):
        outcome(lambda: testcapi.pyobject_vectorcall(type(store).text_recipe, (store, "foo"), (RaisingHash("nme"),)))


def test_a_key_taken_by_lookup_is_not_walked_again(probe):
    # The alias is taken for `name`; were it walked with the leftover keys,
    # its text would make it an unexpected keyword.
    store, outcome = probe("text_recipe")
    assert outcome(lambda: store.text_recipe(**{Alias("nom", "name"): "foo"})) == ("foo",)
    assert outcome(lambda: store.text_recipe(**{Alias("nom", "name"): "foo", "zzz": 1})) == unexpected_message(
        "text_recipe", "zzz"
    )
