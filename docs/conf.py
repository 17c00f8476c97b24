"""Sphinx configuration of the module's documentation (scripts/docs.sh builds it)."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# autodoc imports the installed module, which loads its host's names: the
# suite's stand-in host gives them.
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
os.environ.setdefault("MPLBACKEND", "Agg")

project = "tarvek.utils.recipes"
author = "the tarvek.utils.recipes developers"
extensions = ["sphinx.ext.autodoc"]
# Every reference within the site must resolve; scripts/docs.sh also makes
# warnings errors.
nitpicky = True
autodoc_member_order = "bysource"
html_theme = "alabaster"


def doc_text_as_written(app, what, name, obj, options, lines):
    """The methods' doc texts are plain text, laid out as in a class body (the
    module's own, src/doctexts.cpp): shown as they are, in a literal block."""
    if name.startswith("tarvek.utils.recipes.RecipesStore.") and lines:
        lines[:] = ["::", ""] + ["    " + line for line in lines] + [""]


def setup(app):
    app.connect("autodoc-process-docstring", doc_text_as_written)
