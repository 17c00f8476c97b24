"""The example host end to end: both reports rendered with the real libraries
and read back, and bad input that must stop a render without losing a report.

The renders run in a fresh interpreter with examples/host on the path: this
process already bound the module's host globals to the stand-in under
tests/host when it imported the module.
"""
import json
import os
import pty
import re
import subprocess
import sys
import textwrap

import pytest

from support.emulation import pseudo_terminals_are_terminals
from support.example_runs import SUM_TEXT, TABLE, example_env, run_example
from support.paths import EXAMPLES
from support.report_checks import PNG_SIGNATURE, docx_picture, docx_table_cells, markdown_table_rows
from support.shared import CHART_NAME
from support.wait_limits import EXAMPLE_HANG_LIMIT

pytestmark = pytest.mark.everywhere


def docx():
    """python-docx, imported when a test reads a report: its lxml turns the
    GIL on in a free-threaded interpreter, which the tests collected beside
    this file must not run under."""
    import docx
    import docx.shared

    return docx


@pytest.fixture(scope="module")
def out(tmp_path_factory):
    """The output folder after the example's main() ran twice."""
    out = tmp_path_factory.mktemp("out")
    run_example(
        """
        import render
        render.main([{out!r}])
        render.main([{out!r}])
        """.format(out=str(out)),
        out,
    )
    return out


def chart_files(out, kind):
    return sorted(os.listdir(str(out / "images" / kind)))


def png_size(data):
    assert data.startswith(PNG_SIGNATURE)
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_markdown_report(out):
    text = (out / "report.md").read_text(encoding="utf-8")
    assert "This report was rendered as Markdown." in text
    assert SUM_TEXT in text
    assert "{{" not in text and "{%" not in text

    rows, cells = markdown_table_rows(text)
    assert cells == TABLE
    assert re.fullmatch(r"\|:?-+:?\|:?-+:?\|", rows[1])
    assert "Carol" not in text

    links = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
    assert len(links) == 1 and links[0].startswith("images/md/")
    target = out / links[0]
    assert CHART_NAME.match(target.name) and target.read_bytes().startswith(PNG_SIGNATURE)


def body_index(document, element):
    return list(document.element.body.iterchildren()).index(element)


def test_docx_report(out):
    document = docx().Document(str(out / "report.docx"))
    texts = [p.text for p in document.paragraphs]
    assert "This report was rendered as DOCX." in texts
    assert SUM_TEXT in texts
    assert not [t for t in texts if "{{" in t or "{%" in t or "|" in t]

    assert docx_table_cells(document) == TABLE
    (table,) = document.tables

    picture, image = docx_picture(document)
    (chart,) = chart_files(out, "docx")
    assert image == (out / "images" / "docx" / chart).read_bytes()
    # 180 mm asked for, clamped to the text width of the A4 page (160 mm, as
    # near as Word's twentieths of a point get); the height keeps the PNG's
    # aspect.
    section = document.sections[0]
    assert picture.width == section.page_width - section.left_margin - section.right_margin
    mm = docx().shared.Mm
    assert abs(picture.width - mm(160)) < mm(0.1)
    width_px, height_px = png_size(image)
    assert abs(picture.height - picture.width * height_px // width_px) <= 1

    # Text, table and chart stand where the template puts them.
    sum_paragraph = next(p for p in document.paragraphs if p.text.startswith("The sum"))
    chart_paragraph = next(p for p in document.paragraphs if p._p.xpath(".//w:drawing"))
    order = [body_index(document, e) for e in (sum_paragraph._p, table._tbl, chart_paragraph._p)]
    assert order == sorted(order)


def test_two_runs_leave_the_charts_of_the_latest_one(out):
    # Each report's own images folder, emptied for each render: one chart
    # each after two runs.
    assert sorted(os.listdir(str(out / "images"))) == ["docx", "md"]
    for kind in ("md", "docx"):
        (name,) = chart_files(out, kind)
        assert CHART_NAME.match(name)
    # Nothing but the reports, their charts and the generated template.
    assert sorted(os.listdir(str(out))) == ["images", "report.docx", "report.md", "templates"]


def test_a_failed_render_keeps_the_charts_of_the_report_it_keeps(tmp_path):
    # The second run's chart recipe fails: the Markdown report of the first
    # run stays, and so does the chart it links to.
    seen = json.loads(run_example(
        """
        import json, os, render, example_recipes
        render.main([{out!r}])
        before = sorted(os.listdir(os.path.join({out!r}, "images", "md")))
        register = example_recipes.register

        def broken(config):
            register(config).recipes["sine"][1] = dict(start=0.0, stop=1.0, interval=0.0)
            return config

        example_recipes.register = broken
        try:
            render.main([{out!r}])
            error = None
        except ZeroDivisionError as e:
            error = str(e)
        print(json.dumps(dict(error=error, before=before,
                              after=sorted(os.listdir(os.path.join({out!r}, "images", "md"))),
                              images=sorted(os.listdir(os.path.join({out!r}, "images"))))))
        """.format(out=str(tmp_path / "out")),
        tmp_path,
    ).splitlines()[-1])
    assert seen["error"] is not None
    assert seen["after"] == seen["before"] and len(seen["before"]) == 1
    assert seen["images"] == ["docx", "md"]  # nothing left aside
    text = (tmp_path / "out" / "report.md").read_text(encoding="utf-8")
    assert "images/md/" + seen["before"][0] in text


BAD_INPUT = """
    import json, logging, os
    import docx
    import render, example_recipes

    class Records(logging.Handler):
        def __init__(self):
            super().__init__()
            self.lines = []

        def emit(self, record):
            self.lines.append([record.levelname, record.getMessage()])

    def bad_template(folder, kind, name):
        # The good recipes run first, so the failure comes midway through.
        lines = ["{{ recipes.text_recipe('sum') }}", "{{ recipes.chart_recipe('sine') }}",
                 "{{ recipes.text_recipe('%s') }}" % name]
        if kind == "md":
            path = os.path.join(folder, "bad.md")
            with open(path, "w") as f:
                f.write("\\n".join(lines))
            return path
        path = os.path.join(folder, "bad.docx")
        document = docx.Document()
        for line in lines:
            document.add_paragraph(line)
        document.save(path)
        return path

    results = {}
    for kind in ("md", "docx"):
        for case, name in (("unregistered", "missing"), ("none", "broken")):
            folder = os.path.abspath(kind + "-" + case)
            os.makedirs(os.path.join(folder, "images"))
            handler = Records()
            logger = logging.getLogger("host-" + kind + "-" + case)
            logger.addHandler(handler)
            config = example_recipes.register(render.Config(images_dir=os.path.join(folder, "images")))
            config.recipes["broken"] = [None, {}]

            good = os.path.join(folder, "good." + kind)
            if kind == "md":
                render.render(render.MD_TEMPLATE, good, config, logger)
            else:
                render.render(render.docx_template.build(os.path.join(folder, "good.docx")), good, config, logger)
            report = os.path.join(folder, "report." + kind)
            os.replace(good, report)
            before = open(report, "rb").read()
            listing = sorted(os.listdir(folder))
            template = bad_template(folder, kind, name)
            try:
                render.render(template, report, config, logger)
                raised = None
            except Exception as exc:
                raised = [type(exc).__name__, list(exc.args)]
            results[kind + "-" + case] = dict(
                raised=raised,
                log=handler.lines,
                template=template,
                report=report,
                kept=open(report, "rb").read() == before,
                new_files=sorted(set(os.listdir(folder)) - set(listing) - {os.path.basename(template)}),
                types_after=len(config.current_template_types),
            )
    print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def bad_input(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad")
    return json.loads(run_example(BAD_INPUT, folder))


MISSING = "Couldn't find Tarvek recipe 'broken'"


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize(
    "case, raised, log",
    [
        # The mapping's own KeyError; only the host logs.
        ("unregistered", ["KeyError", ["missing"]], ["KeyError: 'missing'"]),
        # No callable: the module logs its line and raises; then the host logs.
        ("none", ["LookupError", [MISSING]], [None, "LookupError: " + MISSING]),
    ],
)
def test_bad_input_stops_the_render_and_keeps_the_report(bad_input, kind, case, raised, log):
    result = bad_input[kind + "-" + case]
    assert result["raised"] == raised
    host_line = "Could not render {} into {}: ".format(result["template"], result["report"])
    expected = [MISSING if line is None else host_line + line for line in log]
    assert result["log"] == [["ERROR", line] for line in expected]
    assert result["kept"]
    # No temporary or half-written file is left beside the report.
    assert result["new_files"] == []
    assert result["types_after"] == 0


# --------------------------------------------------------------------------- render_many.py's arguments

BAD_ARGUMENTS = [
    (["--workers", "0"], "argument --workers: expected 1 or more, got 0"),
    (["--workers", "-1"], "argument --workers: expected 1 or more, got -1"),
    (["--pool", "0"], "argument --pool: expected 1 or more, got 0"),
    (["--pool", "-2"], "argument --pool: expected 1 or more, got -2"),
    (["--copies", "0"], "argument --copies: expected 1 or more, got 0"),
    (["--copies", "-3"], "argument --copies: expected 1 or more, got -3"),
    (["--copies", "many"], "argument --copies: expected a whole number, got 'many'"),
    (["--scheduler", "http://127.0.0.1:8787"],
     "argument --scheduler: 'http://127.0.0.1:8787' is not a Dask scheduler address (tcp://HOST:PORT, or tls://, "
     "ws://, wss://; the dashboard's http:// address is not the scheduler's)"),
    (["--scheduler", "tcp://127.0.0.1:8786", "--connect-timeout", "-1"],
     "argument --connect-timeout: expected a number of seconds above 0, got '-1'"),
    (["--scheduler", "tcp://127.0.0.1:8786", "--connect-timeout", "nan"],
     "argument --connect-timeout: expected a number of seconds above 0, got 'nan'"),
    (["--no-worker-limit", "0"], "argument --no-worker-limit: expected a number of seconds above 0, got '0'"),
    (["{file}/out"], "argument out_dir: {file}/out: {file} is not a folder"),
]

BAD_RUNS = """
    import contextlib, io, json, sys
    import render_many

    results = []
    for args in json.loads(sys.argv[1]):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            try:
                render_many.main(args if args[0].startswith("/") else [{out!r}] + args)
                status = None
            except SystemExit as exit:
                status = exit.code
        results.append(dict(status=status, stderr=stderr.getvalue(), dask="distributed" in sys.modules))
    print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def bad_runs(tmp_path_factory):
    """Each row of BAD_ARGUMENTS given to render_many.py's main(), all in one
    fresh interpreter: {index: exit status, what it wrote, whether Dask was
    imported}, and the folders it was pointed at."""
    folder = tmp_path_factory.mktemp("bad-args")
    file = folder / "a-file"
    file.write_text("")
    rows = [[arg.format(file=file) for arg in args] for args, _ in BAD_ARGUMENTS]
    code = textwrap.dedent(BAD_RUNS.format(out=str(folder / "out")))
    proc = subprocess.run([sys.executable, "-c", code, json.dumps(rows)], cwd=str(folder), env=example_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=EXAMPLE_HANG_LIMIT)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout), folder, file


@pytest.mark.parametrize("index", range(len(BAD_ARGUMENTS)),
                         ids=[" ".join(args) for args, _ in BAD_ARGUMENTS])
def test_a_bad_argument_is_one_line_and_the_usage_status_before_anything_starts(bad_runs, index):
    results, folder, file = bad_runs
    result = results[index]
    lines = result["stderr"].splitlines()
    # argparse's usage, then the one line; exit status 2.
    assert (result["status"], lines[0].split()[:2]) == (2, ["usage:", "render_many.py"])
    assert lines[-1] == "render_many.py: error: " + BAD_ARGUMENTS[index][1].format(file=file)
    assert not result["dask"]
    assert sorted(os.listdir(str(folder))) == ["a-file"]


def test_an_output_folder_on_a_read_only_file_system(tmp_path):
    # A real read-only mount, in a mount namespace of the run's own; where
    # this process may not make one (not root), there is nothing to test with.
    mount = tmp_path / "read-only"
    mount.mkdir()
    script = 'mount -t tmpfs -o ro tmpfs "$1" && shift && exec "$@"'
    command = ["unshare", "--mount", "sh", "-c", script, "sh", str(mount),
               sys.executable, os.path.join(EXAMPLES, "render_many.py"), str(mount / "out"), "--pool", "1"]
    try:
        proc = subprocess.run(command, env=example_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=EXAMPLE_HANG_LIMIT)
    except FileNotFoundError:
        pytest.skip("no unshare")
    if "render_many.py" not in proc.stderr:
        pytest.skip("cannot mount here: " + proc.stderr.strip())
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1] == (
        "render_many.py: error: argument out_dir: {0}/out: cannot write in {0} (Read-only file system)".format(mount))


@pytest.mark.skipif(not pseudo_terminals_are_terminals(), reason="a pseudo-terminal is no terminal here (isatty)")
# The Dask case goes where the Dask tests go: LeakSanitizer finds Dask's own
# stack losing objects.
@pytest.mark.parametrize("engine", [pytest.param(["--pool", "1"], id="pool"),
                                    pytest.param(["--workers", "1"], id="dask", marks=pytest.mark.dask)])
def test_progress_on_a_terminal_is_a_bar_updated_in_place(tmp_path, engine):
    primary, secondary = pty.openpty()
    try:
        proc = subprocess.run(
            [sys.executable, os.path.join(EXAMPLES, "render_many.py"), str(tmp_path / "out"), "--copies", "1",
             *engine],
            env=example_env(), stdout=subprocess.PIPE, stderr=secondary, universal_newlines=True,
            timeout=EXAMPLE_HANG_LIMIT)
        os.close(secondary)
        secondary = None
        seen = b""
        while True:
            try:
                chunk = os.read(primary, 65536)
            except OSError:  # the terminal's other end is closed: all is read
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(primary)
        if secondary is not None:
            os.close(secondary)
    assert proc.returncode == 0
    # tqdm redraws its line with carriage returns; its last state is whole.
    states = seen.decode("utf-8", "replace").split("\r")
    # Its rate reads "s/report" once a report takes longer than a second.
    rate = r"(?:report/s|s/report)"
    bars = [state.strip() for state in states if re.search(rate, state)]
    assert re.fullmatch(r"100%\|.*\| 2/2 \[.*" + rate + r", failed=0\]", bars[-1]), seen
    if "--workers" in engine:
        # The dashboard's address on a line of its own, before the bar.
        text = seen.decode("utf-8", "replace")
        dashboard = re.search(r"(?:\A|\n)render_many\.py: Dask dashboard: http://\S+\r?\n", text)
        assert dashboard and dashboard.end() <= text.index("%|"), seen


# --------------------------------------------------------------------------- render_many.py's failed tasks

LOST_ANSWERS = """
    import concurrent.futures, json, os
    import render_many

    class AnswerLost(concurrent.futures.Executor):
        # Its worker renders the report, or dies first; either way the task
        # fails, as a Dask task does when its worker dies before the
        # scheduler heard that it finished.
        def __init__(self, renders):
            self.renders = renders

        def submit(self, function, *args):
            if self.renders:
                function(*args)
            future = concurrent.futures.Future()
            future.set_exception(RuntimeError("worker died"))
            return future

    results = dict()
    for case, renders in (("rendered", True), ("died first", False)):
        outcome = render_many.render_copies(AnswerLost(renders), os.path.join({out!r}, case), 1)
        results[case] = dict(written=outcome.written, failed=[os.path.basename(path) for path in outcome.failed])
    print(json.dumps(results))
"""


def test_a_failed_task_leaves_no_file_even_when_its_worker_rendered_the_report(tmp_path):
    # Only the client writes into the output folder, and only what a task
    # handed back.
    results = json.loads(run_example(LOST_ANSWERS.format(out=str(tmp_path)), tmp_path))
    both = ["report-0001.docx", "report-0001.md"]
    assert results == {case: dict(written=[], failed=both) for case in ("rendered", "died first")}
    for case in results:
        assert os.listdir(str(tmp_path / case)) == []
