"""How a recipe is called and how the store's own methods are found: the call
must be the one `recipe(**dict(kwargs))` and `store.method(...)` make in
Python, for every kind of callable, attribute and keyword dict."""
import collections
import functools
import types

import pytest
from matplotlib.figure import Figure

pytestmark = pytest.mark.everywhere


def takes_keywords(**kwargs):
    return kwargs


def add(n1, n2):
    return n1 + n2


class Key(str):
    pass


class Bound:
    def method(self, **kwargs):
        return ("bound", kwargs)


class WithInit:
    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def __eq__(self, other):
        return type(other) is WithInit and other.kwargs == self.kwargs


class WithCall:
    def __call__(self, **kwargs):
        return kwargs


CALLABLES = [
    add,
    takes_keywords,
    "{n1}-{n2}".format,  # a C method taking a tuple and a dict
    functools.partial(takes_keywords, fixed=1),  # a C callable with vectorcall
    types.SimpleNamespace,  # a C class called through tp_call
    collections.OrderedDict,
    dict,
    Bound().method,
    WithInit,  # a Python class: its __init__ gets the keywords
    WithCall(),  # a Python instance called through its class's __call__
]

KWARGS = {
    "two": {"n1": 2, "n2": 5},
    "none": {},
    "sixteen": {"n1": 1, "n2": 2, **{"k{}".format(i): i for i in range(14)}},
    "seventeen": {"n1": 1, "n2": 2, **{"k{}".format(i): i for i in range(15)}},
    "str subclass key": {Key("n1"): 2, "n2": 5},
    # Keys that are not str go to the callable as they are: what it makes of
    # them is its own business, and differs between interpreter versions.
    "int key": {"n1": 2, 3: 4},
    "int key alone": {1: 2},
}


def outcome(thunk):
    try:
        return ("ok", thunk())
    except Exception as exc:
        return (type(exc), str(exc))


@pytest.mark.parametrize("recipe", CALLABLES, ids=lambda c: getattr(c, "__qualname__", type(c).__name__))
@pytest.mark.parametrize("kwargs", list(KWARGS.values()), ids=list(KWARGS))
def test_every_callable_gets_what_a_double_star_call_gives(make_store, recipe, kwargs):
    stored = dict(kwargs)
    store = make_store({"foo": [recipe, kwargs]})
    assert outcome(lambda: store._run_recipe_by_name("foo")) == outcome(lambda: recipe(**dict(kwargs)))
    assert kwargs == stored and list(kwargs) == list(stored)


def test_keys_arrive_as_the_very_objects_of_the_entry(make_store):
    key = "".join(["n", "1"])  # equal to "n1", not the interned one
    received = make_store({"foo": [takes_keywords, {key: 1}]})._run_recipe_by_name("foo")
    assert [k for k in received if k == "n1"][0] is key


def test_recipe_may_empty_the_entry_while_it_runs(make_store):
    kwargs = {"n1": 10**30, "n2": 1}  # values that only the entry holds

    def greedy(n1, n2):
        kwargs.clear()
        [object() for _ in range(1000)]
        return n1 + n2

    assert make_store({"foo": [greedy, kwargs]})._run_recipe_by_name("foo") == 10**30 + 1
    assert kwargs == {}


def test_each_call_gets_a_dict_of_its_own(make_store):
    seen = []

    def greedy(**kwargs):
        seen.append(dict(kwargs))
        kwargs.clear()
        kwargs["added"] = True
        return kwargs

    kwargs = {"a": 1}
    entry = [greedy, kwargs]
    store = make_store({"foo": entry})
    first, second = store._run_recipe_by_name("foo"), store._run_recipe_by_name("foo")
    # What the first call did to its dict is nothing to the entry nor to the second call.
    assert seen == [{"a": 1}, {"a": 1}] and first is not second and kwargs is not first and kwargs is not second
    assert entry[1] is kwargs and kwargs == {"a": 1}


# --------------------------------------------------------------------------- the store's own methods


class Callable:
    """A class attribute that is no descriptor: called without the store."""

    def __call__(self, name):
        return ("plain", name)


def _subclass(RecipesStore, **namespace):
    return type("Sub", (RecipesStore,), namespace)


PROVIDERS = {
    "function on a subclass": (lambda S: _subclass(S, _run_recipe_by_name=lambda self, name: ("sub", name)), {}),
    "instance attribute over the subclass": (
        lambda S: _subclass(S, _run_recipe_by_name=lambda self, name: ("sub", name)),
        {"_run_recipe_by_name": lambda name: ("instance", name)},
    ),
    "property over the instance attribute": (
        lambda S: _subclass(S, _run_recipe_by_name=property(lambda self: lambda name: ("property", name))),
        {"_run_recipe_by_name": lambda name: ("instance", name)},
    ),
    "callable class attribute": (lambda S: _subclass(S, _run_recipe_by_name=Callable()), {}),
    "staticmethod": (lambda S: _subclass(S, _run_recipe_by_name=staticmethod(lambda name: ("static", name))), {}),
    "classmethod": (
        lambda S: _subclass(S, _run_recipe_by_name=classmethod(lambda cls, name: (cls.__name__, name))), {}),
    "__getattribute__ of its own": (
        lambda S: _subclass(
            S,
            __getattribute__=lambda self, attr: (lambda name: ("hook", name))
            if attr == "_run_recipe_by_name"
            else object.__getattribute__(self, attr),
        ),
        {},
    ),
}


@pytest.mark.parametrize("provider", list(PROVIDERS.values()), ids=list(PROVIDERS))
def test_run_method_is_what_attribute_lookup_finds(RecipesStore, config, provider):
    make_class, instance_attrs = provider
    store = make_class(RecipesStore)({}, config, None)
    for attr, value in instance_attrs.items():
        store.__dict__[attr] = value
    assert store.text_recipe("foo") == store._run_recipe_by_name("foo")


@pytest.mark.parametrize(
    "self_", [object(), types.SimpleNamespace(), type("WithGetattr", (), {"__getattr__": lambda s, n: 1 / 0})()],
    ids=["object", "namespace", "__getattr__ raising"],
)
def test_missing_run_method_raises_what_getattr_raises(RecipesStore, self_):
    with pytest.raises(Exception) as expected:
        getattr(self_, "_run_recipe_by_name")
    with pytest.raises(Exception) as got:
        RecipesStore.text_recipe(self_, "foo")
    assert type(got.value) is type(expected.value) and str(got.value) == str(expected.value)
    for attr in ("name", "obj"):  # 3.10+ name them for suggestions
        assert getattr(got.value, attr, None) is getattr(expected.value, attr, None)


def test_savefig_of_the_instance_wins_over_the_figure_class(make_store, tmp_path):
    saved = []
    fig = Figure()
    fig.savefig = saved.append
    make_store({"foo": [lambda: fig, {}]}).chart_recipe("foo")
    assert len(saved) == 1 and saved[0].startswith(str(tmp_path))
