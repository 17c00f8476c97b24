"""Code run in a fresh interpreter: the one running the tests, with the
stand-in host on its path and drawing with Agg."""
import os
import subprocess
import sys
import textwrap

from support.paths import HOST_DIR


def python_env(path=(), env=None):
    """The environment of a fresh interpreter for the tests: this one's, with
    `path` and the stand-in host on sys.path, drawing with Agg, and `env`."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([*map(str, path), HOST_DIR])
    full_env["MPLBACKEND"] = "Agg"
    full_env.update(env or {})
    return full_env


def run_python(code, *, path=(), env=None, check=True):
    """Runs `code` in a fresh interpreter (the one running the tests) with the
    stand-in host and `path` in front of sys.path; returns the finished process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=python_env(path, env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        errors="replace",  # a fatal error may print the bytes it found
    )
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed ({}):\n{}\n{}".format(proc.returncode, proc.stdout, proc.stderr))
    return proc
