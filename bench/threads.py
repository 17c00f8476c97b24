"""Text and table renders per second from N threads in one process against N
processes, N = 1, 2, 4, 8 (capped at the usable cores, or --workers).

A render is one `text_recipe` and one `table_recipe` call. Every worker, a
thread or a process, makes the same fixed number of renders, so N workers do
N times the work of one; renders per second is all of it over the time from
the first worker's start to the last one's end (the workers start together at
a barrier, after a warm-up). These ways take turns in each of --repeats
rounds, the best round of each counting:

  threads, a store each   N threads, each with its own store, configuration
                          and recipes mapping, as a host rendering N reports
                          at once makes them;
  threads, one store      N threads sharing one store;
  threads, plain store    as the first, with the same class in plain Python
                          (bench/plain_store.py, (b) of bench/run.py);
  threads, no store       as the first, with the floor of bench/run.py, the
                          recipe called straight from the mapping (and the
                          table handed to format_table), in a function;
  processes               N processes (spawned), a store each.

The last three tell whether what keeps threads from scaling is the store:
the plain store and the floor run the same recipes without it.

Two workloads, from bench/standin_host.py, whose format_table returns the
table itself: "stand-in", the benchmark's own recipes (an addition, a fixed
object), where the store's own work is most of a render; and "realistic", a
recipe that computes a short series and describes it in a sentence, and one
that groups it into a list of rows.

It prints renders per second and the speed-up over one worker of the same
way, the memory of the workers at the largest N (PSS: the threads' one
process, or all the worker processes together), and whether the GIL is
enabled. On a free-threaded build it measures with the GIL as the interpreter
has it (off, unless something turned it on), then runs itself once more with
PYTHON_GIL=1, unless PYTHON_GIL is set already.

    python bench/threads.py [--workers 1,2,4,8] [--repeats N] [--quick]
"""
import argparse
import multiprocessing
import os
import platform
import subprocess
import sys
import sysconfig
import threading
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The stand-in host package (tarvek.base.enums, tarvek.utils.utils).
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
sys.path.insert(0, HERE)
os.environ.setdefault("MPLBACKEND", "Agg")
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

# An extension module that does not declare that it runs without the GIL
# turns the GIL on as it loads, with a RuntimeWarning: these are kept to be
# reported, since they decide what the threads' rows mean.
with warnings.catch_warnings(record=True) as GIL_WARNINGS:
    warnings.simplefilter("always", RuntimeWarning)
    import plain_store  # noqa: E402
    import standin_host  # noqa: E402
    import tarvek.utils.recipes as compiled  # noqa: E402
    from standin import Config  # noqa: E402
    from tarvek.base.enums import OutputType  # noqa: E402

# name: (text recipe, table recipe, their entries, renders per worker)
WORKLOADS = {
    "stand-in": ("foo", "table", {"foo": [standin_host.add, {"n1": 2, "n2": 5}],
                                  "table": [standin_host.table, {}]}, 500_000),
    "realistic": ("summary", "rows", {"summary": [standin_host.summary, {"count": 48, "unit": "ms"}],
                                      "rows": [standin_host.rows, {"count": 48, "width": 8}]}, 10_000),
}
THREADS_EACH, THREADS_SHARED, THREADS_PLAIN, THREADS_FLOOR, PROCESSES = WAYS = (
    "threads, a store each", "threads, one store", "threads, plain store", "threads, no store", "processes")
WARM_UP = 200


def usable_cores():
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return list(range(os.cpu_count() or 1))


def default_workers():
    top = min(8, len(usable_cores()))
    return [n for n in (1, 2, 4, 8) if n < top] + [top]


def gil_enabled():
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    return True if is_enabled is None else is_enabled()


def free_threaded_build():
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def make_store(workload, store_class=None):
    """A store of its own: configuration, recipes mapping and all."""
    recipes = {name: [entry[0], dict(entry[1])] for name, entry in WORKLOADS[workload][2].items()}
    config = Config(recipes=recipes, current_template_types=[OutputType.MD])
    return (store_class or compiled.RecipesStore)(recipes, config, standin_host.Logger())


def floor_calls(store):
    """text_recipe and table_recipe without a store: the floor's statements."""
    recipes, config, format_table = store.recipes, store.config, standin_host.format_table

    def text(name):
        entry = recipes[name]
        return entry[0](**entry[1])

    def table(name):
        entry = recipes[name]
        return format_table(entry[0](**entry[1]), config, table_name="custom_recipe_table_" + name)

    return text, table


def renderer(way, workload, shared):
    """The (text, table) calls of one worker."""
    if way == THREADS_SHARED:
        store = shared
    else:
        store = make_store(workload, plain_store.RecipesStore if way == THREADS_PLAIN else None)
    if way == THREADS_FLOOR:
        return floor_calls(store)
    return store.text_recipe, store.table_recipe


def render(calls, text, table, count):
    text_recipe, table_recipe = calls
    for _ in range(count):
        text_recipe(text)
        table_recipe(table)


def run_worker(calls, workload, renders, barrier):
    """Warms up, waits for the others, renders; returns (start, end), taken
    with perf_counter, one clock for every process on Linux."""
    text, table = WORKLOADS[workload][:2]
    render(calls, text, table, WARM_UP)
    barrier.wait()
    start = time.perf_counter()
    render(calls, text, table, renders)
    return start, time.perf_counter()


def resident_mib():
    """This process's proportional set size (shared pages split among the
    processes that map them), or its peak resident set where there is no PSS."""
    try:
        with open("/proc/self/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def process_main(workload, renders, barrier, results):
    standin_host.bind_host_functions(compiled)
    span = run_worker(renderer(PROCESSES, workload, None), workload, renders, barrier)
    results.put(span + (resident_mib(),))


def measure_threads(way, workload, workers, renders):
    barrier = threading.Barrier(workers)
    shared = make_store(workload)
    calls = [renderer(way, workload, shared) for _ in range(workers)]
    spans = [None] * workers

    def work(index):
        spans[index] = run_worker(calls[index], workload, renders, barrier)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if None in spans:
        raise RuntimeError("a worker thread failed")
    return spans, resident_mib()


def measure_processes(workload, workers, renders, context):
    barrier = context.Barrier(workers)
    results = context.Queue()
    processes = [context.Process(target=process_main, args=(workload, renders, barrier, results))
                 for _ in range(workers)]
    for process in processes:
        process.start()
    outcomes = [results.get(timeout=600) for _ in processes]
    for process in processes:
        process.join()
        if process.exitcode != 0:
            raise RuntimeError("a worker process exited with {}".format(process.exitcode))
    return [outcome[:2] for outcome in outcomes], sum(outcome[2] for outcome in outcomes)


def measure(workload, worker_counts, renders, repeats):
    """{(way, N): (renders per second, MiB)} of each one's best round."""
    context = multiprocessing.get_context("spawn")
    best = {}
    for _ in range(repeats):
        for workers in worker_counts:
            for way in WAYS:
                if way == PROCESSES:
                    spans, mib = measure_processes(workload, workers, renders, context)
                else:
                    spans, mib = measure_threads(way, workload, workers, renders)
                wall = max(end for _, end in spans) - min(start for start, _ in spans)
                rate = workers * renders / wall
                if rate > best.get((way, workers), (0.0,))[0]:
                    best[way, workers] = (rate, mib)
    return best


def speedup(best, way, workers, worker_counts):
    """Over one worker of the same way (or the fewest measured, per worker)."""
    fewest = worker_counts[0]
    return best[way, workers][0] / (best[way, fewest][0] / fewest)


def table_lines(workload, best, worker_counts, renders):
    text, table, entries = WORKLOADS[workload][:3]
    lines = [
        "workload {!r}: text_recipe({!r}) + table_recipe({!r}) per render ({}, {}), {:,} renders per worker; "
        "renders/s (speed-up)".format(workload, text, table, entries[text][0].__name__,
                                      entries[table][0].__name__, renders),
        "{:<22}".format("workers") + "".join("{:>22}".format(n) for n in worker_counts),
    ]
    for way in WAYS:
        lines.append("{:<22}".format(way) + "".join(
            "{:>22}".format("{:,.0f} ({:.2f})".format(best[way, n][0], speedup(best, way, n, worker_counts)))
            for n in worker_counts))
    top = worker_counts[-1]
    lines.append("memory at {} workers (PSS): threads {:.0f} MiB in one process, processes {:.0f} MiB in {}".format(
        top, best[THREADS_EACH, top][1], best[PROCESSES, top][1], top))
    return lines


def gain_lines(results, worker_counts):
    """What a host that renders in threads gains, at the largest N."""
    top = worker_counts[-1]
    lines = []
    for workload, best in results.items():
        lines.append(
            "{}: {} threads render {:.2f}x as fast as one (one store {:.2f}x, plain store {:.2f}x, no store "
            "{:.2f}x), {} processes {:.2f}x; threads give {:.2f} of the processes' rate".format(
                workload, top, *[speedup(best, way, top, worker_counts) for way in WAYS[:4]], top,
                speedup(best, PROCESSES, top, worker_counts),
                best[THREADS_EACH, top][0] / best[PROCESSES, top][0]))
    if gil_enabled():
        lines.append("With the GIL, threads take turns: the threads' rows stay near one worker's rate, whatever N; "
                     "only processes scale.")
    return lines


CHARTS_NOTE = """\
Charts are not measured here: chart_recipe goes through matplotlib.pyplot (the
recipe's plt.subplots, the store's plt.close(fig)), whose figure registry is
one per process and unguarded (pyplot numbers a new figure max(open numbers)
+ 1, so two threads can take the same number), and matplotlib documents that
it is not thread-safe, leaving the locks to the user; a Figure's draw also
holds one process-wide lock (Figure._render_lock), so the drawing itself does
not run in parallel. Charts from threads need one lock around pyplot (around
the whole chart_recipe call), which runs them one at a time; to render charts
in parallel, use processes (bench/scaling.py)."""


def header(worker_counts, repeats):
    cores = usable_cores()
    flavour = "free-threaded build" if free_threaded_build() else "GIL build"
    lines = ["CPython {} ({}, {}), GIL {}{}; {} usable cores ({}); best of {} rounds; load average {:.1f}".format(
        platform.python_version(), platform.machine(), flavour, "enabled" if gil_enabled() else "disabled",
        " (PYTHON_GIL={})".format(os.environ["PYTHON_GIL"]) if "PYTHON_GIL" in os.environ else "",
        len(cores), ",".join(map(str, cores)), repeats, os.getloadavg()[0])]
    for warning in GIL_WARNINGS:
        if "GIL" in str(warning.message):
            lines.append("note: {}".format(warning.message))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=lambda text: [int(n) for n in text.split(",")], default=None)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a tenth of the renders, one round (a smoke run)")
    args = parser.parse_args()
    worker_counts = sorted(args.workers or default_workers())
    repeats = 1 if args.quick else args.repeats

    standin_host.bind_host_functions(compiled, plain_store)
    print("\n".join(header(worker_counts, repeats)), flush=True)
    results = {}
    for workload in WORKLOADS:
        renders = WORKLOADS[workload][3] // (10 if args.quick else 1)
        results[workload] = measure(workload, worker_counts, renders, repeats)
        print("\n".join(table_lines(workload, results[workload], worker_counts, renders)), flush=True)
    print("load average {:.1f} at the end".format(os.getloadavg()[0]))
    print("\n".join(gain_lines(results, worker_counts)))
    print(CHARTS_NOTE, flush=True)

    if free_threaded_build() and "PYTHON_GIL" not in os.environ:
        print("", flush=True)
        return subprocess.call([sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                               env=dict(os.environ, PYTHON_GIL="1"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
