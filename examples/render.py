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
_UMASK = os.umask(0o022)
os.umask(_UMASK)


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


def leftover_temporaries(path):
    """The temporary files of ``path`` that a process killed while writing it
    left behind (the paths of hidden files beside it)."""
    folder = os.path.dirname(os.path.abspath(path))
    prefix, suffix = _temporary_affixes(path)
    return [os.path.join(folder, name) for name in os.listdir(folder) if name.startswith(prefix) and name.endswith(suffix)]


def _replace_file(path, data):
    """Writes ``data`` to a temporary file beside ``path`` and moves it over
    ``path`` in one step, so ``path`` holds either the old or the new report."""
    folder = os.path.dirname(os.path.abspath(path))
    prefix, suffix = _temporary_affixes(path)
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
    try:
        with os.fdopen(fd, "wb") as stream:
            stream.write(data)
        os.chmod(temporary, 0o666 & ~_UMASK)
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
        _replace_file(report_path, data)
    except Exception as exc:
        logger.error("Could not render %s into %s: %s: %s", template_path, report_path, type(exc).__name__, exc)
        raise
    return report_path


def _aside_prefix(folder):
    return "." + os.path.basename(folder) + "."


def _asides(folder):
    """The folders that renders into ``folder`` moved its charts aside into
    and have not removed yet, oldest first."""
    parent = os.path.dirname(os.path.abspath(folder))
    if not os.path.isdir(parent):
        return []
    prefix = _aside_prefix(folder)
    asides = [os.path.join(parent, name) for name in os.listdir(parent) if name.startswith(prefix)]
    return sorted(asides, key=lambda path: os.stat(path).st_mtime_ns)


def discard_unfinished(report_path, images_dir):
    """Undoes what a render of ``report_path`` with its charts in
    ``images_dir`` left behind when its process was killed midway: its
    temporary files go, and so do the charts it made; the charts of the
    report that was there before are put back. A render killed after its
    report was renamed into place (the report is newer than the charts it
    moved aside) had finished: only the folder it moved aside goes. Nothing
    may be rendering that report meanwhile."""
    for temporary in leftover_temporaries(report_path):
        os.unlink(temporary)
    asides = _asides(images_dir)
    if not asides:
        # Only a render that has not finished leaves charts without a report.
        if not os.path.exists(report_path) and os.path.isdir(images_dir):
            shutil.rmtree(images_dir)
        return
    finished = (os.path.exists(report_path)
                and os.stat(report_path).st_mtime_ns > os.stat(asides[0]).st_mtime_ns)
    # The oldest holds the charts of the report from before (unless the
    # render was killed before it moved them, when they are still in
    # place); any later one, those of a render killed after it.
    earlier = os.path.join(asides[0], "charts")
    if not finished and os.path.isdir(earlier):
        if os.path.isdir(images_dir):
            shutil.rmtree(images_dir)
        os.rename(earlier, images_dir)
    for aside in asides:
        shutil.rmtree(aside)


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
