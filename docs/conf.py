"""Sphinx configuration of the module's documentation (scripts/docs.sh builds it)."""
import os
import re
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
# api.rst names each member in the order a host author reads them.
autodoc_member_order = "bysource"
html_theme = "furo"
html_title = "tarvek.utils.recipes"
# The pages show code as a reader pastes it: no prompts to strip.
highlight_language = "python3"

# A line of the doc texts that starts a field (":param name: ..."), an item of
# a list ("- DOCX -> ..."), or a block of code (the examples' recipes and
# their configuration).
FIELD = re.compile(r"^:[^:]+:")
ITEM = re.compile(r"^- ")
TEMPLATE_TAG = re.compile(r"(\{\{.*?\}\})")
CODE = re.compile(r"^(def |class |import |from |config\.)")


def _blocks(lines):
    """The text's blocks: runs of lines between blank lines."""
    block = []
    for line in lines:
        if line.strip():
            block.append(line)
        elif block:
            yield block
            block = []
    if block:
        yield block


def doc_text_as_rest(lines):
    """The methods' doc texts (src/doctexts.cpp) as the reStructuredText they
    are written in, their words unchanged: a blank line before a field list
    or a list that follows a paragraph at once, the template tags of a list
    as literals, the recipes and their configuration as Python code, and
    what follows the ``:Example:`` field as that field's body."""
    out = []
    in_example = False
    for block in _blocks(lines):
        indent = "   " if in_example else ""
        if CODE.match(block[0]):
            out += [indent + ".. code-block:: python", ""]
            out += [indent + "   " + line for line in block]
            out.append("")
            continue
        previous = None
        for line in block:
            starts = "field" if FIELD.match(line) else "item" if ITEM.match(line) else None
            if starts and previous not in (None, starts):
                out.append("")
            if starts == "item":
                line = TEMPLATE_TAG.sub(r"``\1``", line)
            out.append(indent + line)
            if line == ":Example:":
                in_example = True
                indent = "   "
                out.append("")
            previous = starts or (previous if line.startswith(" ") else "text")
        out.append("")
    return out


def render_doc_texts(app, what, name, obj, options, lines):
    if name.startswith("tarvek.utils.recipes.RecipesStore.") and lines:
        lines[:] = doc_text_as_rest(lines)


def setup(app):
    app.connect("autodoc-process-docstring", render_doc_texts)
