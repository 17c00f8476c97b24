"""Module globals are found when they are used: the namespace, then the
builtins, else NameError; a rebind or delete shows at the very next use."""
import builtins

import pytest

from support.shared import GLOBALS, Figure, raises_message
from standin import Config
from tarvek.base.enums import OutputType

pytestmark = pytest.mark.everywhere


def doc_config():
    return Config(current_template_types=[OutputType.DOC])


def test_rebinding_a_global_takes_effect_at_the_next_call(make_store, recipes, monkeypatch):
    store = make_store({"foo": [lambda: "table", {}]})
    before = store.table_recipe("foo")
    monkeypatch.setattr(recipes, "format_table", lambda table, config, table_name: ("new", table, table_name))
    assert store.table_recipe("foo") == ("new", "table", "custom_recipe_table_foo")
    monkeypatch.undo()
    assert store.table_recipe("foo") == before


def test_a_deleted_global_is_a_name_error(make_store, recipes, monkeypatch):
    store = make_store(cfg=doc_config())
    assert store.is_docx() is True
    monkeypatch.delattr(recipes, "OutputType")
    with pytest.raises(NameError) as excinfo:
        store.is_docx()
    assert str(excinfo.value) == "name 'OutputType' is not defined"


def test_a_builtin_of_the_name_stands_in_for_a_missing_global(make_store, recipes, monkeypatch):
    class Stand:
        DOC = OutputType.DOC

    monkeypatch.delattr(recipes, "OutputType")
    monkeypatch.setattr(builtins, "OutputType", Stand, raising=False)
    assert make_store(cfg=doc_config()).is_docx() is True
    # The namespace wins again as soon as it has the name.
    monkeypatch.setattr(recipes, "OutputType", type("Other", (), {"DOC": "other"}), raising=False)
    assert make_store(cfg=doc_config()).is_docx() is False


def test_the_namespace_lookups_own_failure_passes_unchanged(make_store, recipes, monkeypatch):
    boom = ValueError("key comparison")

    class Colliding:
        """A key that lands where "OutputType" is looked for, and fails the comparison."""

        def __hash__(self):
            return hash("OutputType")

        def __eq__(self, other):
            raise boom

    monkeypatch.delattr(recipes, "OutputType")
    key = Colliding()
    vars(recipes)[key] = None
    try:
        with pytest.raises(ValueError) as excinfo:
            make_store(cfg=doc_config()).is_docx()
        assert excinfo.value is boom
    finally:
        del vars(recipes)[key]


@pytest.mark.parametrize("name", GLOBALS)
def test_every_global_is_looked_up_by_name(recipes, monkeypatch, name):
    # Each global, once removed, names itself in the error of the method that needs it.
    recipe_result = object()
    store = recipes.RecipesStore({"foo": [lambda: recipe_result, {}]}, doc_config(), None)
    store._run_recipe_by_name = lambda name: Figure(write=False)
    monkeypatch.delattr(recipes, name)
    calls = {
        "os": lambda: store._get_existing_plot_dict("/p", ""),
        "uuid": lambda: store.chart_recipe("foo"),
        "plt": lambda: store.chart_recipe("foo"),
        "image_path_to_template_var": lambda: store._get_existing_plot_dict("/", ""),
        "format_table": lambda: store.table_recipe("foo"),
        "OutputType": store.is_docx,
    }
    store.config.images_dir = "/nonexistent-dir-for-tests"
    with raises_message(NameError, "^name '{}' is not defined$".format(name)):
        calls[name]()
