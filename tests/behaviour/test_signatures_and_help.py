"""What IDEs, inspect and help() see of RecipesStore: each method's real
parameters, and the same documentation a Python class would give."""
import inspect
import io
import pydoc
import re

import pytest

pytestmark = pytest.mark.everywhere

SIGNATURES = [
    # name, looked up on the class, looked up on a store
    ("__init__", "(self, recipes, config, logger)", "(recipes, config, logger)"),
    ("is_docx", "(self)", "()"),
    ("_run_recipe_by_name", "(self, name)", "(name)"),
    ("text_recipe", "(self, name)", "(name)"),
    ("table_recipe", "(self, name)", "(name)"),
    ("chart_recipe", "(self, name)", "(name)"),
    ("_get_existing_plot_dict", "(self, path, desc, width=180)", "(path, desc, width=180)"),
]

# The same class written in Python: help() must not tell the two apart.
TWIN_SOURCE = '''
class RecipesStore:
    def __init__(self, recipes, config, logger): pass
    def is_docx(self): pass
    def _run_recipe_by_name(self, name): pass
    def text_recipe(self, name): pass
    def table_recipe(self, name): pass
    def chart_recipe(self, name): pass
    def _get_existing_plot_dict(self, path, desc, width=180): pass
'''


@pytest.fixture
def Twin(RecipesStore):
    namespace = {"__name__": "tarvek.utils.recipes"}
    exec(TWIN_SOURCE, namespace)
    twin = namespace["RecipesStore"]
    for name, _, _ in SIGNATURES:
        getattr(twin, name).__doc__ = getattr(RecipesStore, name).__doc__
    return twin


@pytest.fixture
def store(make_store):
    return make_store()


@pytest.mark.parametrize("name, on_class, on_store", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_each_method_shows_its_parameters_on_the_class_and_on_a_store(RecipesStore, store, name, on_class, on_store):
    function = getattr(RecipesStore, name)
    signature = inspect.signature(function)
    assert str(signature) == on_class
    assert str(inspect.signature(getattr(store, name))) == on_store
    # Every parameter, self included, may be given by position or by keyword.
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert not any(p.annotation is not inspect.Parameter.empty for p in signature.parameters.values())


def test_the_width_default_is_the_int_180_and_binding_by_signature_fills_it(RecipesStore, store):
    signature = inspect.signature(RecipesStore._get_existing_plot_dict)
    width = signature.parameters["width"].default
    assert width == 180 and type(width) is int
    bound = inspect.signature(store._get_existing_plot_dict).bind("a.png", desc="")
    bound.apply_defaults()
    assert bound.arguments == {"path": "a.png", "desc": "", "width": 180}


def test_the_class_is_called_with_the_parameters_of_init(RecipesStore):
    assert str(inspect.signature(RecipesStore)) == "(recipes, config, logger)"


def test_help_on_the_class_reads_as_for_the_same_class_written_in_python(RecipesStore, Twin):
    doc_texts = {name: getattr(RecipesStore, name).__doc__ for name, _, _ in SIGNATURES}
    out = io.StringIO()
    pydoc.Helper(output=out).help(RecipesStore)
    text = out.getvalue()

    twin_out = io.StringIO()
    pydoc.Helper(output=twin_out).help(Twin)
    assert text == twin_out.getvalue()
    assert pydoc.html.document(RecipesStore) == pydoc.html.document(Twin)

    # The public methods are listed with their parameters, each followed by
    # its doc text; help() hides the two methods whose names begin with an
    # underscore, as it does for any class.
    lines = [re.sub(r"^ \|(  )?", "", line).rstrip() for line in text.splitlines()]
    assert "RecipesStore(recipes, config, logger)" in lines
    for name, on_class, _ in SIGNATURES:
        heading = name + on_class
        if name.startswith("_") and not name.startswith("__"):
            assert heading not in lines
            continue
        start = lines.index(heading)
        doc = doc_texts[name]
        expected = ["    " + line if line else "" for line in inspect.cleandoc(doc).splitlines()] if doc else []
        assert lines[start + 1:start + 1 + len(expected)] == expected
        assert lines[start + 1 + len(expected)] == ""

    # Documenting the class changed no doc text.
    assert RecipesStore.__doc__ is None
    assert {name: getattr(RecipesStore, name).__doc__ for name, _, _ in SIGNATURES} == doc_texts


@pytest.mark.parametrize("name", [s[0] for s in SIGNATURES])
def test_help_on_each_method_shows_its_doc_text_as_for_a_python_method(RecipesStore, Twin, store, name):
    function, twin_function = getattr(RecipesStore, name), getattr(Twin, name)
    assert pydoc.plaintext.document(function) == pydoc.plaintext.document(twin_function)
    twin_store = Twin({}, None, None)
    assert pydoc.render_doc(getattr(store, name), renderer=pydoc.plaintext) == pydoc.render_doc(
        getattr(twin_store, name), renderer=pydoc.plaintext
    )
    text = pydoc.plaintext.document(function)
    doc = function.__doc__
    assert text.startswith(name + str(inspect.signature(function)) + "\n")
    if doc is not None:
        # The doc text stands whole, not split into a signature line and the rest.
        assert doc.split("\n", 1)[0] in text
        assert not doc.startswith(name + "(")
        assert inspect.getdoc(function) == inspect.cleandoc(doc)
