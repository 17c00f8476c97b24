"""What handing a report back costs examples/render_many.py, against a worker
that writes into a shared output folder in place.

A worker of render_many renders into a scratch folder of its own
(render_report) and returns the report's bytes and its charts'; the client
writes them (write_report). Writing in place, the worker would render
straight into the output folder, as render.render does. This measures, per
report kind (Markdown, DOCX), in one process and --rounds times each, the
median of:

- in place: render.render into the output folder (the charts there too);
- scratch: render_report, the scratch folder written, read back and removed;
- write: write_report of what render_report returned, on the client;
- pickle: pickling and unpickling what render_report returned (what Dask
  does to send it);

and, on a LocalCluster of one worker process, the median time of a task that
returns a report's bytes, against one that returns None: what the hand-back
itself costs over Dask's TCP on this machine. It prints the bytes per report
too.

    python bench/transfer.py [--rounds N]
"""
import argparse
import os
import pickle
import platform
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "examples"))
os.environ.setdefault("MPLBACKEND", "Agg")

import render  # noqa: E402  (puts examples/host on the path)
import render_many  # noqa: E402
import example_recipes  # noqa: E402
from tarvek.utils.recipes import RecipesStore  # noqa: E402


def median_ms(times):
    return statistics.median(times) * 1e3


def store_for(out_dir, name, logger):
    config = example_recipes.register(render.Config(images_dir=render_many.images_dir_of(out_dir, name)))
    return RecipesStore(config.recipes, config, logger)


def in_process(rounds, folder):
    """{kind: {step: median ms, "bytes": report + charts}}."""
    templates = render_many.templates()
    logger = render.make_logger()
    results = {}
    for kind, (template_name, template_bytes) in templates.items():
        template_path = os.path.join(folder, template_name)
        with open(template_path, "wb") as stream:
            stream.write(template_bytes)
        steps = {"in place": [], "scratch": [], "write": [], "pickle": []}
        size = 0
        for index in range(rounds + 2):  # the first two warm up
            name = "report-{:04d}.{}".format(index, kind)
            place, back = os.path.join(folder, "in-place"), os.path.join(folder, "handed-back")
            store = store_for(place, name, logger)
            os.makedirs(store.config.images_dir)
            started = time.perf_counter()
            render.render(template_path, os.path.join(place, name), store.config, logger, store=store)
            in_place = time.perf_counter() - started

            store = store_for(back, name, logger)
            started = time.perf_counter()
            rendered = render_many.render_report(store, (template_name, template_bytes), name)
            scratch = time.perf_counter() - started
            started = time.perf_counter()
            render_many.write_report(back, name, rendered)
            write = time.perf_counter() - started
            started = time.perf_counter()
            pickle.loads(pickle.dumps(rendered, protocol=pickle.HIGHEST_PROTOCOL))
            pickled = time.perf_counter() - started
            if index >= 2:
                for step, seconds in zip(steps, (in_place, scratch, write, pickled)):
                    steps[step].append(seconds)
                size = len(rendered[0]) + sum(map(len, rendered[1].values()))
        results[kind] = dict({step: median_ms(times) for step, times in steps.items()}, bytes=size)
    return results


def payload(size):
    return b"x" * size if size else None


def timed_task(client, size):
    started = time.perf_counter()
    client.submit(payload, size, pure=False).result()
    return time.perf_counter() - started


def over_dask(rounds, sizes):
    """{size: median ms of one task returning `size` bytes}, 0 for None."""
    import distributed

    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        for size in sizes:
            timed_task(client, size)
        times = {size: [] for size in sizes}
        for _ in range(rounds):
            for size in sizes:
                times[size].append(timed_task(client, size))
    return {size: median_ms(values) for size, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()
    import distributed

    load_before = os.getloadavg()
    folder = tempfile.mkdtemp(prefix="recipes-transfer-")
    try:
        local = in_process(args.rounds, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sizes = [0] + [local[kind]["bytes"] for kind in render_many.FORMATS]
    remote = over_dask(args.rounds, sizes)
    print("CPython {}, distributed {}; {} rounds; load average {:.1f} before, {:.1f} after".format(
        platform.python_version(), distributed.__version__, args.rounds, load_before[0], os.getloadavg()[0]))
    print("{:>6} {:>9} {:>10} {:>10} {:>8} {:>8} {:>12} {:>11}".format(
        "kind", "bytes", "in place", "scratch", "write", "pickle", "Dask return", "extra"))
    for kind in render_many.FORMATS:
        row = local[kind]
        dask_return = remote[row["bytes"]] - remote[0]
        extra = row["scratch"] - row["in place"] + row["write"] + dask_return
        print("{:>6} {:>9,} {:>8.2f}ms {:>8.2f}ms {:>6.2f}ms {:>6.2f}ms {:>10.2f}ms {:>5.2f}ms {:>3.0%}".format(
            kind, row["bytes"], row["in place"], row["scratch"], row["write"], row["pickle"], dask_return, extra,
            extra / row["in place"]))
    print("a task returning None: {:.2f} ms".format(remote[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
