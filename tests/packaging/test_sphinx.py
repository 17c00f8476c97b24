"""Sphinx's autodoc documents RecipesStore as it would the same class written
in Python: each method as a method, with its signature and its doc text. A
minimal Sphinx project is built with warnings as errors, as a host builds
its API documentation."""
import subprocess
import sys
import zlib

import pytest

from support.fresh_interpreter import python_env

pytestmark = pytest.mark.tool

# The class has no doc text, so its members come with :undoc-members:; the
# underscore methods with :private-members:.
INDEX = """\
API
===

.. automodule:: tarvek.utils.recipes
   :members:
   :undoc-members:
   :private-members:
"""

# The doc texts are laid out as plain text, not as reStructuredText: a host
# that builds with warnings as errors shows them as literal blocks.
CONF = '''
project = "host"
extensions = ["sphinx.ext.autodoc"]


def literal_doc_texts(app, what, name, obj, options, lines):
    if name.startswith("tarvek.utils.recipes.") and lines:
        lines[:] = ["::", ""] + ["   " + line for line in lines]


def setup(app):
    app.connect("autodoc-process-docstring", literal_doc_texts)
'''

# What autodoc writes for each method: its signature, without self, as the
# text builder lays out a py:method.
METHODS = [
    ("_get_existing_plot_dict", "(path, desc, width=180)"),
    ("_run_recipe_by_name", "(name)"),
    ("chart_recipe", "(name)"),
    ("is_docx", "()"),
    ("table_recipe", "(name)"),
    ("text_recipe", "(name)"),
]


def inventory(path):
    """{name: role} of a Sphinx objects.inv (version 2: four header lines,
    then zlib-compressed lines "name domain:role priority uri display")."""
    with open(str(path), "rb") as f:
        for _ in range(4):
            f.readline()
        lines = zlib.decompress(f.read()).decode("utf-8").splitlines()
    return dict(line.split(" ", 2)[:2] for line in lines)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The project built by the html builder (for the inventory) and the
    text builder (for what a reader sees); gives both output folders."""
    root = tmp_path_factory.mktemp("sphinx")
    source = root / "source"
    source.mkdir()
    (source / "conf.py").write_text(CONF)
    (source / "index.rst").write_text(INDEX)
    outputs = {}
    for builder in ("html", "text"):
        outputs[builder] = root / builder
        proc = subprocess.run(
            [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", builder,
             "-d", str(root / "doctrees"), str(source), str(outputs[builder])],
            env=python_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            universal_newlines=True,
        )
        assert proc.returncode == 0, proc.stdout
    return outputs


def test_the_inventory_lists_the_class_and_each_method(built):
    objects = inventory(built["html"] / "objects.inv")
    documented = {name: role for name, role in objects.items() if name.startswith("tarvek.utils.recipes.")}
    expected = {"tarvek.utils.recipes.RecipesStore": "py:class"}
    expected.update(("tarvek.utils.recipes.RecipesStore." + name, "py:method") for name, _ in METHODS)
    assert documented == expected


@pytest.mark.parametrize("name, signature", METHODS, ids=[name for name, _ in METHODS])
def test_each_method_has_its_signature_and_doc_text(built, RecipesStore, name, signature):
    text = (built["text"] / "index.txt").read_text(encoding="utf-8")
    heading = "   " + name + signature + "\n"
    assert heading in text
    # The doc text, line by line, follows its signature (is_docx has none).
    doc = getattr(RecipesStore, name).__doc__
    after = text.split(heading, 1)[1].lstrip("\n").splitlines()
    expected = [] if doc is None else [line.strip() for line in doc.strip().splitlines()]
    assert [line.strip() for line in after[:len(expected)]] == expected
