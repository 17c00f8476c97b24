"""text_recipe and table_recipe: the recipe's result as it is, or rendered by
the host's format_table."""
import builtins

import pandas as pd
import pytest

from support.shared import Named, raises_message

pytestmark = pytest.mark.everywhere

RENDERERS = ["text_recipe", "table_recipe"]


class ShoutingStr(str):
    def __format__(self, spec):
        return self.upper()


def rendered(method, result, name):
    """What each renderer makes of a recipe result with the stand-in format_table."""
    if method == "text_recipe":
        return result
    return "<table custom_recipe_table_{} of {!r}>".format(format(name), result)


# --------------------------------------------------------------------------- text_recipe


@pytest.mark.parametrize("result", [7, None, "text", object()], ids=["int", "None", "str", "object"])
def test_text_recipe_returns_the_result_itself_and_runs_the_recipe_every_time(make_store, result):
    runs = []

    def recipe(**kwargs):
        runs.append(kwargs)
        return result

    store = make_store({"foo": [recipe, {"a": 1}]})
    assert store.text_recipe("foo") is result
    assert store.text_recipe(name="foo") is result
    assert runs == [{"a": 1}, {"a": 1}]


def test_text_recipe_needs_no_config(make_store):
    store = make_store({"foo": [lambda: 7, {}]})
    del store.config
    assert store.text_recipe("foo") == 7


# --------------------------------------------------------------------------- the run method is found on the store


@pytest.mark.parametrize("method", RENDERERS)
def test_run_method_is_looked_up_on_the_store_at_every_call(make_store, method):
    store = make_store({"foo": [lambda: "registered", {}]})
    render = getattr(store, method)
    assert render("foo") == rendered(method, "registered", "foo")

    store._run_recipe_by_name = lambda name: ("instance", name)
    assert render("foo") == rendered(method, ("instance", "foo"), "foo")

    del store._run_recipe_by_name
    assert render("foo") == rendered(method, "registered", "foo")


@pytest.mark.parametrize("method", RENDERERS)
def test_subclass_override_of_the_run_method_is_used(RecipesStore, config, method):
    class Sub(RecipesStore):
        def _run_recipe_by_name(self, name):
            return ("sub", name)

    store = Sub({}, config, None)
    assert getattr(store, method)("foo") == rendered(method, ("sub", "foo"), "foo")


# --------------------------------------------------------------------------- table_recipe


def test_table_recipe_order_of_lookups_and_calls(RecipesStore, host, recipes, monkeypatch):
    """format_table is found after the recipe ran and before config is read:
    the recipe binds the one that gets called, reading config binds another."""
    table, config = object(), object()
    format_table = host.fn("format_table", result="rendered")

    def run(name):
        monkeypatch.setattr(recipes, "format_table", format_table)
        return table

    def read_config():
        monkeypatch.setattr(recipes, "format_table", host.fn("format_table bound too late"))

    class Name:
        def __format__(self, spec):
            host.events.append(("format", spec))
            return "foo"

    name = Name()
    store = host.store(
        RecipesStore,
        config=config,
        hooks={"config": read_config},
        _run_recipe_by_name=host.fn("_run_recipe_by_name", effect=run),
    )
    assert store.table_recipe(name) == "rendered"
    assert host.events == [
        ("getattr", "store", "table_recipe"),
        ("getattr", "store", "_run_recipe_by_name"),
        ("call", "_run_recipe_by_name", (name,), {}),
        ("getattr", "store", "config"),
        ("format", ""),
        ("call", "format_table", (table, config), {"table_name": "custom_recipe_table_foo"}),
    ]


@pytest.mark.parametrize(
    "name, table_name",
    [
        ("foo", "custom_recipe_table_foo"),
        (7, "custom_recipe_table_7"),
        (2.5, "custom_recipe_table_2.5"),
        (Named(), "custom_recipe_table_named<>"),
        (ShoutingStr("foo"), "custom_recipe_table_FOO"),  # a str subclass formats itself
    ],
    ids=["str", "int", "float", "__format__", "str subclass"],
)
@pytest.mark.parametrize("table", [None, "a table"])
def test_format_table_receives_table_config_and_table_name(make_store, recipes, monkeypatch, name, table_name, table):
    received = []

    def format_table(*args, **kwargs):
        received.append((args, kwargs))
        return received

    monkeypatch.setattr(recipes, "format_table", format_table)
    store = make_store({name: [lambda: table, {}]})
    assert store.table_recipe(name) is received
    [(args, kwargs)] = received
    assert args[0] is table and args[1] is store.config and len(args) == 2
    assert kwargs == {"table_name": table_name} and type(kwargs["table_name"]) is str


def test_table_recipe_passes_a_data_frame_to_the_host(make_store, recipes):
    frame = pd.DataFrame({"name": ["a", "b"], "count": [1, 2]})
    store = make_store({"top": [lambda: frame, {}]})
    assert store.table_recipe("top") == recipes.format_table(frame, store.config, table_name="custom_recipe_table_top")


def test_missing_format_table_fails_after_the_recipe_ran(make_store, recipes, monkeypatch):
    runs = []
    monkeypatch.delattr(recipes, "format_table")
    store = make_store({"foo": [lambda: runs.append("ran"), {}]})
    with raises_message(NameError, r"^name 'format_table' is not defined$"):
        store.table_recipe("foo")
    assert runs == ["ran"]


def test_builtin_format_table_is_used_when_the_module_has_none(make_store, recipes, monkeypatch):
    monkeypatch.delattr(recipes, "format_table")
    builtin = lambda table, config, table_name: ("builtin", table_name)  # noqa: E731
    monkeypatch.setattr(builtins, "format_table", builtin, raising=False)
    assert make_store({"foo": [lambda: 1, {}]}).table_recipe("foo") == ("builtin", "custom_recipe_table_foo")


def test_table_recipe_without_config_fails_after_the_recipe_ran(make_store):
    runs = []
    store = make_store({"foo": [lambda: runs.append("ran"), {}]})
    del store.config
    with raises_message(AttributeError, r"^'RecipesStore' object has no attribute 'config'$"):
        store.table_recipe("foo")
    assert runs == ["ran"]


@pytest.mark.parametrize("failing", ["name formatting", "format_table"])
def test_table_recipe_failures_reach_the_caller(make_store, recipes, monkeypatch, failing):
    raised = ValueError(failing)
    calls = []

    class Name:
        def __format__(self, spec):
            if failing == "name formatting":
                raise raised
            return "n"

    def format_table(*args, **kwargs):
        calls.append(args)
        raise raised

    monkeypatch.setattr(recipes, "format_table", format_table)
    name = Name()
    with pytest.raises(ValueError) as excinfo:
        make_store({name: [lambda: "table", {}]}).table_recipe(name)
    assert excinfo.value is raised
    assert len(calls) == (0 if failing == "name formatting" else 1)
