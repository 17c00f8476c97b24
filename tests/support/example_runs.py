"""Runs of the example host (examples/) in fresh interpreters, and what its
reports hold whichever way they were rendered."""
import os
import subprocess
import sys
import textwrap

from support.paths import EXAMPLES
from support.wait_limits import EXAMPLE_HANG_LIMIT

# The text recipe's sentence, and the people table's first two rows as the
# table recipe returns them.
SUM_TEXT = "The sum of 2 and 5 is 7."
TABLE = [["Name", "Age"], ["Alice", "34"], ["Bob", "27"]]


def example_env():
    """The environment of an example run: this one's, with examples/
    importable and drawing with Agg."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PYTHONPATH=EXAMPLES, MPLBACKEND="Agg")
    return env


def run_example(code, cwd, stderr=False):
    """Runs `code` in a fresh interpreter with examples/ importable; returns its
    standard output, and with `stderr` its standard error stream too."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=str(cwd),
        env=example_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=EXAMPLE_HANG_LIMIT,
    )
    assert proc.returncode == 0, "example failed ({}):\n{}\n{}".format(proc.returncode, proc.stdout, proc.stderr)
    return (proc.stdout, proc.stderr) if stderr else proc.stdout
