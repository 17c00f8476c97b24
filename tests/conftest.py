"""Shared fixtures: the stand-in host on sys.path, recording host objects, a
way to load the module afresh in a subprocess, and the wheel and base
environment for fresh virtual environments.

The support modules are the package `support` beside this file: pytest puts
this folder, the root conftest's, on sys.path (its default import mode,
prepend), so that every test file, whichever folder it is in, imports them by
package name."""
import os
import pathlib
import sys

import pytest

from support import fresh_venvs, wait_limits
from support.fresh_interpreter import run_python
from support.paths import HOST_DIR
from support.shared import RecordingLogger

os.environ.setdefault("MPLBACKEND", "Agg")
for name, value in wait_limits.DASK_ENVIRONMENT.items():
    os.environ.setdefault(name, value)

# The stand-in host, for every test file whichever folder it is in.
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)

import tarvek.utils.recipes as recipes_module  # noqa: E402
from standin import Config  # noqa: E402
from support.call_scenarios import Env  # noqa: E402
from tarvek.base.enums import OutputType  # noqa: E402


# The markers of pyproject.toml that say which legs of CI may leave a file
# out; every test file carries at least one.
FILE_MARKERS = {"everywhere", "tool", "dask", "sweeps", "refcounts", "sizes", "target_and_newest"}


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    # Before -m deselects anything: a run of any selection refuses a file that
    # does not say which legs may leave it out, rather than let CI's
    # selections put it in legs that no one chose for it.
    unmarked = sorted({item.nodeid.split("::")[0] for item in items
                       if not FILE_MARKERS & {mark.name for mark in item.iter_markers()}})
    if unmarked:
        raise pytest.UsageError(
            "these test files carry none of the markers of pyproject.toml's [tool.pytest.ini_options] "
            "({}); put one at the top, e.g. pytestmark = pytest.mark.everywhere:\n  {}".format(
                ", ".join(sorted(FILE_MARKERS)), "\n  ".join(unmarked)))


@pytest.fixture
def recipes():
    """The module itself; rebind its globals with monkeypatch so they come back."""
    return recipes_module


@pytest.fixture
def RecipesStore():
    return recipes_module.RecipesStore


@pytest.fixture(autouse=True)
def class_as_loaded():
    yield
    # Pickling or copying a store (protocol 2 and later) makes copyreg cache
    # the class's slot names in the class, as for any class; the next test
    # sees the class as loading made it.
    cls = recipes_module.RecipesStore
    if "__slotnames__" in vars(cls):
        del cls.__slotnames__


@pytest.fixture
def env(recipes, monkeypatch, tmp_path):
    """The call scenarios' Env over the module, its chart files in tmp_path;
    the globals it rebinds come back after the test."""
    return Env(recipes, str(tmp_path), monkeypatch)


@pytest.fixture
def logger():
    return RecordingLogger()


@pytest.fixture
def config(tmp_path):
    return Config(recipes={}, current_template_types=[OutputType.MD], images_dir=str(tmp_path))


@pytest.fixture
def images(config, tmp_path):
    """The config's images directory, already holding charts of earlier
    reports and a file of another kind."""
    folder = tmp_path / "images"
    folder.mkdir()
    for name in ("chart_recipe_old.png", "other.txt"):
        (folder / name).write_bytes(b"kept")
    config.images_dir = str(folder)
    return folder


@pytest.fixture
def make_store(config, logger):
    """make_store({"foo": [f, {...}]}) -> a store over that mapping."""

    def make(mapping=None, cfg=None, log=None):
        return recipes_module.RecipesStore(
            {} if mapping is None else mapping, config if cfg is None else cfg, logger if log is None else log
        )

    return make


@pytest.fixture
def python():
    return run_python


class Host:
    """Host objects that log into one list, `events`, in the order things happen:
    ("getattr", label, name) for an attribute read, ("call", label, args, kwargs)
    for a call."""

    def __init__(self):
        self.events = []

    def fn(self, label, result=None, effect=None):
        """A callable that logs its call, then returns `effect(*args, **kwargs)`
        when `effect` is given (which may raise), else `result`."""

        def call(*args, **kwargs):
            self.events.append(("call", label, args, kwargs))
            return effect(*args, **kwargs) if effect else result

        return call

    def obj(self, label, **attrs):
        """An object with the attributes `attrs`; every read of one is logged."""
        events = self.events

        class Recorded:
            def __getattr__(self, name):
                events.append(("getattr", label, name))
                try:
                    return attrs[name]
                except KeyError:
                    raise AttributeError(name) from None

            def __repr__(self):
                return "<{}>".format(label)

        return Recorded()

    def store(self, base, recipes=None, config=None, logger=None, hooks=None, **attrs):
        """A store of a subclass of `base` that logs ("getattr", "store", name)
        for every attribute read; `hooks[name]()` runs at each read of `name`.
        `attrs` become instance attributes."""
        events, hooks = self.events, hooks or {}

        class RecordingStore(base):
            def __getattribute__(self, name):
                events.append(("getattr", "store", name))
                if name in hooks:
                    hooks[name]()
                return super().__getattribute__(name)

        store = RecordingStore(recipes, config, logger)
        for name, value in attrs.items():
            object.__setattr__(store, name, value)
        del self.events[:]
        return store


@pytest.fixture
def host():
    return Host()


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    """The wheel of this repository for the running interpreter: the one the
    scripts built and installed into the running venv (RECIPES_WHEEL), else
    built once here."""
    given = os.environ.get("RECIPES_WHEEL")
    if given:
        return pathlib.Path(given)
    return fresh_venvs.build_wheel(tmp_path_factory.mktemp("wheelhouse"))


@pytest.fixture(scope="session")
def base_site(tmp_path_factory):
    """The site-packages of a venv with the dependencies and nothing of ours,
    which fresh venvs see through a path file: the one the scripts keep
    (RECIPES_BASE_VENV), else one for this session."""
    given = os.environ.get("RECIPES_BASE_VENV")
    folder = pathlib.Path(given) if given else tmp_path_factory.mktemp("base") / "venv"
    return fresh_venvs.make_base(folder)
