"""The type stub, installed as the partial stub-only package tarvek-stubs:
stubtest holds it against the built module, and mypy --strict checks host
code against it."""
import os
import subprocess
import sys

import pytest

from support.paths import HOST_DIR

pytestmark = pytest.mark.tool


# A stub-only package is read whether the host is marked typed or not: the
# host's mypy configuration needs nothing for it.
HOST_MYPY_INI = "[mypy]\n"

TYPED_HOST = '''
import logging
from typing import Any, Dict, List, Tuple

from tarvek.utils.recipes import RecipesStore


def add(n1: int, n2: int) -> int:
    return n1 + n2


class Config:
    def __init__(self, images_dir: str) -> None:
        self.recipes: Dict[str, List[object]] = {"foo": [add, {"n1": 2, "n2": 5}]}
        self.current_template_types: List[str] = ["md"]
        self.images_dir = images_dir


class AuditedStore(RecipesStore):
    def _run_recipe_by_name(self, name: str) -> Any:
        self.logger.error("running " + name)
        return super()._run_recipe_by_name(name)


def render(config: Config) -> Tuple[object, object, object, bool, Dict[str, Any]]:
    store = AuditedStore(config.recipes, config, logging.getLogger("host"))
    text = store.text_recipe("foo")
    table = store.table_recipe(name="foo")
    chart = RecipesStore.chart_recipe(store, "foo")
    info, exists = store._get_existing_plot_dict(config.images_dir + "/chart.png", desc="", width=None)
    docx: bool = store.is_docx() and exists
    return text, table, chart, docx, info
'''

MISUSES = [
    ("store.text_recipe()",
     'Missing positional argument "name" in call to "text_recipe" of "RecipesStore"  [call-arg]'),
    ('store.chart_recipe("foo", "bar")',
     'Too many arguments for "chart_recipe" of "RecipesStore"  [call-arg]'),
    ('store.table_recipe(nme="foo")',
     'Unexpected keyword argument "nme" for "table_recipe" of "RecipesStore"; did you mean "name"?  [call-arg]'),
    ('store._get_existing_plot_dict("a.png")',
     'Missing positional argument "desc" in call to "_get_existing_plot_dict" of "RecipesStore"  [call-arg]'),
    ("RecipesStore({}, None)",
     'Missing positional argument "logger" in call to "RecipesStore"  [call-arg]'),
    ('RecipesStore({"foo": add}, None, log)',
     'Dict entry 0 has incompatible type "str": "Callable[[int, int], int]"; expected "str": "Sequence[Any]"'
     "  [dict-item]"),
    ("RecipesStore({}, None, object())",
     'Argument 3 to "RecipesStore" has incompatible type "object"; expected "_Logger"  [arg-type]'),
    ("flag: str = store.is_docx()",
     'Incompatible types in assignment (expression has type "bool", variable has type "str")  [assignment]'),
]

MISUSE_PRELUDE = '''\
import logging

from tarvek.utils.recipes import RecipesStore


def add(n1: int, n2: int) -> int:
    return n1 + n2


log = logging.getLogger("host")
store = RecipesStore({"foo": [add, {}]}, None, log)
'''

# Each edit makes the stub disagree with the module in one way.
DRIFTS = [
    ("def text_recipe(self, name: str)", "def text_recipe(self, nam: str)",
     'RecipesStore.text_recipe is inconsistent, stub argument "nam" differs from runtime argument "name"'),
    ("width: object = 180", "width: object = 100",
     'RecipesStore._get_existing_plot_dict is inconsistent, runtime argument "width" has a default value of 180,'
     " which is different from stub argument default 100"),
    ("def is_docx(self)", "def is_docx(self, output: str)",
     'RecipesStore.is_docx is inconsistent, runtime does not have argument "output"'),
    ("config: Any, logger: _Logger) -> None", "config: Any) -> None",
     'RecipesStore.__init__ is inconsistent, stub does not have argument "logger"'),
    ("    def chart_recipe(self, name: str) -> Any: ...\n", "",
     "RecipesStore.chart_recipe is not present in stub"),
]


@pytest.fixture
def site_packages(recipes):
    return os.path.dirname(os.path.dirname(recipes.__file__))


@pytest.fixture
def installed_stub(site_packages):
    return os.path.join(site_packages, "tarvek-stubs", "utils", "recipes.pyi")


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A folder for the checks, with the host's mypy configuration and one
    mypy cache shared by all of them."""
    folder = tmp_path_factory.mktemp("typing")
    (folder / "mypy.ini").write_text(HOST_MYPY_INI)
    return folder


def run(workdir, *args, env=None):
    full_env = dict(os.environ, MPLBACKEND="Agg")
    full_env.pop("MYPYPATH", None)
    full_env.update(env or {})
    # In a sanitized run, LeakSanitizer would fail the check with what mypy
    # itself holds until exit; errors in the module are still caught.
    if "ASAN_OPTIONS" in full_env:
        full_env["ASAN_OPTIONS"] += ":detect_leaks=0"
    proc = subprocess.run(
        [sys.executable, "-m", *args],
        cwd=str(workdir),
        env=full_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
    )
    return proc.returncode, proc.stdout


def stubtest(workdir, *args, env=None):
    # stubtest imports the module, and with it the stand-in host; mypy finds
    # the stand-in's tarvek on MYPYPATH, unless env names other stubs there.
    env = dict({"MYPYPATH": HOST_DIR}, **(env or {}), PYTHONPATH=HOST_DIR)
    return run(workdir, "mypy.stubtest", *args, "tarvek.utils.recipes", env=env)


def mypy_strict(workdir, *files, cache_dir=".mypy_cache", env=None):
    return run(workdir, "mypy", "--strict", "--config-file", "mypy.ini", "--cache-dir", cache_dir, *files, env=env)


def test_the_stub_is_installed_as_a_partial_stub_only_package(installed_stub, site_packages):
    assert os.path.isfile(installed_stub)
    # Partial: type checkers take the rest of tarvek from the host itself.
    with open(os.path.join(site_packages, "tarvek-stubs", "py.typed")) as f:
        assert f.read() == "partial\n"
    # tarvek/ is the host's alone: no folder of ours, no marker of ours.
    assert not os.path.exists(os.path.join(site_packages, "tarvek"))


def test_stubtest_finds_the_stub_true_to_the_built_module(workdir):
    rc, out = stubtest(workdir, "--mypy-config-file", "mypy.ini")
    assert (rc, out.strip().splitlines()[-1]) == (0, "Success: no issues found in 1 module"), out


def test_stubtest_reports_a_stub_that_drifted_from_the_module(workdir, installed_stub, tmp_path):
    # On MYPYPATH, a stub shadows the installed one.
    with open(installed_stub) as f:
        text = f.read()
    for old, new, _ in DRIFTS:
        assert old in text
        text = text.replace(old, new)
    drifted = tmp_path / "tarvek" / "utils"
    drifted.mkdir(parents=True)
    (drifted / "recipes.pyi").write_text(text)
    # A stub tree on MYPYPATH comes before the installed stub package only as
    # a regular package, with __init__.pyi files.
    for folder in (drifted, drifted.parent):
        (folder / "__init__.pyi").write_text("")
    rc, out = stubtest(workdir, "--concise", env={"MYPYPATH": str(tmp_path)})
    assert rc == 1
    assert sorted(out.strip().splitlines()) == sorted("tarvek.utils.recipes." + message for _, _, message in DRIFTS)


@pytest.fixture(params=["untyped host on MYPYPATH", "installed host package marked typed"])
def host_setup(request, tmp_path):
    """Where mypy finds the host package beside the stub: the untyped
    stand-in, or an installed host with py.typed whose own tarvek/utils/
    holds no stub. Gives the environment to run mypy in."""
    if request.param == "untyped host on MYPYPATH":
        return {"MYPYPATH": HOST_DIR}
    site = tmp_path / "site"
    (site / "tarvek" / "utils").mkdir(parents=True)
    for name in ["__init__.py", "py.typed", "utils/__init__.py"]:
        (site / "tarvek" / name).write_text("")
    return {"PYTHONPATH": str(site)}


def test_a_typed_host_checks_clean_under_mypy_strict(workdir, host_setup, tmp_path):
    host = tmp_path / "host_code.py"
    host.write_text(TYPED_HOST)
    rc, out = mypy_strict(workdir, str(host), env=host_setup)
    assert (rc, out.strip()) == (0, "Success: no issues found in 1 source file"), out


def test_mypy_strict_refuses_calls_that_do_not_fit_the_stub(workdir, installed_stub, tmp_path):
    lines = [code for code, _ in MISUSES]
    first = MISUSE_PRELUDE.count("\n") + 1
    host = tmp_path / "misuse.py"
    host.write_text(MISUSE_PRELUDE + "\n".join(lines) + "\n")
    # A cache of its own: mypy points at the stub's definitions only when it
    # has just read the stub.
    rc, out = mypy_strict(workdir, str(host), cache_dir=str(tmp_path / "cache"), env={"MYPYPATH": HOST_DIR})
    assert rc == 1
    errors = [line for line in out.splitlines() if ": error: " in line]
    assert errors == [
        "{}:{}: error: {}".format(host, first + i, message) for i, (_, message) in enumerate(MISUSES)
    ], out
    # The definitions mypy points at are those of the installed stub.
    assert '{}:'.format(installed_stub) in out


# --------------------------------------------------------------------------- Jedi

def test_jedi_finds_nothing_statically_and_reads_a_return_type_into_the_doc_text(tmp_path):
    # What the tools page says of Jedi: reading source alone it does not see
    # the stub package, so it completes nothing of the module; completing in
    # a running interpreter imports it, and takes the doc text's "- MD -> ..."
    # line for a return type.
    import jedi

    from standin import Config
    from tarvek.utils.recipes import RecipesStore

    source = "from tarvek.utils.recipes import RecipesStore\nRecipesStore."
    project = jedi.Project(str(tmp_path), added_sys_path=[HOST_DIR])
    script = jedi.Script(source, path=str(tmp_path / "host.py"), project=project,
                         environment=jedi.create_environment(sys.executable, safe=False))
    assert script.complete(2, len("RecipesStore.")) == []

    store = RecipesStore({}, Config(images_dir="."), None)
    running = jedi.Interpreter("store.text_recipe(", [{"store": store}])
    assert [signature.to_string() for signature in running.get_signatures()] == ["text_recipe(name) -> MD"]
