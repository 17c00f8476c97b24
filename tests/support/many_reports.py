"""What examples/render_many.py leaves in its output folder: the reports'
names, whether each report is whole, and that nothing else is there."""
import os

from support.example_runs import SUM_TEXT, TABLE
from support.report_checks import docx_picture, docx_table_cells, markdown_table_rows, png_problem
from support.shared import CHART_NAME


def report_names(copies):
    return ["report-{:04d}.{}".format(index, kind) for index in range(1, copies + 1) for kind in ("docx", "md")]


def reports_in(folder):
    return sorted(name for name in os.listdir(str(folder)) if name != "images")


def check_report(path):
    """Asserts that the report at `path` is complete: its text, its table and
    its one chart, a whole PNG in the report's own images folder. Returns the
    chart's file name."""
    folder, name = os.path.split(str(path))
    stem, kind = name.rsplit(".", 1)
    images = os.path.join(folder, "images", "{}-{}".format(stem, kind))
    (chart,) = os.listdir(images)
    assert CHART_NAME.match(chart)
    assert png_problem(os.path.join(images, chart)) is None
    if kind == "md":
        with open(str(path), encoding="utf-8") as report:
            text = report.read()
        assert SUM_TEXT in text
        assert markdown_table_rows(text)[1] == TABLE
        assert "![chart](images/{}-md/{})".format(stem, chart) in text
    else:
        import docx  # here: its lxml would turn a free-threaded build's GIL on at collection

        document = docx.Document(str(path))
        assert SUM_TEXT in [p.text for p in document.paragraphs]
        assert docx_table_cells(document) == TABLE
        with open(os.path.join(images, chart), "rb") as png:
            assert docx_picture(document)[1] == png.read()
    return chart


def assert_only_files_of(folder, reports):
    """Asserts that `folder` holds `reports` and their charts' folders and
    nothing else of a report's: no temporary file, no charts of a report
    that is not there, no folder moved aside."""
    reports = sorted(reports)
    assert reports_in(folder) == reports
    charts = ["{}-{}".format(*name.rsplit(".", 1)) for name in reports]
    images = os.path.join(str(folder), "images")
    assert sorted(os.listdir(images) if os.path.isdir(images) else []) == sorted(charts)
