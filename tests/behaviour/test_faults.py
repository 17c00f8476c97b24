"""Faults in what the store calls: the caller gets the very exception that was
raised, and no chart file in the images directory is ever removed."""
import types

import pytest

from support.shared import Boom, listing, new_charts, raising

pytestmark = pytest.mark.everywhere


@pytest.fixture
def setup(make_store):
    """setup(recipe) -> a store whose recipe "foo" is `recipe`."""
    return lambda recipe: make_store({"foo": [recipe, {}]})


# --------------------------------------------------------------------------- the very exception


@pytest.mark.parametrize("method", ["_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe"])
def test_a_failing_recipe_reaches_the_caller_unchanged(setup, images, method):
    cause, context = KeyError("cause"), ValueError("context")
    error = Boom("recipe", 2)
    error.__cause__, error.__context__ = cause, context

    def recipe():
        raise error

    store = setup(recipe)
    before = listing(images)
    with pytest.raises(Boom) as raised:
        getattr(store, method)("foo")
    assert raised.value is error and type(error) is Boom
    assert error.args == ("recipe", 2) and str(error) == "('recipe', 2)"
    assert error.__cause__ is cause and error.__context__ is context and error.__suppress_context__
    # The traceback still runs down to the recipe's own frame.
    innermost = error.__traceback__
    while innermost.tb_next is not None:
        innermost = innermost.tb_next
    assert innermost.tb_frame.f_code is recipe.__code__
    assert new_charts(before, images) == []


@pytest.mark.parametrize("renderer", ["text_recipe", "table_recipe", "chart_recipe"])
def test_a_failing_logger_reaches_the_caller_unchanged(RecipesStore, config, images, renderer):
    error = Boom("logger")
    store = RecipesStore({"foo": [None, {}]}, config, types.SimpleNamespace(error=raising(error)))
    before = listing(images)
    with pytest.raises(Boom) as raised:
        getattr(store, renderer)("foo")
    assert raised.value is error
    assert new_charts(before, images) == []


def test_a_failing_format_table_reaches_the_caller_unchanged(setup, recipes, monkeypatch):
    error = Boom("format_table")
    monkeypatch.setattr(recipes, "format_table", raising(error))
    with pytest.raises(Boom) as raised:
        setup(lambda: "table").table_recipe("foo")
    assert raised.value is error
