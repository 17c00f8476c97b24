"""Runs of examples/render_many.py that do not go to their end by themselves:
stopped by Ctrl-C or SIGTERM as a user sends them, losing pool workers, and
killed at random moments and resumed. Whatever happens, the output folder
holds only whole reports, every process a run started ends with it, and the
run says what it did.

Each run is a process of its own, in a session of its own, so that a signal
can go to its whole process group as a terminal's Ctrl-C does.
"""
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

import pytest

from support.example_runs import example_env, run_example
from support.many_reports import assert_only_files_of, check_report, report_names, reports_in
from support.paths import EXAMPLES, TESTS_DIR
from support.process_probes import describe_exit
from support.wait_limits import EXAMPLE_HANG_LIMIT

pytestmark = pytest.mark.dask

COPIES = 100  # 200 reports: far from done when the signal comes
SIGNALLED_AFTER = 4  # reports written
ENGINES = {"pool": ["--pool", "2"], "dask": ["--workers", "2"]}
INTERRUPTED = re.compile(r"interrupted: (\d+) written, (\d+) not finished")


@pytest.fixture
def env(tmp_path):
    """The example's environment, with the support package importable (the
    recipes that go wrong on purpose) and Dask's scratch space in tmp_path."""
    env = example_env()
    env.update(PYTHONPATH=os.pathsep.join([EXAMPLES, TESTS_DIR]), DASK_TEMPORARY_DIRECTORY=str(tmp_path / "dask"))
    return env


class Run:
    """A run of examples/render_many.py from the command line, or with
    `register` (an expression over pool_workers) of its main(), in a process
    of its own; its standard streams in files that the test can read while
    it runs."""

    def __init__(self, folder, env, args, register=None):
        self.folder = folder
        self.out = folder / "out"
        if register is None:
            command = [sys.executable, os.path.join(EXAMPLES, "render_many.py"), str(self.out), *args]
        else:
            command = [sys.executable, "-c", "import render_many, sys\nfrom support import pool_workers\n"
                       "sys.exit(render_many.main({!r}, {}))".format([str(self.out), *args], register)]
        self.stdout_path, self.stderr_path = folder / "stdout", folder / "stderr"
        with open(str(self.stdout_path), "w") as stdout, open(str(self.stderr_path), "w") as stderr:
            self.process = subprocess.Popen(command, cwd=str(folder), env=env, stdout=stdout, stderr=stderr,
                                            stdin=subprocess.DEVNULL, start_new_session=True)

    def wait_for(self, what, ready):
        deadline = time.monotonic() + EXAMPLE_HANG_LIMIT
        while not ready():
            assert self.process.poll() is None, "the run ended before {}: {}".format(what, self.stderr())
            assert time.monotonic() < deadline, "no {} after {} s".format(what, EXAMPLE_HANG_LIMIT)
            time.sleep(0.05)

    def reports(self):
        return [name for name in os.listdir(str(self.out)) if name.startswith("report-")] if self.out.is_dir() else []

    def signal_group(self, signum):
        """As a terminal's Ctrl-C: to every process of the run's group."""
        os.killpg(self.process.pid, signum)

    def finish(self):
        self.process.wait(timeout=EXAMPLE_HANG_LIMIT)
        return self.process.returncode

    def stdout(self):
        return self.stdout_path.read_text()

    def stderr(self):
        return self.stderr_path.read_text()

    def processes_left(self):
        """The processes of the run's group that still run (zombies are over)."""
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/{}/stat".format(pid)) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == self.process.pid and fields[0] != "Z":
                left.append(int(pid))
        return left

    def wait_until_alone(self):
        """Waits until no process of the run's group is left, as one started
        by the run may take a moment to see that the run ended; kills what is
        left at the limit and fails."""
        deadline = time.monotonic() + 120
        while self.processes_left():
            if time.monotonic() > deadline:
                left = self.processes_left()
                os.killpg(self.process.pid, signal.SIGKILL)
                pytest.fail("processes of the run left after it ended: {}".format(left))
            time.sleep(0.1)

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()


@pytest.fixture
def runs(tmp_path, env):
    """Starts runs; kills whatever of them is left at the end."""
    started = []

    def start(name, *args, **kwargs):
        folder = tmp_path / name
        folder.mkdir(exist_ok=True)
        run = Run(folder, env, args, **kwargs)
        started.append(run)
        return run

    yield start
    for run in started:
        run.close()


def assert_stopped_cleanly(run, status, total):
    """The run ended with `status`, said how many reports it wrote and left
    unfinished, left exactly those reports, each whole, and nothing else, no
    traceback and no process."""
    returncode = run.finish()
    stdout, stderr = run.stdout(), run.stderr()
    assert returncode == status, "{}\n{}\n{}".format(describe_exit(returncode), stdout, stderr)
    assert "Traceback" not in stderr, stderr
    match = INTERRUPTED.fullmatch(stdout.splitlines()[-1])
    assert match, stdout
    written, not_finished = map(int, match.groups())
    assert written + not_finished == total
    reports = reports_in(run.out)
    assert len(reports) == written
    assert_only_files_of(run.out, reports)
    for name in reports:
        check_report(run.out / name)
    run.wait_until_alone()
    return written


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_a_signal_stops_the_run_in_order(runs, engine, signum):
    run = runs("run", *ENGINES[engine], "--copies", str(COPIES))
    run.wait_for("{} reports".format(SIGNALLED_AFTER), lambda: len(run.reports()) >= SIGNALLED_AFTER)
    if signum == signal.SIGINT:
        run.signal_group(signum)
    else:
        run.process.send_signal(signum)  # as `kill PID` sends it
    written = assert_stopped_cleanly(run, 128 + signum, 2 * COPIES)
    assert written >= SIGNALLED_AFTER
    stopping = r"render_many\.py: {}: stopping: \d+ reports cancelled, \d+ running left to finish " \
               r"\(a second signal stops at once\)".format(signal.Signals(signum).name)
    assert re.search("^" + stopping + "$", run.stderr(), re.MULTILINE), run.stderr()
    # The last progress line says what the summary says.
    progress = [line for line in run.stderr().splitlines() if " reports written, " in line]
    assert progress[-1].startswith("render_many.py: {}/{} reports written, 0 failed, {} not finished, ".format(
        written, 2 * COPIES, 2 * COPIES - written)), run.stderr()


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_a_second_ctrl_c_stops_at_once(runs, tmp_path, engine):
    # Every report hangs in its recipe: only ending the workers stops them.
    # The first Ctrl-C comes once a worker is in a recipe, when the run is
    # waiting for its reports, however slowly the machine got it there.
    hanging = tmp_path / "hanging"
    run = runs("run", *ENGINES[engine], "--copies", "3",
               register="pool_workers.with_text_recipe(pool_workers.hangs, marker={!r})".format(str(hanging)))
    run.wait_for("a recipe to hang", hanging.exists)
    run.signal_group(signal.SIGINT)
    run.wait_for("the stop", lambda: ": SIGINT: stopping: " in run.stderr())
    run.signal_group(signal.SIGINT)
    assert assert_stopped_cleanly(run, 130, 6) == 0


LOST_WORKERS = """
    import json, os, sys
    sys.path.insert(0, {tests!r})  # spawned workers take this path too
    import render_many
    from support import pool_workers

    out = {out!r}
    register = pool_workers.with_text_recipe(pool_workers.kills_its_worker, ["report-0002-md"])
    outcome = render_many.render_copies(render_many.ReplacingPool(2), os.path.join(out, "always"), 4,
                                        register=register)
    results = dict(always=outcome._asdict())
    register = pool_workers.with_text_recipe(pool_workers.kills_its_worker_once, ["report-0001-docx", "report-0003-md"],
                                             marker=os.path.join(out, "killed-once"))
    outcome = render_many.render_copies(render_many.ReplacingPool(2), os.path.join(out, "once"), 4,
                                        register=register)
    results["once"] = outcome._asdict()
    print(json.dumps(results))
"""


def test_a_lost_pool_worker_costs_no_report_but_the_one_that_always_kills_it(tmp_path):
    results = json.loads(run_example(LOST_WORKERS.format(out=str(tmp_path), tests=TESTS_DIR), tmp_path))
    always, once = results["always"], results["once"]
    killer = str(tmp_path / "always" / "report-0002.md")
    # Tried three times, the last time alone, and listed once.
    assert list(always["failed"]) == [killer]
    assert re.fullmatch(r"BrokenProcessPool: .+ \(3 tries, its worker died each time\)", always["failed"][killer])
    assert always["written"] == sorted(str(tmp_path / "always" / name) for name in report_names(4)
                                       if name != "report-0002.md")
    assert_only_files_of(tmp_path / "always", [os.path.basename(path) for path in always["written"]])
    # A worker that dies once costs nothing; whatever else it was running
    # is tried again too.
    assert once["failed"] == {}
    assert_only_files_of(tmp_path / "once", report_names(4))
    for path in always["written"] + once["written"]:
        check_report(path)


RESUME_COPIES = 15


def charts_and_texts(folder):
    """What a folder's reports hold, apart from the charts' random names:
    {report: text (Markdown) or paragraphs and table (DOCX)}, and the set of
    its charts' contents."""
    import docx

    texts, charts = {}, set()
    for name in reports_in(folder):
        images = folder / "images" / "{}-{}".format(*name.rsplit(".", 1))
        (chart,) = os.listdir(str(images))
        charts.add((images / chart).read_bytes())
        if name.endswith(".md"):
            texts[name] = (folder / name).read_text().replace(chart, "CHART")
        else:
            document = docx.Document(str(folder / name))
            texts[name] = ([p.text for p in document.paragraphs],
                           [[cell.text for cell in row.cells] for table in document.tables for row in table.rows])
    return texts, charts


def test_runs_killed_at_random_moments_resume_to_the_reports_of_a_run_never_stopped(runs):
    seed = random.randrange(1 << 30)
    chance = random.Random(seed)
    args = ["--pool", "2", "--copies", str(RESUME_COPIES)]
    reference = runs("reference", *args)
    assert reference.finish() == 0, reference.stderr()

    rounds, kills, summary = 0, 0, None
    while summary is None:
        rounds += 1
        assert rounds <= 30, "seed {}: not done after 30 runs".format(seed)
        run = runs("resumed", *args, "--resume")
        if kills < 8:
            # Killed, run and processes, once it has written a few reports
            # more, at a random moment of writing the next ones.
            there = len(run.reports())
            wanted = there + chance.randint(1, max(1, (2 * RESUME_COPIES - there) // 2))
            deadline = time.monotonic() + EXAMPLE_HANG_LIMIT
            while run.process.poll() is None and len(run.reports()) < wanted:
                assert time.monotonic() < deadline, "seed {}: stuck".format(seed)
                time.sleep(0.01)
            time.sleep(chance.uniform(0.0, 0.2))
            if run.process.poll() is None:
                os.killpg(run.process.pid, signal.SIGKILL)
                run.process.wait()
                kills += 1
                # Whatever is there under a report's name is whole.
                for name in reports_in(run.out):
                    check_report(run.out / name)
                continue
        assert run.finish() == 0, "seed {}: {}".format(seed, run.stderr())
        summary = run.stdout().splitlines()[-1]

    skipped = re.fullmatch(r"(\d+) reports written to .*, 0 failed, (\d+) skipped as there already, in .*", summary)
    assert skipped, summary
    assert int(skipped.group(1)) + int(skipped.group(2)) == 2 * RESUME_COPIES
    assert_only_files_of(run.out, report_names(RESUME_COPIES))
    for name in report_names(RESUME_COPIES):
        check_report(run.out / name)
    texts, charts = charts_and_texts(run.out)
    assert (texts, charts) == charts_and_texts(reference.out), "seed {}".format(seed)
    assert len(charts) == 1
