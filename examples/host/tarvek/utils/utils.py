"""The example host's helpers that the recipe store calls.

Both shape their output for the document being rendered, which is the last
element of ``config.current_template_types``:

- Markdown: a pipe table (pandas' ``to_markdown``, which uses tabulate) and a
  Markdown image whose path is relative to ``config.report_dir``.
- DOCX: a Word table in a docxtpl sub-document, placed by a ``{{p ... }}`` tag,
  and a docxtpl inline image; both need ``config.docx_template``, the
  ``DocxTemplate`` being rendered.

Image width: in DOCX the width is millimetres, clamped to the text width of
the template's page (page width less both margins); the height follows from
the PNG's own aspect. Markdown's image syntax has no size, so there the width
is not used: the PNG is linked at its own pixel size and Markdown viewers
scale it down to the text column, keeping its aspect.
"""
import os
from urllib.parse import quote

import pandas as pd
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.shared import Emu, Mm
from docxtpl import InlineImage

from tarvek.base.enums import OutputType


def _rendering_docx(config):
    return config.current_template_types[-1] == OutputType.DOC


def _text_width(docx_template):
    section = docx_template.get_docx().sections[0]
    return section.page_width - section.left_margin - section.right_margin


def format_table(table, config, table_name=None):
    """The table (a DataFrame, or anything ``pandas.DataFrame`` takes) as a
    Markdown pipe table, or as a Word table for a ``{{p ... }}`` tag."""
    frame = table if isinstance(table, pd.DataFrame) else pd.DataFrame(table)
    if _rendering_docx(config):
        return _word_table(frame, config.docx_template)
    return frame.to_markdown(index=False)


def _word_table(frame, docx_template):
    subdoc = docx_template.new_subdoc()
    table = subdoc.add_table(rows=len(frame.index) + 1, cols=len(frame.columns))
    table.style = "Table Grid"
    # The sub-document starts from python-docx's default page, which is not the
    # template's: size the columns to the template's text width instead.
    column_width = Emu(_text_width(docx_template) // max(len(frame.columns), 1))
    for j, column in enumerate(frame.columns):
        numeric = pd.api.types.is_numeric_dtype(frame[column])
        cells = [table.cell(i, j) for i in range(len(frame.index) + 1)]
        values = [column] + list(frame[column])
        for i, (cell, value) in enumerate(zip(cells, values)):
            cell.width = column_width
            paragraph = cell.paragraphs[0]
            run = paragraph.add_run(str(value))
            run.bold = i == 0
            if numeric:
                paragraph.alignment = WD_ALIGN_PARAGRAPH.RIGHT
    return subdoc


def image_path_to_template_var(path, config, width):
    """The image file at ``path`` as the template places it: an inline picture
    ``width`` millimetres wide (at most the text width) in DOCX, a Markdown
    image relative to the report's folder in Markdown."""
    if _rendering_docx(config):
        docx_template = config.docx_template
        return InlineImage(docx_template, path, width=Emu(min(Mm(width), _text_width(docx_template))))
    relative = os.path.relpath(path, config.report_dir).replace(os.sep, "/")
    return "![chart]({})".format(quote(relative))
