"""`pip wheel` gives a wheel for the interpreter that builds it, and that
wheel, installed into a fresh virtual environment, renders the example
reports.

The wheel is built once per run, with pip's build isolation as a host
developer would build it, and the dependencies come from the package index
(tests/fresh_venvs.py). Deselect with `-k "not wheel and not layouts"` when
offline.
"""
import os
import re
import sys
import sysconfig
import zipfile

import pytest

from fresh_venvs import EXT_SUFFIX, ROOT, FreshVenv, run

EXAMPLES = os.path.join(ROOT, "examples")


@pytest.fixture(scope="module")
def fresh_venv(wheel, base_site, tmp_path_factory):
    """A new virtual environment of this interpreter with nothing in it but
    the wheel, its dependencies and those of the example host."""
    venv = FreshVenv(tmp_path_factory.mktemp("fresh") / "venv", base_site)
    venv.pip("install", wheel)
    return venv


def test_pip_wheel_gives_one_wheel_for_this_interpreter(wheel):
    tag = "cp{}{}".format(*sys.version_info[:2])
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    assert re.fullmatch(r"tarvek_recipes-[0-9][^-]*-{0}-{0}-{1}\.whl".format(tag, platform), wheel.name)

    with zipfile.ZipFile(str(wheel)) as archive:
        names = archive.namelist()
    # No tarvek/ folder: that is the host's alone. The module and its finder,
    # the path file that installs the finder, and the stub package.
    payload = sorted(name for name in names if ".dist-info/" not in name)
    assert payload == sorted(["_tarvek_recipes/__init__.py", "_tarvek_recipes/recipes" + EXT_SUFFIX,
                              "tarvek_recipes.pth", "tarvek-stubs/py.typed", "tarvek-stubs/utils/recipes.pyi"])


def test_interpreter_start_up_adds_the_finder_last_and_imports_nothing(fresh_venv, tmp_path):
    code = "import sys; print(sys.meta_path[-1].__name__, '_tarvek_recipes' in sys.modules)"
    seen = run(fresh_venv.python, "-c", code, cwd=tmp_path).stdout
    assert seen.split() == ["TarvekRecipesFinder", "False"]


def test_the_wheel_in_a_fresh_venv_renders_the_example_reports(fresh_venv, tmp_path):
    out = tmp_path / "out"
    # Run from elsewhere, so that nothing of the work tree but examples/ is found.
    printed = run(fresh_venv.python, os.path.join(EXAMPLES, "render.py"), out, cwd=tmp_path).stdout
    assert printed.splitlines()[:2] == [str(out / "report.md"), str(out / "report.docx")]

    report = (out / "report.md").read_text(encoding="utf-8")
    assert "The sum of 2 and 5 is 7." in report
    assert "<<Image Not Available>>" not in report
    charts = sorted(out.glob("images/*/*"))
    assert [chart.parent.name for chart in charts] == ["docx", "md"]  # one per report
    for chart in charts:
        assert chart.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert zipfile.is_zipfile(str(out / "report.docx"))

    # The module that rendered them is the wheel's, in the fresh environment.
    where = run(fresh_venv.python, "-c", "import tarvek.utils.recipes as m; print(m.__file__)",
                cwd=tmp_path, env={"PYTHONPATH": os.path.join(EXAMPLES, "host")}).stdout
    assert where.strip() == str(fresh_venv.site / "_tarvek_recipes" / ("recipes" + EXT_SUFFIX))
