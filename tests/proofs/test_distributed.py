"""Reports rendered on a real Dask cluster: stores and the module's functions
reach worker processes by pickling, every report and chart comes out whole,
and a worker that dies leaves only complete reports and a list of what failed.

Everything that runs a Dask client does so in a fresh interpreter: the
example's runs (examples/render_many.py) with examples/ importable, as in
test_examples.py, and the client.map tests on the stand-in host. The spawn
pool runs here.
"""
import functools
import json
import multiprocessing
import os
import re
import subprocess
import sys

import pytest

from support import pool_workers
from support.dask_command_line import CommandLineCluster
from support.example_runs import run_example
from support.fresh_interpreter import run_python
from support.many_reports import assert_only_files_of, check_report, report_names, reports_in
from support.paths import EXAMPLES, HOST_DIR, TESTS_DIR
from support.report_checks import check_charts
from standin import Config
from tarvek.base.enums import OutputType
from tarvek.utils.recipes import RecipesStore
from support.wait_limits import EXAMPLE_HANG_LIMIT

pytestmark = pytest.mark.dask


# Dask's own stack loses objects: under LeakSanitizer a thread-based Client
# that maps abs, without this module, leaks a float. So in the sanitizer run
# the processes of a Dask client and its workers keep AddressSanitizer's
# checks but leave out the leak check; the rest of the suite runs the same
# store calls with it.
SANITIZED = os.environ.get("RECIPES_SANITIZED") == "1"


@pytest.fixture(scope="module")
def dask_environment(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        # The workers' scratch space, in this run's own folder.
        patch.setenv("DASK_TEMPORARY_DIRECTORY", str(tmp_path_factory.mktemp("dask")))
        if SANITIZED:
            patch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0"))
        yield


COPIES = 10  # 20 reports: a Markdown and a DOCX one per copy

RUNS = """
    import asyncio, concurrent.futures, json, os, signal, socket, time
    import dask, distributed
    import render_many, example_recipes

    out = {out!r}
    results = dict()

    def open_figures():
        import matplotlib.pyplot as plt
        return plt.get_fignums()

    def dies_while_writing(n1, n2):
        # The worker dies once the report's temporary file is written in its
        # scratch folder, before it is renamed to the report.
        os.replace = lambda *args: os.kill(os.getpid(), signal.SIGKILL)
        return n1 + n2

    class UnsavableFigure:
        def __init__(self, **recipe_arguments):
            import matplotlib.pyplot as plt
            self.figure = plt.figure()

        def savefig(self, path):
            raise OSError("disk full")

    def with_fault(report, recipe, function):
        def register(config):
            config = example_recipes.register(config)
            if config.images_dir.endswith(report):
                config.recipes[recipe][0] = function
            return config
        return register

    def run_with_fault(client, name, copies, register):
        outcome = render_many.render_copies(
            client.get_executor(pure=False), os.path.join(out, name), copies, register=register)
        results[name] = dict(written=outcome.written, failed=outcome.failed)

    def wait_for_replacement(client, before, limit=300):
        # The scheduler lists a killed worker until it notices the death, so
        # two workers listed is not yet the nanny's new one.
        deadline = time.monotonic() + limit
        while True:
            workers = set(client.scheduler_info()["workers"])
            if len(workers) == 2 and workers != before:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("no replacement worker after %d s: %s" % (limit, sorted(workers)))
            time.sleep(0.2)

    # A killed worker's task fails at once instead of being tried on another.
    dask.config.set({{"distributed.scheduler.allowed-failures": 0}})
    cluster = render_many.local_cluster(2)
    try:
        address = cluster.scheduler_address
        results["scheduler_status"] = render_many.main([os.path.join(out, "cluster"), "--scheduler", address,
                                                        "--copies", "{copies}"])
        with cluster.get_client() as client:
            results["figures_after_run"] = list(client.run(open_figures).values())
            before = set(client.scheduler_info()["workers"])
            run_with_fault(client, "killed", 4, with_fault("report-0002-md", "sum", dies_while_writing))
            wait_for_replacement(client, before)
            run_with_fault(client, "unsaved", 2, with_fault("report-0001-docx", "sine", UnsavableFigure))
            results["figures_after_failure"] = list(client.run(open_figures).values())
    finally:
        # Every result is in by now: a slow close is the example's warning.
        render_many.close_within("the LocalCluster", lambda: cluster.close(timeout=render_many.CLOSE_LIMIT))

    results["default_status"] = render_many.main([os.path.join(out, "default"), "--copies", "1", "--workers", "1"])
    results["pool_status"] = render_many.main([os.path.join(out, "pool"), "--copies", "1", "--pool", "2"])

    # Closing after every report is written: a close that raises, as a
    # nanny's kill that times out does, and one that takes longer than the
    # limit are warnings; the exit status is the reports'. The close that
    # raises closes the cluster first, within the example's own limit: on a
    # loaded machine a real close takes longer than the 2 s that only the
    # close that never ends in time is given.
    def raising_close(self, *args, **kwargs):
        original_close(self, *args, **kwargs)
        raise asyncio.TimeoutError("the nanny's kill timed out")
    original_close = distributed.LocalCluster.close
    distributed.LocalCluster.close = raising_close
    results["close_raises"] = render_many.main([os.path.join(out, "close-raises"), "--copies", "1", "--workers", "1"])
    distributed.LocalCluster.close = original_close
    render_many.CLOSE_LIMIT = 2
    def slow_shutdown(self, *args, **kwargs):
        time.sleep(render_many.CLOSE_LIMIT + 3)
        original_shutdown(self, *args, **kwargs)
    original_shutdown = concurrent.futures.ProcessPoolExecutor.shutdown
    concurrent.futures.ProcessPoolExecutor.shutdown = slow_shutdown
    results["close_hangs"] = render_many.main([os.path.join(out, "close-hangs"), "--copies", "1", "--pool", "1"])
    concurrent.futures.ProcessPoolExecutor.shutdown = original_shutdown

    # A port where nothing listens refuses at once; one that takes the
    # connection and never answers is waited for --connect-timeout seconds.
    with socket.socket() as unused, socket.socket() as silent:
        unused.bind(("127.0.0.1", 0))
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        for case, sock in (("refused", unused), ("silent", silent)):
            address = "tcp://127.0.0.1:%d" % sock.getsockname()[1]
            try:
                render_many.main([os.path.join(out, "none"), "--scheduler", address, "--connect-timeout", "1"])
            except SystemExit as exit:
                results[case] = dict(address=address, message=str(exit.code))
    print("RESULTS " + json.dumps(results))
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory, dask_environment):
    """The example's runs: one on a cluster given by address, one with faults
    on the same cluster, one on a cluster of its own, one on a process pool,
    two whose cluster or pool is slow to close, and two against addresses
    where no scheduler answers. Gives the output folder, the results and
    what the runs wrote to the standard error stream."""
    out = tmp_path_factory.mktemp("many")
    stdout, stderr = run_example(RUNS.format(out=str(out), copies=COPIES), out, stderr=True)
    (line,) = [line for line in stdout.splitlines() if line.startswith("RESULTS ")]
    return out, json.loads(line[len("RESULTS "):]), stderr


def test_a_cluster_renders_every_report_whole(runs):
    out, results, _ = runs
    assert results["scheduler_status"] == 0
    folder = out / "cluster"
    assert reports_in(folder) == sorted(report_names(COPIES))
    charts = [check_report(str(folder / name)) for name in report_names(COPIES)]
    assert len(set(charts)) == 2 * COPIES
    # No open figure is left in any worker.
    assert results["figures_after_run"] == [[], []]


@pytest.mark.parametrize("run", ["default", "pool"])
def test_own_cluster_and_process_pool(runs, run):
    out, results, _ = runs
    assert results[run + "_status"] == 0
    assert reports_in(out / run) == report_names(1)
    for name in report_names(1):
        check_report(str(out / run / name))


def test_a_killed_worker_leaves_complete_reports_and_names_what_failed(runs):
    out, results, _ = runs
    folder = out / "killed"
    written, failed = results["killed"]["written"], results["killed"]["failed"]
    # Every report is either written and whole, or listed with its error;
    # nothing else is left, not even the killed one's temporary file.
    assert sorted(map(os.path.basename, written + list(failed))) == sorted(report_names(4))
    assert_only_files_of(folder, map(os.path.basename, written))
    for path in written:
        check_report(path)
    assert str(folder / "report-0002.md") in failed
    # Besides the report that killed it, a dying worker takes down the tasks
    # it held: each one is named.
    assert all(error.startswith("KilledWorker: ") for error in failed.values())


def test_a_failed_chart_is_listed_and_its_figure_closed(runs):
    out, results, _ = runs
    folder = out / "unsaved"
    failed = str(folder / "report-0001.docx")
    assert results["unsaved"]["failed"] == {failed: "OSError: disk full"}
    assert_only_files_of(folder, set(report_names(2)) - {"report-0001.docx"})
    assert results["figures_after_failure"] == [[], []]


@pytest.mark.parametrize("case, message", [
    ("refused", "render_many.py: no Dask scheduler at {}: connection refused"),
    ("silent", "render_many.py: no Dask scheduler answered at {} within 1 s ("),
])
def test_a_scheduler_that_does_not_answer(runs, case, message):
    _, results, _ = runs
    assert results[case]["message"].startswith(message.format(results[case]["address"]))


@pytest.mark.parametrize("case, warning", [
    ("close_raises", r"warning: closing the LocalCluster failed after [0-9.]+ s "
                     r"\(TimeoutError: the nanny's kill timed out\)"),
    ("close_hangs", r"warning: the process pool had not closed after 2 s; left to end with this process"),
])
def test_a_slow_or_failing_close_after_the_reports_is_a_warning(runs, case, warning):
    out, results, stderr = runs
    assert results[case] == 0
    assert re.search(r"^render_many\.py: " + warning + "$", stderr, re.MULTILINE), stderr
    folder = out / case.replace("_", "-")
    assert reports_in(folder) == report_names(1)


# --------------------------------------------------------------------------- a scheduler of one's own

OWN_COPIES = 30  # 60 reports: a worker is killed while most are still to come


def render_many_command(*args):
    return [sys.executable, os.path.join(EXAMPLES, "render_many.py"), *args]


@pytest.fixture(scope="module")
def own_scheduler(tmp_path_factory, dask_environment):
    """A scheduler and two workers started from the command line, with the
    example's import paths (the scheduler unpickles the tasks too). The
    example runs against its address; one worker is killed as soon as the
    first report is there; then the other, and the example runs again.
    Gives the output folder and, per run, its exit status and output."""
    folder = tmp_path_factory.mktemp("own")
    cluster = CommandLineCluster(folder)
    runs = {}
    try:
        cluster.start("scheduler", "scheduler", "--port", "0")
        cluster.wait_for("scheduler file", lambda: os.path.exists(cluster.scheduler_file))
        for name in ("worker-1", "worker-2"):
            cluster.start(name, "worker", "--nthreads", "1")
        for name in ("worker-1", "worker-2"):
            cluster.wait_for(name, lambda: "Registered to:" in cluster.log(name))

        out = folder / "out"
        run = subprocess.Popen(render_many_command(str(out), "--copies", str(OWN_COPIES),
                                                   "--scheduler", cluster.address()),
                               env=cluster.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True)
        def reports_written():
            return [name for name in os.listdir(str(out)) if name.startswith("report-")] if out.is_dir() else []

        cluster.wait_for("first report", lambda: run.poll() is not None or reports_written())
        at_kill = len(reports_written())
        cluster.kill("worker-1")
        stdout, stderr = run.communicate(timeout=EXAMPLE_HANG_LIMIT)
        runs["killed"] = dict(status=run.returncode, stdout=stdout, stderr=stderr, at_kill=at_kill)

        cluster.kill("worker-2")
        for run, quiet in (("none", ["--quiet"]), ("none-said", [])):
            proc = subprocess.run(render_many_command(str(folder / run), "--copies", "2", *quiet,
                                                      "--scheduler", cluster.address(), "--no-worker-limit", "5"),
                                  env=cluster.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=EXAMPLE_HANG_LIMIT)
            runs[run] = dict(status=proc.returncode, stdout=proc.stdout, stderr=proc.stderr)
    finally:
        cluster.close()
    return folder, runs


def test_own_scheduler_renders_every_report_though_a_worker_is_killed(own_scheduler):
    folder, runs = own_scheduler
    run = runs["killed"]
    assert run["status"] == 0, run
    # Killed mid-run: most reports were still to come.
    assert 0 < run["at_kill"] < OWN_COPIES
    assert_only_files_of(folder / "out", report_names(OWN_COPIES))
    for name in report_names(OWN_COPIES):
        check_report(str(folder / "out" / name))
    summary = r"60 reports written to {}, 0 failed, in [0-9.]+ s \([0-9.]+ reports/s\)".format(
        re.escape(str(folder / "out")))
    assert re.fullmatch(summary, run["stdout"].strip()), run["stdout"]
    # Not a terminal: plain progress lines, the last one at the end. Dask's
    # client may log, after them, an error of its own about the killed
    # worker's connection (asyncio's "Task exception was never retrieved").
    lines = [line for line in run["stderr"].splitlines() if line.startswith("render_many.py: ")]
    assert lines[0].startswith("render_many.py: Dask dashboard: http://127.0.0.1:"), run["stderr"]
    assert re.fullmatch(r"render_many\.py: 60/60 reports written, 0 failed, [0-9.]+ reports/s",
                        lines[-1]), run["stderr"]


GIL_ENABLED = "RuntimeWarning: The global interpreter lock (GIL) has been enabled to load module"


def test_a_scheduler_without_workers_stops_after_the_limit(own_scheduler):
    folder, runs = own_scheduler
    run = runs["none"]
    assert run["status"] == 1
    names = sorted(report_names(2))
    # --quiet: the reports not finished, and why it stopped.
    assert run["stdout"].splitlines() == [
        "FAILED {}: NotFinished: no worker for 5 s".format(folder / "none" / name) for name in names]
    # On a free-threaded build the interpreter warns first that lxml (the
    # DOCX report's) turned the GIL on: its warning, not the example's.
    said = [line for line in run["stderr"].splitlines() if GIL_ENABLED not in line]
    assert said == ["render_many.py: the Dask scheduler has had no worker for 5 s: stopping, 4 reports not finished"]
    # A run that wrote nothing leaves nothing.
    assert os.listdir(str(folder / "none")) == []


def test_after_a_stop_for_want_of_workers_the_last_progress_line_agrees_with_the_summary(own_scheduler):
    folder, runs = own_scheduler
    run = runs["none-said"]
    assert run["stdout"].splitlines()[-1].startswith(
        "0 reports written to {}, 4 failed, in ".format(folder / "none-said")), run["stdout"]
    said = [line for line in run["stderr"].splitlines() if line.startswith("render_many.py: ")]
    assert said[-1] == "render_many.py: 0/4 reports written, 4 failed, 0.0 reports/s", run["stderr"]


# --------------------------------------------------------------------------- the module's own objects on workers

# Also in a fresh interpreter, on the stand-in host: a Dask client leaves
# threads behind in its process, and the fork tests that come later must not
# fork a process with threads.
ON_WORKERS = """
    import asyncio, json, os, sys
    import distributed
    from support import pool_workers
    from standin import Config
    from tarvek.base.enums import OutputType
    from tarvek.utils.recipes import RecipesStore

    images_dir = {images_dir!r}

    def make_stores(count):
        # Over recipes that workers find by name; the even ones render DOCX.
        stores = []
        for index in range(count):
            mapping = dict(
                text=[pool_workers.numbered_text, dict(number=index)],
                table=[pool_workers.numbered_table, dict(number=index)],
                chart=[pool_workers.small_chart, dict(title=str(index))],
            )
            output_type = OutputType.MD if index % 2 else OutputType.DOC
            config = Config(current_template_types=[output_type], images_dir=images_dir)
            stores.append(RecipesStore(mapping, config, None))
        return stores

    def on_workers(client, function, *iterables):
        return client.gather(client.map(function, *iterables, pure=False))

    results = dict()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    try:
        with distributed.Client(cluster) as client:
            results["loaded"] = on_workers(client, pool_workers.where_loaded, make_stores(6))
            (store,) = make_stores(1)
            results["bound"] = dict(
                chart=on_workers(client, store.chart_recipe, ["chart"] * 4),
                text=on_workers(client, store.text_recipe, ["text"] * 2),
            )
            stores = make_stores(8)
            results["functions"] = dict(
                (name, on_workers(client, getattr(RecipesStore, name), stores, [kind] * 8))
                for name, kind in (("text_recipe", "text"), ("table_recipe", "table"), ("chart_recipe", "chart"))
            )
            results["functions"]["is_docx"] = on_workers(client, RecipesStore.is_docx, stores)
            results["figures"] = list(client.run(pool_workers.open_figures).values())
            results["client_pid"] = os.getpid()
    finally:
        # A nanny slow to end its worker on a loaded machine raises from close
        # once every result is in; that is no result of these tests.
        try:
            cluster.close(timeout=300)
        except asyncio.TimeoutError as error:
            print("warning: closing the LocalCluster timed out: %r" % (error,), file=sys.stderr)
    print("RESULTS " + json.dumps(results))
"""


@pytest.fixture(scope="module")
def on_workers(tmp_path_factory, dask_environment):
    images_dir = str(tmp_path_factory.mktemp("images"))
    stdout = run_python(ON_WORKERS.format(images_dir=images_dir), path=[TESTS_DIR]).stdout
    (line,) = [line for line in stdout.splitlines() if line.startswith("RESULTS ")]
    return images_dir, json.loads(line[len("RESULTS "):])


def test_stores_travel_inside_task_arguments(on_workers):
    _, results = on_workers
    modules = {}
    for pid, module, same_class in results["loaded"]:
        assert same_class
        modules.setdefault(pid, set()).add(module)
    # One module per worker, whatever it unpickled.
    assert all(len(ids) == 1 for ids in modules.values())
    assert results["client_pid"] not in modules


def test_bound_methods_on_workers(on_workers):
    images_dir, results = on_workers
    check_charts(results["bound"]["chart"], images_dir)
    assert results["bound"]["text"] == ["report 0"] * 2
    assert results["figures"] == [[], []]


def test_client_map_over_the_store_functions(on_workers):
    images_dir, results = on_workers
    functions = results["functions"]
    assert functions["text_recipe"] == ["report {}".format(index) for index in range(8)]
    assert all(table.startswith("<table custom_recipe_table_table of ") for table in functions["table_recipe"])
    assert functions["is_docx"] == [index % 2 == 0 for index in range(8)]
    check_charts(functions["chart_recipe"], images_dir)


def test_spawn_pool_with_a_partial_of_a_store_function(tmp_path):
    store = RecipesStore(
        {"chart": [pool_workers.small_chart, {"title": "t"}]},
        Config(current_template_types=[OutputType.MD], images_dir=str(tmp_path)),
        None,
    )
    context = multiprocessing.get_context("spawn")
    with context.Pool(2, initializer=pool_workers.add_to_path, initargs=(HOST_DIR,)) as pool:
        values = pool.map(functools.partial(RecipesStore.chart_recipe, store), ["chart"] * 6)
    check_charts(values, str(tmp_path))
