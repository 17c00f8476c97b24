"""examples/render_many.py with workers on other hosts, as far as the kernel
can tell: the client, the scheduler and two workers each in a network
namespace of its own, joined by a bridge; the scheduler and the workers each
in a mount namespace of its own too, where the client's folders are empty
tmpfs and the repository (the Python environment, the examples' code) is
read-only. They share the scheduler's network and nothing else, so every
report reaches the client's output folder only through Dask. One worker host
is killed mid-run, every process in it at once."""
import os
import re
import sys
import time

import pytest

from support.example_runs import example_env
from support.far_hosts import FarHosts, namespaces_refused
from support.many_reports import assert_only_files_of, check_report, report_names
from support.paths import EXAMPLES
from support.wait_limits import DASK_START_WAIT, EXAMPLE_HANG_LIMIT

pytestmark = pytest.mark.dask

COPIES = 8  # 16 reports: most still to come when the first is written
PORT = 8786
WORKERS = ("worker-1", "worker-2")


def wait_for(what, ready, process=None):
    deadline = time.monotonic() + DASK_START_WAIT
    while not ready():
        assert process is None or process.poll() is None, "the run ended before {}".format(what)
        assert time.monotonic() < deadline, "no {} after {} s".format(what, DASK_START_WAIT)
        time.sleep(0.05)


def reports_written(out):
    return [name for name in os.listdir(str(out)) if name.startswith("report-")] if out.is_dir() else []


@pytest.fixture(scope="module")
def far(tmp_path_factory):
    """The four hosts, the scheduler and the two workers started and
    registered; every namespace and process removed at the end, whatever
    happened. Gives the FarHosts, the folder and the scheduler's address."""
    refused = namespaces_refused()
    if refused:
        pytest.skip("far workers need network and mount namespaces (root): {}".format(refused))
    folder = tmp_path_factory.mktemp("far")
    hosts = FarHosts(folder, hidden=[tmp_path_factory.getbasetemp()])
    try:
        for name in ("client", "scheduler") + WORKERS:
            hosts.add(name)
        env = dict(example_env(), PYTHONPATH=os.pathsep.join([EXAMPLES, os.path.join(EXAMPLES, "host")]))
        dask = os.path.join(os.path.dirname(sys.executable), "dask")
        scheduler = "tcp://{}:{}".format(hosts.address("scheduler"), PORT)
        hosts.start("scheduler", [dask, "scheduler", "--host", hosts.address("scheduler"), "--port", str(PORT),
                                  "--no-dashboard"], env)
        wait_for("scheduler", lambda: "Scheduler at:" in hosts.log("scheduler"))
        for name in WORKERS:
            hosts.start(name, [dask, "worker", "--nthreads", "1", "--host", hosts.address(name), "--no-dashboard",
                               scheduler], env)
        for name in WORKERS:
            wait_for(name, lambda: "Registered to:" in hosts.log(name))
        yield hosts, folder, scheduler, env
    finally:
        hosts.close()


@pytest.fixture(scope="module")
def runs(far):
    """The example's run against the far scheduler, from the client host;
    worker-1's host killed once the first report is there. Then, with one
    report removed, a run with --resume. Gives the output folder and, per
    run, its exit status, output and the reports there at the kill."""
    hosts, folder, scheduler, env = far
    out = folder / "out"
    results = {}
    command = [sys.executable, os.path.join(EXAMPLES, "render_many.py"), str(out), "--copies", str(COPIES),
               "--scheduler", scheduler]
    run = hosts.start("client", command, env, isolated=False, log="killed")
    wait_for("first report", lambda: reports_written(out), run)
    at_kill = len(reports_written(out))
    hosts.kill("worker-1")
    run.wait(timeout=EXAMPLE_HANG_LIMIT)
    results["killed"] = dict(status=run.returncode, log=hosts.log("killed"), at_kill=at_kill)

    # The killed run's own test says what went wrong when it left a report
    # out; the resumed run then has one more to render.
    removed = out / "report-0003.md"
    assert removed.exists(), "the killed run left no {}:\n{}".format(removed.name, results["killed"]["log"])
    os.unlink(str(removed))
    run = hosts.start("client", command + ["--resume"], env, isolated=False, log="resumed")
    run.wait(timeout=EXAMPLE_HANG_LIMIT)
    results["resumed"] = dict(status=run.returncode, log=hosts.log("resumed"))
    return out, results


def test_each_far_host_is_a_host_of_its_own(far):
    hosts, folder, _, _ = far
    (folder / "client-only").write_text("")
    namespaces = {os.stat("/proc/self/ns/net").st_ino}
    for name in ("scheduler",) + WORKERS:
        # No folder of the client's: an empty tmpfs is where its folders'
        # parents are, and the repository is read-only.
        seen = hosts.in_host(name, ["ls", "-A", str(folder)])
        assert "No such file or directory" in seen.stdout, (name, seen.stdout)
        probe = os.path.join(EXAMPLES, "written-by-" + name)
        written = hosts.in_host(name, ["touch", probe])
        if os.path.exists(probe):
            os.unlink(probe)
        assert "Read-only file system" in written.stdout, (name, written.stdout)
        # One address of its own, on the bridge.
        addresses = hosts.in_host(name, ["ip", "-4", "-o", "addr", "show", "scope", "global"])
        assert re.findall(r"inet (\S+)/24", addresses.stdout) == [hosts.address(name)], addresses.stdout
        namespaces.add(os.stat("/proc/{}/ns/net".format(hosts.processes[name][0].pid)).st_ino)
    assert len(namespaces) == 4


def test_every_report_reaches_the_client_whole_though_a_worker_host_is_killed(runs):
    out, results = runs
    run = results["killed"]
    assert run["status"] == 0, run["log"]
    # Killed mid-run: most reports were still to come.
    assert 0 < run["at_kill"] < 2 * COPIES, run
    assert_only_files_of(out, report_names(COPIES))
    charts = [check_report(str(out / name)) for name in report_names(COPIES)]
    assert len(set(charts)) == 2 * COPIES
    summary = r"16 reports written to {}, 0 failed, in [0-9.]+ s \([0-9.]+ reports/s\)".format(re.escape(str(out)))
    assert re.search("^" + summary + "$", run["log"], re.MULTILINE), run["log"]


def test_resume_with_far_workers_renders_only_what_is_missing(runs):
    out, results = runs
    run = results["resumed"]
    assert run["status"] == 0, run["log"]
    summary = r"1 reports written to {}, 0 failed, 15 skipped as there already, in [0-9.]+ s \([0-9.]+ reports/s\)"
    assert re.search("^" + summary.format(re.escape(str(out))) + "$", run["log"], re.MULTILINE), run["log"]
    assert_only_files_of(out, report_names(COPIES))
    for name in report_names(COPIES):
        check_report(str(out / name))
