"""Writes the example's DOCX template with python-docx.

The template holds the same report as templates/report.md, in docxtpl's tags:
the table goes in through the paragraph tag ``{{p ... }}``, which replaces its
whole paragraph with the Word table, and ``{%p ... %}`` lines pick that form
only when the store says DOCX is being rendered.

    python examples/docx_template.py OUT.docx
"""
import io
import sys

from docx import Document
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.shared import Mm

# A4 with 25 mm margins: 160 mm of text width, which is what a chart is
# clamped to.
PAGE_WIDTH, PAGE_HEIGHT, MARGIN = Mm(210), Mm(297), Mm(25)


def build(path):
    """Writes the template to ``path`` (a file name or a binary stream)."""
    document = Document()
    section = document.sections[0]
    section.page_width, section.page_height = PAGE_WIDTH, PAGE_HEIGHT
    section.left_margin = section.right_margin = MARGIN
    section.top_margin = section.bottom_margin = MARGIN

    document.add_heading("Tarvek recipes: an example report", level=1)
    document.add_paragraph("This report was rendered as {{ 'DOCX' if recipes.is_docx() else 'Markdown' }}.")

    document.add_heading("Text recipe", level=2)
    document.add_paragraph("The sum of 2 and 5 is {{ recipes.text_recipe('sum') }}.")

    document.add_heading("Table recipe", level=2)
    document.add_paragraph("The first two people of the table:")
    document.add_paragraph("{%p if recipes.is_docx() %}")
    document.add_paragraph("{{p recipes.table_recipe('people') }}")
    document.add_paragraph("{%p else %}")
    document.add_paragraph("{{ recipes.table_recipe('people') }}")
    document.add_paragraph("{%p endif %}")

    document.add_heading("Chart recipe", level=2)
    chart = document.add_paragraph("{{ recipes.chart_recipe('sine') }}")
    chart.alignment = WD_ALIGN_PARAGRAPH.CENTER
    document.add_paragraph("A sine wave over two seconds, drawn by the chart recipe.")

    document.save(path)
    return path


def build_bytes():
    """The template as the bytes of a .docx file."""
    buffer = io.BytesIO()
    build(buffer)
    return buffer.getvalue()


if __name__ == "__main__":
    build(sys.argv[1])
