"""The example host's report rendering: one template file in, one report out.

    python examples/render.py [OUT_DIR]

renders the example report twice, as OUT_DIR/report.md from
templates/report.md and as OUT_DIR/report.docx from a DOCX template that
docx_template.py writes to OUT_DIR/templates/report.docx; the charts go to
OUT_DIR/images/md/ and OUT_DIR/images/docx/, each emptied of the previous
run's charts when its render succeeds. OUT_DIR defaults to out/ at the top
of the repository.
"""
import contextlib
import io
import logging
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# A real host is an installed package; the example's lives beside this file.
# The installed module is found as tarvek.utils.recipes whatever package
# tarvek.utils is.
HOST_DIR = os.path.join(HERE, "host")
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import jinja2  # noqa: E402
from docxtpl import DocxTemplate  # noqa: E402

import docx_template  # noqa: E402
import example_recipes  # noqa: E402
from tarvek.base.enums import OutputType  # noqa: E402
from tarvek.utils.recipes import RecipesStore  # noqa: E402

MD_TEMPLATE = os.path.join(HERE, "templates", "report.md")
DEFAULT_OUT = os.path.join(os.path.dirname(HERE), "out")

# Reports are written with the permissions an ordinary open() would give them.
UMASK = os.umask(0o022)
os.umask(UMASK)


class Config:
    """The host configuration the store and the host helpers read.

    ``current_template_types`` is a stack: ``render`` pushes the output type of
    the template it renders and pops it afterwards, so its last element is
    always the type being rendered. ``report_dir`` and ``docx_template`` are
    set for the duration of a render, for the host helpers.
    """

    def __init__(self, recipes=None, images_dir="."):
        self.recipes = {} if recipes is None else recipes
        self.images_dir = images_dir
        self.current_template_types = []
        self.report_dir = None
        self.docx_template = None


def make_logger(name="tarvek"):
    return logging.getLogger(name)


def output_type_of(template_path):
    return OutputType.DOC if template_path.lower().endswith(".docx") else OutputType.MD


@contextlib.contextmanager
def _rendering(config, output_type, report_dir, docx):
    saved = config.report_dir, config.docx_template
    config.current_template_types.append(output_type)
    config.report_dir, config.docx_template = report_dir, docx
    try:
        yield
    finally:
        config.current_template_types.pop()
        config.report_dir, config.docx_template = saved


def _render_markdown(template_path, context):
    environment = jinja2.Environment(
        loader=jinja2.FileSystemLoader(os.path.dirname(os.path.abspath(template_path))),
        undefined=jinja2.StrictUndefined,
        keep_trailing_newline=True,
    )
    return environment.get_template(os.path.basename(template_path)).render(context).encode("utf-8")


def _render_docx(docx, context):
    # Autoescaping keeps recipe text such as "a < b" from breaking the XML;
    # sub-documents and inline images are markup and go in as they are.
    docx.render(context, jinja_env=jinja2.Environment(autoescape=True, undefined=jinja2.StrictUndefined))
    buffer = io.BytesIO()
    docx.save(buffer)
    return buffer.getvalue()


def _temporary_affixes(path):
    return "." + os.path.basename(path) + ".", ".tmp"


def replace_file(path, data):
    """Writes ``data`` to a temporary file beside ``path`` and moves it over
    ``path`` in one step, so ``path`` holds either the old or the new report."""
    folder = os.path.dirname(os.path.abspath(path))
    prefix, suffix = _temporary_affixes(path)
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
    try:
        with os.fdopen(fd, "wb") as stream:
            stream.write(data)
        os.chmod(temporary, 0o666 & ~UMASK)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def render(template_path, report_path, config, logger, store=None):
    """Renders the template at ``template_path`` (a .docx file for DOCX, any
    other for Markdown) into ``report_path``, with the template variable
    ``recipes`` holding ``store``, or else a new store over ``config.recipes``
    (a store handed in must read this ``config``).

    The whole report is rendered in memory first; a failure is logged and
    raised, and leaves any earlier report at ``report_path`` untouched.
    Returns ``report_path``.
    """
    output_type = output_type_of(template_path)
    report_dir = os.path.dirname(os.path.abspath(report_path))
    try:
        docx = DocxTemplate(template_path) if output_type == OutputType.DOC else None
        with _rendering(config, output_type, report_dir, docx):
            context = {"recipes": RecipesStore(config.recipes, config, logger) if store is None else store}
            if docx is None:
                data = _render_markdown(template_path, context)
            else:
                data = _render_docx(docx, context)
        replace_file(report_path, data)
    except Exception as exc:
        logger.error("Could not render %s into %s: %s: %s", template_path, report_path, type(exc).__name__, exc)
        raise
    return report_path


def _aside_prefix(folder):
    return "." + os.path.basename(folder) + "."


@contextlib.contextmanager
def fresh_images_dir(folder):
    """Gives ``folder`` empty for one render. The charts an earlier render
    left there are moved aside, removed once this render has succeeded and
    put back if it fails, so that a report that a failed render kept keeps
    its charts too. (The store itself never deletes a chart file: which ones
    are still needed is for the host to know.)"""
    parent = os.path.dirname(os.path.abspath(folder))
    os.makedirs(parent, exist_ok=True)
    aside = None
    if os.path.isdir(folder):
        aside = tempfile.mkdtemp(dir=parent, prefix=_aside_prefix(folder))
        os.rename(folder, os.path.join(aside, "charts"))
    os.mkdir(folder)
    try:
        yield folder
    except BaseException:
        shutil.rmtree(folder)
        if aside is not None:
            os.rename(os.path.join(aside, "charts"), folder)
            os.rmdir(aside)
        raise
    if aside is not None:
        shutil.rmtree(aside)


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    out_dir = os.path.abspath(args[0] if args else DEFAULT_OUT)
    images_dir = os.path.join(out_dir, "images")
    os.makedirs(os.path.join(out_dir, "templates"), exist_ok=True)
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    logger = make_logger()

    config = example_recipes.register(Config())
    docx_path = docx_template.build(os.path.join(out_dir, "templates", "report.docx"))
    reports = []
    for template, name in ((MD_TEMPLATE, "report.md"), (docx_path, "report.docx")):
        # Each report's charts in a folder of their own, holding only the
        # charts of its latest render.
        with fresh_images_dir(os.path.join(images_dir, output_type_of(template).value)) as folder:
            config.images_dir = folder
            reports.append(render(template, os.path.join(out_dir, name), config, logger))
    for report in reports:
        print(report)
    print("charts: {}".format(images_dir))
    return reports


if __name__ == "__main__":
    main()
