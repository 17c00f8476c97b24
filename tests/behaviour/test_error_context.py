"""What an error leaving a store method carries of where it came from: an
entry of the method's in the traceback and, from 3.11 on, a note naming the
recipe. That the error is otherwise the one raised is test_faults' case."""
import re
import sys
import traceback

import pytest

from support.shared import ENTRY_FILE, Boom, StrSub, module_entries, recipe_note
from standin import Config

pytestmark = pytest.mark.everywhere

NOTES = sys.version_info >= (3, 11)


# The names whose __format__ was asked: the module never asks, on an error's way.
FORMATTED = []


class Unwritable:
    """A recipe name that is no str."""

    def __eq__(self, other):
        return isinstance(other, Unwritable)

    def __hash__(self):
        return 1

    def __format__(self, spec):
        FORMATTED.append(self)
        return "written"


class WritesOtherwise(StrSub):
    def __format__(self, spec):
        FORMATTED.append(self)
        return "written"


def failing(error):
    def recipe():
        raise error

    return recipe


@pytest.fixture
def store(RecipesStore, logger, tmp_path):
    def outer():
        return made.text_recipe("inner")

    mapping = {
        "short": [lambda: 1],
        "none": [lambda: None, {}],
        "boom": [failing(Boom("recipe")), {}],
        "missing": [None, {}],
        "outer": [outer, {}],
        "inner": [failing(Boom("inner")), {}],
        7: [failing(Boom("seven")), {}],
        Unwritable(): [failing(Boom("unwritable")), {}],
        WritesOtherwise("sub"): [failing(Boom("sub")), {}],
    }
    config = Config(current_template_types=[], images_dir=str(tmp_path))
    made = RecipesStore(mapping, config, logger)
    return made


# The call, the error it raises, the store methods in its traceback
# (outermost first), and the names of the recipes its notes name (latest last).
CASES = [
    ("text_recipe('short')", IndexError, "list index out of range", ["text_recipe", "_run_recipe_by_name"], ["short"]),
    ("chart_recipe('none')", AttributeError, "'NoneType' object has no attribute 'savefig'", ["chart_recipe"],
     ["none"]),
    ("chart_recipe('boom')", Boom, "recipe", ["chart_recipe", "_run_recipe_by_name"], ["boom"]),
    ("table_recipe('boom')", Boom, "recipe", ["table_recipe", "_run_recipe_by_name"], ["boom"]),
    ("_run_recipe_by_name('missing')", LookupError, "Couldn't find Tarvek recipe 'missing'",
     ["_run_recipe_by_name"], ["missing"]),
    ("text_recipe('unknown')", KeyError, "'unknown'", ["text_recipe", "_run_recipe_by_name"], ["unknown"]),
    # A name that is no str is not written: that would run its __format__.
    ("text_recipe(7)", Boom, "seven", ["text_recipe", "_run_recipe_by_name"], []),
    ("text_recipe(Unwritable())", Boom, "unwritable", ["text_recipe", "_run_recipe_by_name"], []),
    # A recipe that renders another: each store call adds its own.
    ("text_recipe('outer')", Boom, "inner",
     ["text_recipe", "_run_recipe_by_name", "text_recipe", "_run_recipe_by_name"], ["inner", "outer"]),
    # A str subclass by its characters, not its own __format__.
    ("text_recipe(StrSub('sub'))", Boom, "sub", ["text_recipe", "_run_recipe_by_name"], ["sub"]),
    ("is_docx()", IndexError, "list index out of range", ["is_docx"], []),
    ("_get_existing_plot_dict(5, 'd')", TypeError, None, ["_get_existing_plot_dict"], []),
    # A binding error is raised before the method runs, as for a Python function.
    ("text_recipe()", TypeError, "text_recipe() takes exactly 2 positional arguments (1 given)", [], []),
]


@pytest.mark.parametrize("call, error_type, message, entries, noted", CASES)
def test_an_error_names_the_methods_and_the_recipe(store, call, error_type, message, entries, noted):
    with pytest.raises(error_type) as raised:
        eval("store." + call, {"store": store, "Unwritable": Unwritable, "StrSub": WritesOtherwise})
    error = raised.value
    assert FORMATTED == []
    if message is not None:
        assert str(error) == message
    assert module_entries(error) == entries
    if NOTES and noted:
        assert error.__notes__ == [recipe_note(name) for name in noted]
    else:
        assert not hasattr(error, "__notes__")


def test_the_entries_lie_between_the_caller_and_the_recipe(store):
    with pytest.raises(Boom) as raised:
        store.chart_recipe("boom")
    frames = traceback.extract_tb(raised.value.__traceback__)
    assert [(frame.filename == ENTRY_FILE, frame.name) for frame in frames] == [
        (False, "test_the_entries_lie_between_the_caller_and_the_recipe"), (True, "chart_recipe"),
        (True, "_run_recipe_by_name"), (False, "recipe")]
    entry = raised.value.__traceback__.tb_next
    # A debugger up the stack finds the module's namespace there.
    assert entry.tb_frame.f_globals["RecipesStore"] is type(store)
    assert entry.tb_frame.f_code.co_name == "chart_recipe" and entry.tb_lineno == 1


def test_an_error_raised_again_is_noted_once_per_recipe(store):
    error = Boom("again")
    store.recipes["boom"] = [failing(error), {}]
    for _ in range(3):
        with pytest.raises(Boom):
            store.text_recipe("boom")
    assert getattr(error, "__notes__", []) == ([recipe_note("boom")] if NOTES else [])


@pytest.mark.parametrize("notes", [None, (), "not a list"])
def test_notes_the_error_cannot_take_leave_it_as_raised(store, notes):
    error = Boom("odd notes")
    if notes is not None:
        error.__notes__ = notes
    store.recipes["boom"] = [failing(error), {}]
    with pytest.raises(Boom) as raised:
        store.text_recipe("boom")
    assert raised.value is error and module_entries(error) == ["text_recipe", "_run_recipe_by_name"]
    if notes == ():
        # add_note wants a list: the note is left out, the error kept.
        assert error.__notes__ == ()
    elif notes is not None:
        assert error.__notes__ == "not a list"


def test_a_template_shows_the_store_and_the_recipe(store):
    jinja2 = pytest.importorskip("jinja2")
    template = jinja2.Environment().from_string("line 1\n{{ recipes.text_recipe('short') }}\n")
    with pytest.raises(IndexError) as raised:
        template.render(recipes=store)
    text = "".join(traceback.format_exception(type(raised.value), raised.value, raised.value.__traceback__))
    # Jinja names the template's frame in its own words ("top-level template
    # code" from 3.1, "<module>" before).
    assert re.search(r'File "<template>", line 2, in \S', text), text
    assert 'File "{}", line 1, in text_recipe\n  File "{}", line 1, in _run_recipe_by_name\n'.format(
        ENTRY_FILE, ENTRY_FILE) in text
    assert text.endswith("IndexError: list index out of range\n" + (recipe_note("short") + "\n" if NOTES else ""))
