"""A Dask cluster started as a user starts one, from the command line."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import time

from support.example_runs import example_env
from support.paths import EXAMPLES
from support.wait_limits import DASK_START_WAIT

# Started as a user starts them, from the command line; loopback only.
LOOPBACK = ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"]


class CommandLineCluster:
    """`dask scheduler` and `dask worker` processes, each in a session of its
    own so that killing one takes its whole process tree; all killed at the end."""

    def __init__(self, folder):
        self.folder = folder
        self.scheduler_file = str(folder / "scheduler.json")
        # The scheduler unpickles the tasks too: it needs the same import
        # paths as the workers, the example host's among them.
        self.env = dict(example_env(), PYTHONPATH=os.pathsep.join([EXAMPLES, os.path.join(EXAMPLES, "host")]))
        self.processes = {}

    def start(self, name, *args):
        dask = os.path.join(os.path.dirname(sys.executable), "dask")
        with open(str(self.folder / (name + ".log")), "w") as log:
            self.processes[name] = subprocess.Popen(
                [dask, *args, "--scheduler-file", self.scheduler_file, *LOOPBACK],
                env=self.env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)

    def log(self, name):
        return (self.folder / (name + ".log")).read_text()

    def wait_for(self, what, ready):
        deadline = time.monotonic() + DASK_START_WAIT
        while not ready():
            assert time.monotonic() < deadline, "no {} after {} s".format(what, DASK_START_WAIT)
            time.sleep(0.2)

    def kill(self, name):
        process = self.processes[name]
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()

    def address(self):
        with open(self.scheduler_file) as f:
            return json.load(f)["address"]

    def close(self):
        for name in list(self.processes):
            with contextlib.suppress(ProcessLookupError):
                self.kill(name)
