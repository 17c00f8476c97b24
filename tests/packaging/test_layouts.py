"""The wheel beside a host package of one's own, in the ways a host developer
installs one, each in a fresh virtual environment and in both orders: the
host's modules, the module and a rendered report all work, and uninstalling
either leaves the other whole.

The host is built by setuptools from its own folder, without build
isolation. Setuptools' default editable mode reaches a flat-layout host only
through an import finder that comes after the path-based one, so a tarvek/
folder of the wheel's in site-packages would hide it: the case the module's
own finder is there for. Every interpreter runs that pair; 3.8 and the
newest run the whole table. Uninstalls are tried with that pair and with the host
installed as a copy: the wheel shares no folder with any host, so the other
layouts would only repeat them.
"""
import json
import os
import re
import sys
import textwrap

import pytest

from support.fresh_venvs import EXT_SUFFIX, FreshVenv, run
from support.shared import CHART_FILE

pytestmark = pytest.mark.tool

ENUMS = """\
import enum


class OutputType(enum.Enum):
    DOC = "docx"
    MD = "md"
"""

UTILS = """\
import os


def format_table(table, config, table_name=None):
    return "{}: {}".format(table_name, " | ".join(map(str, table)))


def image_path_to_template_var(path, config, width):
    return "[{} {}]".format(os.path.basename(path), width)
"""

PYPROJECT = """\
[build-system]
requires = ["setuptools>=64"]
build-backend = "setuptools.build_meta"

[project]
name = "tarvek-host"
version = "1.0"

[tool.setuptools.packages.find]
where = ["{where}"]
include = ["tarvek*"]
"""

RENDER = """
    import json, logging, os, tempfile
    import jinja2
    import matplotlib.pyplot as plt
    import tarvek.utils.utils as utils
    from tarvek.base.enums import OutputType
    import tarvek.utils.recipes as recipes

    class Config:
        # Under the current folder, the test's own: a fresh one for each render.
        images_dir = tempfile.mkdtemp(dir=os.getcwd())
        current_template_types = [OutputType.MD]

    def chart():
        figure, axes = plt.subplots()
        axes.plot([1, 2])
        return figure

    store = recipes.RecipesStore(
        {"sum": [lambda a, b: a + b, {"a": 2, "b": 5}], "rows": [lambda: [1, 2], {}], "line": [chart, {}]},
        Config(), logging.getLogger("host"))
    template = ("{{ recipes.text_recipe('sum') }}; {{ recipes.table_recipe('rows') }}; "
                "{{ recipes.chart_recipe('line') }}")
    spec = recipes.__spec__
    print(json.dumps({"utils": os.path.realpath(utils.__file__), "spec": spec.name,
                      "loader": type(spec.loader).__name__, "origin": spec.origin,
                      "report": jinja2.Template(template).render(recipes=store),
                      "charts": os.listdir(Config.images_dir)}))
"""

PROBE = """
    import json
    out = {}
    for name in ("tarvek.utils.utils", "tarvek.utils.recipes"):
        try:
            __import__(name)
            out[name] = "imported"
        except ImportError as e:
            out[name] = [type(e).__name__, str(e)]
    print(json.dumps(out))
"""


def write_host(folder, layout):
    """A host project of its own: tarvek.base.enums and tarvek.utils.utils,
    as regular packages, in a src/ layout, or without __init__.py files."""
    where = "src" if layout == "src" else "."
    package = folder / where / "tarvek"
    for relative, text in [("base/enums.py", ENUMS), ("utils/utils.py", UTILS)]:
        path = package / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    if layout != "no __init__.py":
        for relative in ["__init__.py", "base/__init__.py", "utils/__init__.py"]:
            (package / relative).write_text("")
    (folder / "pyproject.toml").write_text(PYPROJECT.format(where=where))
    return folder


def mechanism(venv):
    """How the installed host is reached from the fresh venv."""
    if list(venv.site.glob("__editable___tarvek_host_*_finder.py")):
        return "import finder"
    if list(venv.site.glob("__editable__.tarvek_host-*.pth")):
        return "path file"
    return "copy in site-packages"


def python(venv, code, cwd):
    # Run from a folder of its own: the host's source folder must not be the
    # current directory, or it would be found there whatever the install.
    return json.loads(run(venv.python, "-c", textwrap.dedent(code), cwd=cwd).stdout.splitlines()[-1])


def every_file_is_there(paths):
    missing = [str(path) for path in paths if not path.exists()]
    assert missing == []


def renders_with_both(venv, utils, cwd):
    """The host's utils module is the one at `utils`, the module is the
    wheel's, loaded the ordinary way, and a report renders."""
    seen = python(venv, RENDER, cwd)
    assert seen["utils"] == os.path.realpath(str(utils))
    assert (seen["spec"], seen["loader"]) == ("tarvek.utils.recipes", "ExtensionFileLoader")
    assert seen["origin"] == str(venv.site / "_tarvek_recipes" / ("recipes" + EXT_SUFFIX))
    chart = re.fullmatch(r"7; custom_recipe_table_rows: 1 \| 2; \[({}) 180\]".format(CHART_FILE), seen["report"])
    assert chart and seen["charts"] == [chart.group(1)]


CASES = [
    # layout, pip install arguments for the host, how it is then reached,
    # whether every interpreter runs it, whether uninstalls are tried
    ("regular packages", ["-e"], "import finder", True, True),
    ("regular packages", [], "copy in site-packages", False, True),
    ("regular packages", ["--config-settings", "editable_mode=compat", "-e"], "path file", False, False),
    ("regular packages", ["--config-settings", "editable_mode=strict", "-e"], "path file", False, False),
    ("src", ["-e"], "path file", False, False),
    ("no __init__.py", ["-e"], "import finder", False, False),
    ("no __init__.py", [], "copy in site-packages", False, False),
]
# The whole table runs on 3.8 and on the newest 3.x that the scripts test,
# which they name in RECIPES_NEWEST_MINOR; without it (plain pytest), on
# every 3.x from 3.13. The site module reads .pth files otherwise from 3.13
# on, which the newest shows as 3.13 does.
NEWEST = os.environ.get("RECIPES_NEWEST_MINOR")
WHOLE_TABLE = sys.version_info[:2] == (3, 8) or (
    "{}.{}".format(*sys.version_info) == NEWEST if NEWEST else sys.version_info >= (3, 13))


@pytest.mark.parametrize("order", ["host first", "module first"])
@pytest.mark.parametrize(
    "layout, host_args, reached_by, everywhere, uninstalls",
    CASES,
    ids=["{} {}".format(layout, " ".join(args) or "installed") for layout, args, *_ in CASES],
)
def test_host_and_module_installed_side_by_side(wheel, base_site, tmp_path, layout, host_args, reached_by,
                                                everywhere, uninstalls, order):
    if not (everywhere or WHOLE_TABLE):
        pytest.skip("the whole table runs on 3.8 and the newest")
    host = write_host(tmp_path / "host", layout)
    venv = FreshVenv(tmp_path / "venv", base_site)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    def install_host():
        venv.pip("install", *host_args, host)

    def install_module():
        venv.pip("install", wheel)

    for step in ([install_host, install_module] if order == "host first" else [install_module, install_host]):
        step()
    assert mechanism(venv) == reached_by

    editable = "-e" in host_args
    utils = (host if editable else venv.site) / ("src" if layout == "src" else "") / "tarvek/utils/utils.py"
    renders_with_both(venv, utils, elsewhere)

    # What an uninstall leaves depends on neither the order of installs nor
    # the host's layout: the wheel shares no folder with any host.
    if not uninstalls or order != "host first":
        return
    # Uninstalling the module leaves the host whole and working.
    host_files = venv.record("tarvek-host")
    venv.pip("uninstall", "--yes", "tarvek-recipes")
    every_file_is_there(host_files)
    assert python(venv, PROBE, elsewhere) == {
        "tarvek.utils.utils": "imported",
        "tarvek.utils.recipes": ["ModuleNotFoundError", "No module named 'tarvek.utils.recipes'"],
    }

    # Uninstalling the host leaves the module whole: it waits for a host.
    install_module()
    module_files = venv.record("tarvek-recipes")
    venv.pip("uninstall", "--yes", "tarvek-host")
    every_file_is_there(module_files)
    assert python(venv, PROBE, elsewhere) == {
        "tarvek.utils.utils": ["ModuleNotFoundError", "No module named 'tarvek'"],
        "tarvek.utils.recipes": ["ModuleNotFoundError", "No module named 'tarvek'"],
    }
    install_host()
    renders_with_both(venv, utils, elsewhere)
