"""`pip wheel` gives a wheel for the interpreter that builds it, and that
wheel, installed into a fresh virtual environment, renders the example
reports. The sdist holds the sources, tests and examples and no caches, and a
fresh virtual environment installs the module from it alone.

The wheel is the scripts' own or built once per run, and the sdist is built
once per run, with pip's build isolation as a host developer would build it;
the dependencies come from the package index (tests/support/fresh_venvs.py).
Deselect with `-k "not wheel and not layouts"` when offline.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from support.fresh_venvs import EXT_SUFFIX, FreshVenv, run
from support.paths import EXAMPLES, ROOT

pytestmark = pytest.mark.tool



@pytest.fixture(scope="module")
def fresh_venv(wheel, base_site, tmp_path_factory):
    """A new virtual environment of this interpreter with nothing in it but
    the wheel, its dependencies and those of the example host."""
    venv = FreshVenv(tmp_path_factory.mktemp("fresh") / "venv", base_site)
    venv.pip("install", wheel)
    return venv


def test_pip_wheel_gives_one_wheel_for_this_interpreter(wheel):
    tag = "cp{}{}".format(*sys.version_info[:2])
    # The ABI tag carries the interpreter's ABI flags: cp315d for a debug build.
    abi = tag + sys.abiflags
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    assert re.fullmatch(r"tarvek_recipes-[0-9][^-]*-{}-{}-{}\.whl".format(tag, abi, platform), wheel.name)

    with zipfile.ZipFile(str(wheel)) as archive:
        names = archive.namelist()
    # No tarvek/ folder: that is the host's alone. The module and its finder,
    # the path file that installs the finder, and the stub package.
    payload = sorted(name for name in names if ".dist-info/" not in name)
    assert payload == sorted(["_tarvek_recipes/__init__.py", "_tarvek_recipes/recipes" + EXT_SUFFIX,
                              "tarvek_recipes.pth", "tarvek-stubs/py.typed", "tarvek-stubs/utils/recipes.pyi"])


def test_interpreter_start_up_adds_one_finder_last_and_imports_nothing(fresh_venv, tmp_path):
    # site reads a venv's .pth lines twice; the finder goes in once.
    code = ("import sys; print([getattr(f, '__name__', '') for f in sys.meta_path].count('TarvekRecipesFinder'),"
            " sys.meta_path[-1].__name__, '_tarvek_recipes' in sys.modules)")
    seen = run(fresh_venv.python, "-c", code, cwd=tmp_path).stdout
    assert seen.split() == ["1", "TarvekRecipesFinder", "False"]


FINDER_PROBE = """
import json, sys
import _tarvek_recipes
finders = {"on sys.meta_path": sys.meta_path[-1].find_spec, "_tarvek_recipes": _tarvek_recipes.find_spec}
names = ["tarvek.utils.recipes", "other.recipes", "recipes", "tarvek.utils.recipes.x", "tarvek.recipes"]
print(json.dumps({where: [getattr(find(name), "origin", None) for name in names] for where, find in finders.items()}))
"""


def test_the_finder_called_directly_answers_only_its_one_name(fresh_venv, tmp_path):
    seen = json.loads(run(fresh_venv.python, "-c", FINDER_PROBE, cwd=tmp_path).stdout)
    module = str(fresh_venv.site / "_tarvek_recipes" / ("recipes" + EXT_SUFFIX))
    assert seen == {where: [module, None, None, None, None] for where in ("on sys.meta_path", "_tarvek_recipes")}


def test_the_wheel_in_a_fresh_venv_renders_the_example_reports(fresh_venv, tmp_path):
    # The same check as scripts/wheels.sh makes of each repaired wheel: the
    # reports, rendered from elsewhere, and the module that rendered them is
    # the one in the fresh environment.
    run(fresh_venv.python, os.path.join(EXAMPLES, "check_installed.py"), cwd=tmp_path)


# --------------------------------------------------------------------------- the sdist

# What a cache, a virtual environment, a build or an output folder is called,
# wherever it sits.
NEVER_IN_SDIST = re.compile(r"(^|/)(__pycache__|\.pytest_cache|\.hypothesis|\.mypy_cache|[^/]*\.egg-info)(/|$)"
                            r"|\.pyc$|^(\.venv[^/]*|build[^/]*|dist|out|\.git|\.ci|\.github)(/|$)")


# Planted in the tree the sdist is built from: what tests, builds, the
# scripts and git leave in a work tree.
LEFT_IN_A_WORK_TREE = [
    ".git", ".venv/3.8/bin/python", ".venv-asan/3.8/pyvenv.cfg", "build/3.8/CMakeCache.txt",
    "build-clang/3.8/build.ninja", "dist/tarvek_recipes-0.1.0-cp38-cp38-linux_x86_64.whl", "out/report.md",
    "tests/__pycache__/conftest.cpython-38-pytest-8.3.5.pyc", "examples/__pycache__/render.cpython-38.pyc",
    ".pytest_cache/v/cache/nodeids", ".hypothesis/examples/0/1", ".mypy_cache/3.8/recipes.meta.json",
    "tarvek_recipes.egg-info/PKG-INFO",
]


def work_tree_files():
    """The work tree's files, tracked and new alike, as git sees them; None
    where there is no git work tree (an unpacked sdist)."""
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "--cached", "--others", "--exclude-standard"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True)
    except OSError:
        return None
    if listed.returncode != 0:
        return None
    return sorted(name for name in listed.stdout.splitlines() if os.path.isfile(os.path.join(ROOT, name)))


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """The sdist, built from a copy of the work tree's files with every kind
    of leftover planted in it, and without the .gitignore, so that
    pyproject.toml alone decides (from the work tree itself where git is
    not); its path, its member names without the top folder, and the files
    it was built from."""
    files = work_tree_files()
    source = ROOT
    if files is not None:
        files.remove(".gitignore")
        source = tmp_path_factory.mktemp("tree")
        for name in files + LEFT_IN_A_WORK_TREE:
            target = source / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if name in files:
                shutil.copy2(os.path.join(ROOT, name), str(target))
            else:
                target.write_text("left behind\n")
    folder = tmp_path_factory.mktemp("sdist")
    run(sys.executable, "-c", "import sys, scikit_build_core.build as b; b.build_sdist(sys.argv[1])", folder,
        cwd=source)
    (path,) = folder.iterdir()
    with tarfile.open(str(path)) as archive:
        names = [member.name.split("/", 1)[1] for member in archive.getmembers() if member.isfile()]
    return path, names, files


def test_the_sdist_holds_sources_tests_and_examples_and_no_caches(sdist):
    _, names, _ = sdist
    assert [name for name in names if NEVER_IN_SDIST.search(name)] == []
    for wanted in ("pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO", "src/module.cpp",
                   "src/recipes.pyi", "tests/conftest.py", "tests/host/tarvek/utils/utils.py",
                   "examples/render.py", "examples/check_installed.py", "requirements/examples.txt"):
        assert wanted in names


def test_the_sdist_holds_every_file_of_the_work_tree_but_the_ci_drivers(sdist):
    _, names, files = sdist
    if files is None:
        pytest.skip("not a git work tree")
    ci_drivers = (".ci/", ".github/")
    assert sorted(names) == sorted([name for name in files if not name.startswith(ci_drivers)] + ["PKG-INFO"])


# The sdist is the same on every interpreter: its install from the index
# proves nothing more between 3.8 and the newest, as the rest of this file does.
@pytest.mark.target_and_newest
def test_a_fresh_venv_installs_the_module_from_the_sdist_alone(sdist, tmp_path):
    path, _, _ = sdist
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--without-pip", venv)
    python = venv / "bin" / "python"
    # This interpreter's pip, pointed at the venv: not every interpreter's
    # ensurepip can give the venv one (Debian's has no wheels to install).
    run(sys.executable, "-m", "pip", "--python", python, "install", "--quiet", path, cwd=tmp_path)
    # The stand-in host from the sdist itself, beside the installed module.
    unpacked = tmp_path / "unpacked"
    with tarfile.open(str(path)) as archive:
        # The "data" filter where the interpreter has it (3.12, and patch releases of older ones).
        archive.extractall(str(unpacked), **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    (top,) = unpacked.iterdir()
    printed = run(python, "-c", "import tarvek.utils.recipes as m\n"
                  "from standin import Config\n"
                  "store = m.RecipesStore({'foo': [lambda a: a * 2, {'a': 21}]}, Config(), None)\n"
                  "print(m.__file__)\n"
                  "print(store.text_recipe('foo'))",
                  cwd=tmp_path, env={"PYTHONPATH": str(top / "tests" / "host")}).stdout
    where, result = printed.splitlines()[-2:]
    assert where.startswith(str(venv) + os.sep)
    assert result == "42"


# --------------------------------------------------------------------------- the hosted CI's wheels


def test_the_hosted_workflow_builds_every_platform_and_interpreter_that_the_config_selects():
    # Its runners together cover every architecture of each platform, and its
    # two cibuildwheel series split the interpreters between them, each
    # taking those it alone builds (scripts/wheels.sh checks that the
    # section itself selects what the classifiers call for).
    yaml = pytest.importorskip("yaml")
    toml = pytest.importorskip("tomllib" if sys.version_info >= (3, 11) else "tomli")
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        config = toml.load(f)["tool"]["cibuildwheel"]
    with open(os.path.join(ROOT, ".github", "workflows", "wheels.yml")) as f:
        job = yaml.safe_load(f)["jobs"]["wheels"]
    runners = {(entry["os"].split("-")[0], entry["archs"]) for entry in job["strategy"]["matrix"]["include"]}
    platform_of_runner = {"ubuntu": "linux", "macos": "macos", "windows": "windows"}
    assert {(platform_of_runner[os_name], arch) for os_name, arch in runners} == {
        (platform, arch) for platform in ("linux", "macos", "windows") for arch in config[platform]["archs"]}
    old_series, current_series = [step["env"] for step in job["steps"] if "cibuildwheel" in step.get("run", "")]
    assert old_series["CIBW_BUILD"] == current_series["CIBW_SKIP"] == "cp38-* cp313t-*"
    assert old_series["CIBW_ENABLE"] == "cpython-freethreading"
