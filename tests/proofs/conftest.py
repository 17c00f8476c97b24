"""The call scenarios' environment, for the proofs that run them in-process."""
import pytest

from call_scenarios import Env


@pytest.fixture
def env(recipes, monkeypatch, tmp_path):
    """The scenarios' Env over the module, its chart files in tmp_path; the
    globals it rebinds come back after the test."""
    return Env(recipes, str(tmp_path), monkeypatch)
