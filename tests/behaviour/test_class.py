"""The module namespace, the class RecipesStore and its function objects."""
import builtins
import os
import types
import uuid

import matplotlib.pyplot
import pytest

import tarvek.base.enums
import tarvek.utils.utils
from support.shared import FUNCTIONS, GLOBALS

pytestmark = pytest.mark.everywhere



def test_namespace_binds_the_imports_then_the_class_in_order(python):
    # In a fresh interpreter: other tests here rebind globals, which reorders them.
    proc = python("import tarvek.utils.recipes as m; print(' '.join(vars(m)))")
    names = proc.stdout.split()
    assert names[-7:] == [*GLOBALS, "RecipesStore"]
    assert set(names[:-7]) <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                               "__builtins__"}


def test_namespace_values(recipes):
    assert recipes.os is os and recipes.uuid is uuid and recipes.plt is matplotlib.pyplot
    assert recipes.OutputType is tarvek.base.enums.OutputType
    assert recipes.format_table is tarvek.utils.utils.format_table
    assert recipes.image_path_to_template_var is tarvek.utils.utils.image_path_to_template_var
    assert recipes.__doc__ is None and recipes.__name__ == "tarvek.utils.recipes"
    # As in a module written in Python; the frames of its traceback entries read it.
    assert recipes.__builtins__ is builtins


def test_class_is_a_plain_type_made_class(RecipesStore):
    assert type(RecipesStore) is type
    assert RecipesStore.__bases__ == (object,)
    assert RecipesStore.__name__ == RecipesStore.__qualname__ == "RecipesStore"
    assert RecipesStore.__module__ == "tarvek.utils.recipes"
    assert RecipesStore.__doc__ is None
    own = [name for name in vars(RecipesStore) if name not in ("__dict__", "__weakref__", "__doc__")]
    assert own == ["__module__", *FUNCTIONS]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata(RecipesStore, name):
    function = vars(RecipesStore)[name]
    assert function.__name__ == name
    assert function.__qualname__ == "RecipesStore." + name
    assert function.__module__ == "tarvek.utils.recipes"
    assert repr(function).startswith("<function RecipesStore.{} at 0x".format(name))
    if name in ("__init__", "is_docx"):
        assert function.__doc__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_bind_as_methods(RecipesStore, name):
    store = RecipesStore({}, None, None)
    function = vars(RecipesStore)[name]
    assert getattr(RecipesStore, name) is function
    assert function.__get__(None, RecipesStore) is function
    bound = getattr(store, name)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is store and bound.__func__ is function


def test_defaults_are_reported_and_fixed(RecipesStore):
    function = RecipesStore._get_existing_plot_dict
    assert function.__defaults__ == (180,)
    with pytest.raises(AttributeError):
        function.__defaults__ = (5,)
    assert RecipesStore.text_recipe.__defaults__ is None


# --------------------------------------------------------------------------- doc texts

RECIPE_DOCS = {
    "text_recipe": ("text", "rendered text", "{{ recipes.text_recipe('foo') }}", "{n1: 2, n2: 5},"),
    "table_recipe": ("table", "rendered table", "{{p recipes.table_recipe('foo') }}", "dict(n_top=2),"),
    "chart_recipe": (
        "chart",
        "rendered plot image",
        "{{ recipes.chart_recipe('foo') }}",
        "dict(start=0.0, stop=2.0, interval=0.01),",
    ),
}


def doc_lines(RecipesStore, name):
    """The doc text's lines without the eight-space indentation, after checking the layout."""
    doc = vars(RecipesStore)[name].__doc__
    assert doc.endswith("\n        ") and not doc[0].isspace()
    lines = doc.split("\n")[:-1]
    for line in lines[1:]:
        assert line == "" or line.startswith("        "), repr(line)
        assert line.strip() or line == "", "an empty line holds nothing"
    return [lines[0]] + [line[8:] for line in lines[1:]]


def test_run_recipe_by_name_doc(RecipesStore):
    assert doc_lines(RecipesStore, "_run_recipe_by_name") == [
        "Get recipe from recipes dict using name and execute with given kwargs.",
        ":param name: str: name of the recipe",
        ":return: objects expected to return from the recipe",
    ]


@pytest.mark.parametrize("name", sorted(RECIPE_DOCS))
def test_recipe_docs(RecipesStore, name):
    kind, returns, docx_form, kwargs_line = RECIPE_DOCS[name]
    lines = doc_lines(RecipesStore, name)
    assert lines[:12] == [
        "Run custom {} recipe.".format(kind),
        ":param name: str: name of the recipe",
        ":return: obj: {}".format(returns),
        "",
        ":Example:",
        "",
        "When writing templates using jinja2, you can use;",
        "- DOCX -> " + docx_form,
        "- MD -> {{{{ recipes.{}('foo') }}}}".format(name),
        "",
        "Then pass the tarvek config;",
        "",
    ]
    # The example recipe, an empty line, then the six-line configuration block.
    assert lines[-6:] == [
        "config.recipes = {",
        '    "foo": [',
        "        {},".format(lines[12].split()[1].split("(")[0]),
        "        " + kwargs_line,
        "    ]",
        "}",
    ]
    assert lines[-7] == ""
    example = lines[12:-7]
    assert example and all(line.startswith("    ") for line in example[1:-1] if line)


def test_plot_lookup_doc(RecipesStore):
    lines = doc_lines(RecipesStore, "_get_existing_plot_dict")
    assert len(lines) == 9
    assert lines[0] == "Lookup plot based on absolute path, return tuple: dict"
    assert lines[1] == "containing absolute path, text description and rendered plot that can"
    assert lines[2].endswith("and boolean flag that is True if")
    assert lines[3:] == [
        "plot already exists and otherwise False",
        ":param path: str: absolute path of the plot",
        ":param desc: str: text description of the plot",
        ":return: tuple: (dict, bool) dictionary containing",
        "    absolute plot path, plot description and rendered plot object",
        "    and boolean flag if plot already exists",
    ]
    assert "width" not in vars(RecipesStore)["_get_existing_plot_dict"].__doc__
