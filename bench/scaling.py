"""Charts per second on a Dask LocalCluster of 1, 2, 4, ... worker processes.

For each number of workers W (1, 2, 4 and so on up to min(8, usable cores),
or --workers), it starts a LocalCluster of W single-threaded worker processes
and lets every worker render a few charts first (imports, font cache). Then,
in --repeats rounds that take the clusters in turn (so that a change in the
machine's load reaches every W alike), it times the rendering of
--charts-per-worker x W charts on each: the example report's sine chart,
drawn afresh and saved by `store.chart_recipe` on the workers, as tasks of
one chart each. The best round of each W counts. It prints
charts per second, the speedup over one worker and the speedup per worker,
the median time one chart takes inside a worker (wall clock, and the CPU
time of the worker's thread: when the wall time grows with W while the CPU
time does not, the workers wait for a core; when both grow, each core got
slower), and the load average before and after (other work on the machine
takes cores from the workers). The table also goes to
OUT/scaling-<version>.txt, and beside it OUT/scaling-<version>.png draws it:
charts per second against workers, with the ideal line (one worker's rate
times the workers). OUT defaults to out/bench/ at the top of the repository.

With --hosts 1,2,4 it measures instead whole reports per second, as
examples/render_many.py renders them (render_copies: a Markdown and a DOCX
report per copy, handed back to the client, which writes them into a folder
on disk), --reports-per-worker x H reports a round, over H far worker hosts:
the client, the scheduler and each worker in a network namespace of its own
on one bridge, the scheduler and the workers in mount namespaces that see
nothing of the client's folders (tests/support/far_hosts.py; needs root),
each pinned with taskset to a core of its own of --cores (the client, the
scheduler, then one per worker). Beside each, the same on a LocalCluster of
H workers in this process, pinned to the same cores. Per round it reads the
CPU time the client process and the scheduler process spent per report: what
a run of many more hosts would need of them.

    python bench/scaling.py [--workers 1,2,4,8] [--charts-per-worker N] [--repeats N] [--out OUT]
    python bench/scaling.py --hosts 1,2,4 [--reports-per-worker N] [--repeats N] [--cores 0-5]
"""
import argparse
import logging
import contextlib
import json
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The stand-in host package, and the example's recipes.
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
sys.path.insert(1, os.path.join(ROOT, "examples"))
sys.path.insert(2, os.path.join(ROOT, "tests"))  # support.far_hosts
os.environ.setdefault("MPLBACKEND", "Agg")
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import distributed  # noqa: E402

import example_recipes  # noqa: E402
from standin import Config  # noqa: E402
from tarvek.base.enums import OutputType  # noqa: E402
from tarvek.utils.recipes import RecipesStore  # noqa: E402


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def default_workers():
    top = min(8, usable_cores())
    counts, count = [], 1
    while count < top:
        counts.append(count)
        count *= 2
    return counts + [top]


def timed_chart(store):
    """In a worker: one chart; returns its wall and CPU seconds."""
    wall, cpu = time.perf_counter(), time.thread_time()
    store.chart_recipe("sine")
    return time.perf_counter() - wall, time.thread_time() - cpu


def charts_per_second(client, store, count):
    """Renders `count` charts; returns charts per second and the per-chart
    (wall, CPU) times inside the workers."""
    started = time.perf_counter()
    times = client.gather(client.map(timed_chart, [store] * count, pure=False))
    return count / (time.perf_counter() - started), times


def measure(worker_counts, store, charts_per_worker, repeats):
    """{W: (charts per second, per-chart times)} of each W's best round."""
    with contextlib.ExitStack() as stack:
        clients = {}
        for workers in worker_counts:
            cluster = stack.enter_context(
                distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                    silence_logs=logging.CRITICAL,  # a worker's last heartbeat as its cluster closes
                )
            )
            client = clients[workers] = stack.enter_context(distributed.Client(cluster))
            client.wait_for_workers(workers)
            charts_per_second(client, store, 3 * workers)  # warm-up, discarded
        rounds = {workers: [] for workers in worker_counts}
        for _ in range(repeats):
            for workers, client in clients.items():
                rounds[workers].append(charts_per_second(client, store, charts_per_worker * workers))
    return {workers: max(runs, key=lambda run: run[0]) for workers, runs in rounds.items()}


def table_lines(rates, load_before, load_after):
    lines = [
        "CPython {}, distributed {}, {} usable cores; load average {:.1f} before, {:.1f} after".format(
            platform.python_version(), distributed.__version__, usable_cores(), load_before[0], load_after[0]),
        "{:>8} {:>10} {:>8} {:>11} {:>14} {:>13}".format(
            "workers", "charts/s", "speedup", "per worker", "ms/chart wall", "ms/chart CPU"),
    ]
    one = one_worker_rate(rates)
    for workers, (rate, times) in rates.items():
        speedup = rate / one
        wall = statistics.median(t[0] for t in times) * 1e3
        cpu = statistics.median(t[1] for t in times) * 1e3
        lines.append("{:>8} {:>10.1f} {:>8.2f} {:>11.2f} {:>14.1f} {:>13.1f}".format(
            workers, rate, speedup, speedup / workers, wall, cpu))
    return lines


def one_worker_rate(rates):
    """The rate of one worker (or the fewest measured, per worker)."""
    return rates[min(rates)][0] / min(rates)


def plot(rates, path, title):
    """Charts per second against workers, measured and ideal."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    workers = sorted(rates)
    one = one_worker_rate(rates)
    figure, axes = plt.subplots(figsize=(6.4, 4.8))
    axes.plot(
        workers, [one * w for w in workers], linestyle="--", color="grey", label="ideal (one worker's rate x workers)"
    )
    axes.plot(workers, [rates[w][0] for w in workers], marker="o", label="measured (best round)")
    axes.set(xlabel="worker processes", ylabel="charts per second", title=title, xticks=workers)
    axes.set_xlim(left=0)
    axes.set_ylim(bottom=0)
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.savefig(path, dpi=100)
    plt.close(figure)


# --------------------------------------------------------------------------- reports on far hosts

def cpu_seconds(pid):
    """User and system CPU seconds of the process `pid` so far."""
    with open("/proc/{}/stat".format(pid)) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reports_per_second(client, reports, repeats, scheduler_pid=None):
    """Renders `reports` reports `repeats` times as render_many does, each
    round into a fresh folder; returns the best round's reports per second
    and, for that round, the client's and the scheduler's CPU ms per report
    (the scheduler's None without its pid)."""
    import render_many

    def share(value):
        return client.submit(render_many.same, value, pure=False)

    copies = max(1, reports // 2)
    folder = tempfile.mkdtemp(prefix="recipes-far-")
    try:
        executor = client.get_executor(pure=False)
        workers = len(client.scheduler_info()["workers"])
        render_many.render_copies(executor, os.path.join(folder, "warm"), workers, share=share)
        rounds = []
        for round_number in range(repeats):
            out = os.path.join(folder, str(round_number))
            scheduler = cpu_seconds(scheduler_pid) if scheduler_pid else None
            cpu, started = time.process_time(), time.perf_counter()
            outcome = render_many.render_copies(executor, out, copies, share=share)
            elapsed, cpu = time.perf_counter() - started, time.process_time() - cpu
            if scheduler is not None:
                scheduler = cpu_seconds(scheduler_pid) - scheduler
            assert not outcome.failed, outcome.failed
            done = len(outcome.written)
            rounds.append((done / elapsed, cpu * 1e3 / done, None if scheduler is None else scheduler * 1e3 / done))
            shutil.rmtree(out)
        return max(rounds)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def far_client(address, workers, reports, repeats, scheduler_pid):
    """In the client's host: connects, waits for the workers, measures and
    prints the result as one JSON line."""
    client = distributed.Client(address, timeout=300)
    try:
        client.wait_for_workers(workers, timeout=300)
        print("RESULT " + json.dumps(reports_per_second(client, reports, repeats, scheduler_pid)), flush=True)
    finally:
        client.close()


def cores_of(text):
    """'0-3,8' as [0, 1, 2, 3, 8]."""
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.extend(range(int(first), int(last or first) + 1))
    return cores


def measure_far(hosts_counts, cores, reports_per_worker, repeats, folder):
    """{H: {"far": (reports/s, client ms, scheduler ms), "local": (...)}}."""
    from support.far_hosts import FarHosts

    pythonpath = os.pathsep.join([os.path.join(ROOT, "examples"), os.path.join(ROOT, "examples", "host")])
    env = dict(os.environ, PYTHONPATH=pythonpath, MPLBACKEND="Agg")
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    results = {}
    for count in hosts_counts:
        if len(cores) < count + 2:
            raise SystemExit("{} hosts need {} cores of --cores, not {}".format(count, count + 2, len(cores)))
        client_core, scheduler_core, worker_cores = cores[0], cores[1], cores[2:2 + count]
        results[count] = {}
        hosts = FarHosts(folder)
        try:
            for name in ["client", "scheduler"] + ["worker-{}".format(n) for n in range(count)]:
                hosts.add(name)
            address = "tcp://{}:8786".format(hosts.address("scheduler"))
            scheduler = hosts.start("scheduler", [dask, "scheduler", "--host", hosts.address("scheduler"),
                                                  "--port", "8786", "--no-dashboard"], env, cores=str(scheduler_core))
            for n, core in enumerate(worker_cores):
                name = "worker-{}".format(n)
                hosts.start(name, [dask, "worker", "--nthreads", "1", "--host", hosts.address(name), "--no-dashboard",
                                   address], env, cores=str(core))
            run = hosts.start("client", [sys.executable, os.path.abspath(__file__), "--far-client", address,
                                         "--hosts", str(count), "--reports-per-worker", str(reports_per_worker),
                                         "--repeats", str(repeats), "--scheduler-pid", str(scheduler.pid)],
                              env, isolated=False, cores=str(client_core))
            run.wait(timeout=1800)
            lines = [line for line in hosts.log("client").splitlines() if line.startswith("RESULT ")]
            if run.returncode != 0 or not lines:
                raise SystemExit("the far client failed ({}):\n{}".format(run.returncode, hosts.log("client")))
            results[count]["far"] = tuple(json.loads(lines[-1][len("RESULT "):]))
        finally:
            hosts.close()
            for log in folder.glob("*.log"):
                log.unlink()
        affinity = os.sched_getaffinity(0)
        os.sched_setaffinity(0, [client_core, scheduler_core] + worker_cores)  # what the workers inherit
        try:
            with distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                          dashboard_address=":0", silence_logs=logging.CRITICAL) as cluster, \
                    distributed.Client(cluster) as client:
                os.sched_setaffinity(0, [client_core, scheduler_core])  # the client and its scheduler
                client.wait_for_workers(count)
                results[count]["local"] = reports_per_second(client, reports_per_worker * count, repeats)
        finally:
            os.sched_setaffinity(0, affinity)
    return results


def far_lines(results, cores, load_before, load_after):
    lines = [
        "CPython {}, distributed {}, cores {}; load average {:.1f} before, {:.1f} after".format(
            platform.python_version(), distributed.__version__, ",".join(map(str, cores)), load_before[0],
            load_after[0]),
        "{:>6} {:>10} {:>9} {:>11} {:>14} {:>10} {:>9} {:>11}".format(
            "hosts", "far rep/s", "speedup", "client ms", "scheduler ms", "local rep/s", "speedup", "client ms"),
    ]
    far_one = results[min(results)]["far"][0] / min(results)
    local_one = results[min(results)]["local"][0] / min(results)
    for count, row in results.items():
        far, local = row["far"], row["local"]
        lines.append("{:>6} {:>10.1f} {:>9.2f} {:>11.1f} {:>14.1f} {:>11.1f} {:>9.2f} {:>11.1f}".format(
            count, far[0], far[0] / far_one, far[1], far[2], local[0], local[0] / local_one, local[1]))
    lines.append("client ms, scheduler ms: CPU time per report of the client process (local: with its scheduler "
                 "in it) and of the far scheduler")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=lambda text: [int(n) for n in text.split(",")], default=default_workers())
    parser.add_argument("--charts-per-worker", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "bench"))
    parser.add_argument("--hosts", type=lambda text: [int(n) for n in text.split(",")],
                        help="reports per second over far worker hosts, e.g. 1,2,4 (needs root)")
    parser.add_argument("--reports-per-worker", type=int, default=20)
    parser.add_argument("--cores", type=cores_of, help="the cores to pin the far hosts to (default: the usable ones)")
    parser.add_argument("--far-client", metavar="ADDRESS", help=argparse.SUPPRESS)
    parser.add_argument("--scheduler-pid", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.far_client:
        far_client(args.far_client, args.hosts[0], args.reports_per_worker * args.hosts[0], args.repeats,
                   args.scheduler_pid)
        return 0
    if args.hosts:
        import pathlib

        cores = args.cores or sorted(os.sched_getaffinity(0))
        folder = pathlib.Path(tempfile.mkdtemp(prefix="recipes-hosts-"))
        load_before = os.getloadavg()
        try:
            results = measure_far(args.hosts, cores, args.reports_per_worker, args.repeats, folder)
        finally:
            shutil.rmtree(str(folder), ignore_errors=True)
        lines = far_lines(results, cores, load_before, os.getloadavg())
        print("\n".join(lines))
        os.makedirs(args.out, exist_ok=True)
        path = os.path.join(args.out, "hosts-{}.{}.txt".format(*sys.version_info[:2]))
        with open(path, "w") as table:
            table.write("\n".join(lines) + "\n")
        print("table: {}".format(path))
        return 0

    shm = "/dev/shm"
    memory = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    images_dir = tempfile.mkdtemp(prefix="recipes-scaling-", dir=memory)
    config = example_recipes.register(Config(current_template_types=[OutputType.MD], images_dir=images_dir))
    store = RecipesStore(config.recipes, config, None)
    load_before = os.getloadavg()
    try:
        rates = measure(args.workers, store, args.charts_per_worker, args.repeats)
    finally:
        shutil.rmtree(images_dir, ignore_errors=True)
    load_after = os.getloadavg()

    lines = table_lines(rates, load_before, load_after)
    print("\n".join(lines))
    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, "scaling-{}.{}".format(*sys.version_info[:2]))
    with open(stem + ".txt", "w") as table:
        table.write("\n".join(lines) + "\n")
    plot(rates, stem + ".png", "The sine chart on Dask workers, CPython {}.{}, best of {} rounds".format(
        sys.version_info[0], sys.version_info[1], args.repeats))
    print("table and plot: {}.txt, {}.png".format(stem, stem))
    return 0


if __name__ == "__main__":
    sys.exit(main())
