"""Shared fixtures: the stand-in host on sys.path, recording host objects,
and a way to load the module afresh in a subprocess."""
import os
import subprocess
import sys
import textwrap

import pytest

os.environ.setdefault("MPLBACKEND", "Agg")

HOST_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host")
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)

import tarvek.utils.recipes as recipes_module  # noqa: E402
from standin import Config  # noqa: E402
from tarvek.base.enums import OutputType  # noqa: E402


@pytest.fixture
def recipes():
    """The module itself; rebind its globals with monkeypatch so they come back."""
    return recipes_module


@pytest.fixture
def RecipesStore():
    return recipes_module.RecipesStore


class RecordingLogger:
    """A logger that keeps what was passed to error()."""

    def __init__(self):
        self.errors = []

    def error(self, *args, **kwargs):
        self.errors.append((args, kwargs))


@pytest.fixture
def logger():
    return RecordingLogger()


@pytest.fixture
def config(tmp_path):
    return Config(recipes={}, current_template_types=[OutputType.MD], images_dir=str(tmp_path))


@pytest.fixture
def make_store(config, logger):
    """make_store({"foo": [f, {...}]}) -> a store over that mapping."""

    def make(mapping=None, cfg=None, log=None):
        return recipes_module.RecipesStore(
            {} if mapping is None else mapping, config if cfg is None else cfg, logger if log is None else log
        )

    return make


def run_python(code, *, path=(), env=None, check=True):
    """Runs `code` in a fresh interpreter (the one running the tests) with the
    stand-in host and `path` in front of sys.path; returns the finished process."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([*map(str, path), HOST_DIR])
    full_env["MPLBACKEND"] = "Agg"
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed ({}):\n{}\n{}".format(proc.returncode, proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def python():
    return run_python
