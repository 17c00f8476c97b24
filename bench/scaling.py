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

    python bench/scaling.py [--workers 1,2,4,8] [--charts-per-worker N] [--repeats N] [--out OUT]
"""
import argparse
import logging
import contextlib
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
    axes.plot(workers, [one * w for w in workers], linestyle="--", color="grey", label="ideal (one worker's rate x workers)")
    axes.plot(workers, [rates[w][0] for w in workers], marker="o", label="measured (best round)")
    axes.set(xlabel="worker processes", ylabel="charts per second", title=title, xticks=workers)
    axes.set_xlim(left=0)
    axes.set_ylim(bottom=0)
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=lambda text: [int(n) for n in text.split(",")], default=default_workers())
    parser.add_argument("--charts-per-worker", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "bench"))
    args = parser.parse_args()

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
