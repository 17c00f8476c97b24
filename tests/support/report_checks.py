"""Checks of what a render leaves: whole PNG files, the image values of the
stand-in host, and the text, table and picture of a Markdown or DOCX report."""
import os
import re
import struct
import zlib

from support.shared import CHART_NAME

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# The stand-in host's template value of a chart (tests/host's image_path_to_template_var).
IMAGE_VALUE = re.compile(r"<image (.*) width=180>\Z")


def png_problem(path):
    """None for a complete PNG file: signature, then chunks whose CRCs check,
    IHDR first and IEND last. Otherwise what is wrong with it."""
    with open(path, "rb") as png:
        data = png.read()
    if not data.startswith(PNG_SIGNATURE):
        return "no PNG signature ({} bytes)".format(len(data))
    at, kinds = len(PNG_SIGNATURE), []
    while at < len(data):
        if at + 8 > len(data):
            return "truncated chunk header at {}".format(at)
        length, kind = struct.unpack(">I4s", data[at : at + 8])
        end = at + 8 + length + 4
        if end > len(data):
            return "truncated {} chunk".format(kind)
        body = data[at + 4 : at + 8 + length]
        (crc,) = struct.unpack(">I", data[end - 4 : end])
        if zlib.crc32(body) & 0xFFFFFFFF != crc:
            return "bad CRC in {} chunk".format(kind)
        kinds.append(kind)
        at = end
    if not kinds or kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        return "chunks {}".format(kinds)
    return None


def check_charts(values, images_dir):
    """Asserts that the image values `values` name charts of their own, each
    a whole PNG file in `images_dir` named as the module names them; returns
    the charts' file names."""
    paths = [IMAGE_VALUE.match(value).group(1) for value in values]
    names = [os.path.basename(path) for path in paths]
    assert all(os.path.dirname(path) == images_dir for path in paths)
    assert len(set(names)) == len(names)
    assert all(CHART_NAME.match(name) for name in names)
    assert [png_problem(path) for path in paths] == [None] * len(paths)
    return names


def markdown_table_rows(text):
    """The table lines of a Markdown text, and the cells of its header and
    body rows (the separator line left out)."""
    rows = [line for line in text.splitlines() if line.startswith("|")]
    cells = [[cell.strip() for cell in row.strip("|").split("|")] for row in rows]
    return rows, [cells[0]] + cells[2:]


def docx_table_cells(document):
    """The cells of the one table of a python-docx document."""
    (table,) = document.tables
    return [[cell.text for cell in row.cells] for row in table.rows]


def docx_picture(document):
    """The one inline picture of a python-docx document, and its image's bytes."""
    (picture,) = document.inline_shapes
    blip = picture._inline.graphic.graphicData.pic.blipFill.blip
    return picture, document.part.related_parts[blip.embed].blob
