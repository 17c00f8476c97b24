"""`pip wheel` gives a wheel for the interpreter that builds it, and that
wheel, installed into a fresh virtual environment, renders the example
reports.

The wheel is built once per run, with pip's build isolation as a host
developer would build it; the fresh environment gets its dependencies from
the package index. Deselect with `-k "not wheel"` when offline.
"""
import os
import re
import subprocess
import sys
import sysconfig
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")


# The wheel is an ordinary build: a sanitized run's preloaded runtime and
# options would only get in the way of pip, the compiler and the fresh venv.
NOT_PASSED_ON = {"PYTHONPATH", "VIRTUAL_ENV", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS",
                 "UBSAN_OPTIONS"}


def run(*command, cwd=None, env=None):
    full_env = {k: v for k, v in os.environ.items() if k not in NOT_PASSED_ON}
    full_env["MPLBACKEND"] = "Agg"
    full_env.update(env or {})
    proc = subprocess.run(
        [str(part) for part in command],
        cwd=str(cwd or ROOT),
        env=full_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
    )
    assert proc.returncode == 0, "{} failed ({}):\n{}".format(command, proc.returncode, proc.stdout)
    return proc.stdout


@pytest.fixture(scope="module")
def wheel_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheelhouse")
    run(sys.executable, "-m", "pip", "wheel", "--no-deps", "--wheel-dir", folder, ROOT)
    return folder


@pytest.fixture(scope="module")
def fresh_venv(wheel_dir, tmp_path_factory):
    """A new virtual environment of this interpreter with nothing in it but
    the wheel, its dependencies and those of the example host."""
    venv = tmp_path_factory.mktemp("fresh") / "venv"
    run(sys.executable, "-m", "venv", venv)
    python = venv / "bin" / "python"
    (wheel,) = wheel_dir.iterdir()
    run(python, "-m", "pip", "install", "--quiet", wheel, "-r", os.path.join(ROOT, "requirements", "examples.txt"))
    return venv


def test_pip_wheel_gives_one_wheel_for_this_interpreter(wheel_dir):
    (wheel,) = wheel_dir.iterdir()
    tag = "cp{}{}".format(*sys.version_info[:2])
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    assert re.fullmatch(r"tarvek_recipes-[0-9][^-]*-{0}-{0}-{1}\.whl".format(tag, platform), wheel.name)

    with zipfile.ZipFile(str(wheel)) as archive:
        names = archive.namelist()
    # Only the module and its stub: tarvek/ and tarvek/utils/ stay the
    # host's, with no __init__.py or py.typed of ours.
    payload = sorted(name for name in names if ".dist-info/" not in name)
    assert payload == sorted(["tarvek/utils/recipes" + sysconfig.get_config_var("EXT_SUFFIX"),
                              "tarvek/utils/recipes.pyi"])


def test_the_wheel_in_a_fresh_venv_renders_the_example_reports(fresh_venv, tmp_path):
    # The same check as scripts/wheels.sh makes of each repaired wheel: the
    # reports, rendered from elsewhere, and the module that rendered them is
    # the one in the fresh environment.
    run(fresh_venv / "bin" / "python", os.path.join(EXAMPLES, "check_installed.py"), cwd=tmp_path)

