"""Renders many copies of the example reports on a Dask cluster or a process pool.

    python examples/render_many.py [OUT_DIR] [--copies N]
        [--workers N | --scheduler tcp://HOST:PORT [--connect-timeout S] | --pool N]

Each copy is one Markdown and one DOCX report, OUT_DIR/report-0001.md and
OUT_DIR/report-0001.docx and so on, each with its text, table and chart; the
charts of a report go to OUT_DIR/images/report-0001-md/ (a folder of its own,
emptied when that report starts, its earlier charts put back if it fails). By default the reports are rendered on a
Dask LocalCluster of --workers worker processes that this script starts and
stops; --scheduler hands them to a running Dask scheduler instead, and --pool
to a local pool of spawned processes (concurrent.futures). OUT_DIR defaults
to out/many/ at the top of the repository.

What travels to a worker, by pickling, is the task function (by name) and a
store: RecipesStore pickles with its recipes mapping, the host configuration
and the logger, and the recipe functions in that mapping go by name. So the
workers must be able to import this folder, examples/host and the module, and
must reach OUT_DIR: the reports and charts are written by the workers. Workers
started by this script inherit its sys.path; workers of a scheduler of one's
own need, for instance, PYTHONPATH=examples:examples/host, and one thread
each (`dask worker --nthreads 1 ADDRESS`), since pyplot keeps one set of open
figures per process.

A report is written to a temporary name and renamed when it is complete (see
render.render), so a worker that dies leaves no half-written report (and the
temporary file of a report that failed is removed at the end). Reports that
fail are listed at the end with their error, and the exit status is 1.
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import sys

import matplotlib.pyplot as plt

import render  # before the host: it puts examples/host on sys.path

import docx_template
import example_recipes
from tarvek.utils.recipes import RecipesStore

DEFAULT_OUT = os.path.join(render.DEFAULT_OUT, "many")
FORMATS = ("md", "docx")


def render_report(store, template_path, report_path):
    """Runs on a worker: renders one report with the store it was handed,
    into a fresh images folder (the store's config.images_dir), as the
    example host renders one. Figures that a failed render leaves open are
    closed, so the worker can go on."""
    config = store.config
    open_before = set(plt.get_fignums())
    try:
        with render.fresh_images_dir(config.images_dir):
            render.render(template_path, report_path, config, store.logger, store=store)
    except BaseException:
        for number in set(plt.get_fignums()) - open_before:
            plt.close(number)
        raise
    return report_path


def report_names(copies):
    return ["report-{:04d}.{}".format(index, kind) for index in range(1, copies + 1) for kind in FORMATS]


def render_copies(executor, out_dir, copies, register=example_recipes.register):
    """Renders `copies` copies of both reports into `out_dir` through
    `executor` (anything with concurrent.futures' submit: a process pool, or
    a Dask client's get_executor()). `register(config)` sets the recipes of
    each report's configuration. Returns the paths of the reports written and
    {report path: "ErrorType: message"} for those that failed, both sorted."""
    out_dir = os.path.abspath(out_dir)
    os.makedirs(os.path.join(out_dir, "templates"), exist_ok=True)
    templates = {
        "md": render.MD_TEMPLATE,
        "docx": docx_template.build(os.path.join(out_dir, "templates", "report.docx")),
    }
    logger = render.make_logger()
    futures = {}
    for name in report_names(copies):
        stem, kind = name.rsplit(".", 1)
        images_dir = os.path.join(out_dir, "images", "{}-{}".format(stem, kind))
        config = register(render.Config(images_dir=images_dir))
        store = RecipesStore(config.recipes, config, logger)
        report_path = os.path.join(out_dir, name)
        futures[executor.submit(render_report, store, templates[kind], report_path)] = report_path

    written, failed = [], {}
    for future in concurrent.futures.as_completed(futures):
        error = future.exception()
        if error is None:
            written.append(future.result())
        else:
            report_path = futures[future]
            failed[report_path] = "{}: {}".format(type(error).__name__, error)
            # A worker killed between writing and renaming leaves its
            # temporary file; the task is over, so nothing writes it now.
            for temporary in render.leftover_temporaries(report_path):
                os.unlink(temporary)
    return sorted(written), dict(sorted(failed.items()))


def connect(address, timeout):
    """A Dask client of the scheduler at `address`; SystemExit with a clear
    message when none answers there within `timeout` seconds."""
    from distributed import Client

    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError, concurrent.futures.TimeoutError) as error:
        raise SystemExit(
            "no Dask scheduler answered at {} within {:g} s ({}: {})".format(
                address, timeout, type(error).__name__, error
            )
        ) from None


def local_cluster(workers):
    """A LocalCluster of `workers` worker processes of one thread each: pyplot
    keeps one set of open figures per process. Its scheduler's HTTP server
    takes any free port, so that clusters side by side do not contend for
    8787."""
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")


def run(args):
    if args.pool:
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(args.pool, mp_context=context) as pool:
            return render_copies(pool, args.out_dir, args.copies)
    if args.scheduler:
        client, cluster = connect(args.scheduler, args.connect_timeout), None
    else:
        cluster = local_cluster(args.workers)
        client = cluster.get_client()
    try:
        # pure=False: every report is a task of its own, whatever its arguments.
        return render_copies(client.get_executor(pure=False), args.out_dir, args.copies)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir", nargs="?", default=DEFAULT_OUT)
    parser.add_argument("--copies", type=int, default=10, help="copies of each report (default 10)")
    engine = parser.add_mutually_exclusive_group()
    engine.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1),
                        help="worker processes of the LocalCluster (default: 4, or fewer cores)")
    engine.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, e.g. tcp://host:8786")
    engine.add_argument("--pool", type=int, metavar="N", help="a local pool of N spawned processes instead of Dask")
    parser.add_argument("--connect-timeout", type=float, default=10.0, metavar="S",
                        help="seconds to wait for --scheduler to answer (default 10)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    written, failed = run(args)
    for report in written:
        print(report)
    for report, error in failed.items():
        print("FAILED {}: {}".format(report, error))
    print("{} reports written, {} failed".format(len(written), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
