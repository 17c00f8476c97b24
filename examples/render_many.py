"""Renders many copies of the example reports on a Dask cluster or a process pool.

    python examples/render_many.py [OUT_DIR] [--copies N] [--quiet]
        [--workers N | --scheduler tcp://HOST:PORT [--connect-timeout S] | --pool N]
        [--no-worker-limit S]

Each copy is one Markdown and one DOCX report, OUT_DIR/report-0001.md and
OUT_DIR/report-0001.docx and so on, each with its text, table and chart; the
charts of a report go to OUT_DIR/images/report-0001-md/ (a folder of its own,
emptied when that report starts, its earlier charts put back if it fails). By
default the reports are rendered on a Dask LocalCluster of --workers worker
processes that this script starts and stops; --scheduler hands them to a
running Dask scheduler instead, and --pool to a local pool of spawned
processes (concurrent.futures). OUT_DIR defaults to out/many/ at the top of
the repository.

What travels to a worker, by pickling, is the task function (by name) and a
store: RecipesStore pickles with its recipes mapping, the host configuration
and the logger, and the recipe functions in that mapping go by name. A Dask
scheduler unpickles the tasks too. So the scheduler and every worker must be
able to import this folder, examples/host and the module (the module and a
host installed into their environments, and for the example the same
PYTHONPATH=examples:examples/host), and the workers must reach OUT_DIR: the
reports and charts are written by the workers. Workers started by this
script inherit its sys.path. Workers of a scheduler of one's own run one
thread each (`dask worker --nthreads 1 ADDRESS`), since pyplot keeps one set
of open figures per process.

A report is written to a temporary name and renamed when it is complete (see
render.render), so a worker that dies leaves no half-written report; a report
that does not complete leaves no file of its own (its temporary file and its
charts go; the charts of an earlier report at that path are put back). While
a Dask scheduler has no worker for --no-worker-limit seconds, the run stops
and lists the reports that did not finish. Progress goes to the standard
error stream: a bar on a terminal, a line every 10 seconds otherwise. The
run ends with the reports that failed, each with its error, and a summary;
the exit status is 0 when every report was written, 1 when any was not, and
2 for bad arguments.
"""
import argparse
import concurrent.futures
import math
import multiprocessing
import os
import re
import socket
import sys
import tempfile
import threading
import time

import matplotlib.pyplot as plt

import render  # before the host: it puts examples/host on sys.path

import docx_template
import example_recipes
from tarvek.utils.recipes import RecipesStore

DEFAULT_OUT = os.path.join(render.DEFAULT_OUT, "many")
FORMATS = ("md", "docx")
PROG = "render_many.py"

# How long the run waits for a cluster it starts and for one it closes. Both
# are generous: on a loaded machine starting worker processes takes long,
# and a slow start is not a failure; a slow close after every report was
# written is only a warning.
START_LIMIT = 300.0
CLOSE_LIMIT = 60.0
# How often the run looks at the scheduler's workers, and how often it
# prints a progress line when the standard error stream is not a terminal.
WATCH_EVERY = 1.0
PROGRESS_EVERY = 10.0

SCHEDULER_ADDRESS = re.compile(r"\A(?:(tcp|tls|ws|wss)://)?(\[[0-9a-fA-F:.]+\]|[^\s/:\[\]]+):([0-9]{1,5})\Z")


def say(text):
    print("{}: {}".format(PROG, text), file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- one report, on a worker

def render_report(store, template_path, report_path):
    """Runs on a worker: renders one report with the store it was handed,
    into a fresh images folder (the store's config.images_dir), as the
    example host renders one. What an earlier try of this report left when
    its worker was killed goes first. Figures that a failed render leaves
    open are closed, so the worker can go on."""
    config = store.config
    render.discard_unfinished(report_path, config.images_dir)
    open_before = set(plt.get_fignums())
    try:
        with render.fresh_images_dir(config.images_dir):
            render.render(template_path, report_path, config, store.logger, store=store)
    except BaseException:
        for number in set(plt.get_fignums()) - open_before:
            plt.close(number)
        raise
    return report_path


def finished_in_this_run(report_path, out_dir, run_started):
    """Whether the report of a failed task is there whole all the same,
    renamed into place by this run. Its task is over, so what its worker
    left of it can go first (the folder its charts were moved aside into)."""
    render.discard_unfinished(report_path, images_dir_of(out_dir, os.path.basename(report_path)))
    return os.path.exists(report_path) and os.stat(report_path).st_mtime_ns >= run_started


def report_names(copies):
    return ["report-{:04d}.{}".format(index, kind) for index in range(1, copies + 1) for kind in FORMATS]


def images_dir_of(out_dir, name):
    stem, kind = name.rsplit(".", 1)
    return os.path.join(out_dir, "images", "{}-{}".format(stem, kind))


# --------------------------------------------------------------------------- progress

class Progress:
    """done / failed / total with rate and time left, on the standard error
    stream: a tqdm bar updated in place on a terminal, a plain line every
    PROGRESS_EVERY seconds (and at the end) for logs; nothing when quiet.
    tqdm: a small, maintained library with no dependencies of its own that
    draws the bar the same for the pool and for Dask (Dask's own progress
    bar follows Dask futures only)."""

    def __init__(self, total, quiet=False, stream=None):
        self.total, self.done, self.failed = total, 0, 0
        self.stream = sys.stderr if stream is None else stream
        self.quiet = quiet
        self.started = self.last_line = time.monotonic()
        self.bar = None
        if not quiet and self.stream.isatty():
            from tqdm import tqdm

            # A terminal that tells no size (0 x 0, as a bare pseudo-terminal
            # does) is taken as 80 x 24: tqdm hides a bar below the last row.
            try:
                size = os.get_terminal_size(self.stream.fileno())
            except OSError:
                size = os.terminal_size((0, 0))
            known = size.columns > 0 and size.lines > 0
            self.bar = tqdm(total=total, unit="report", file=self.stream, dynamic_ncols=known,
                            ncols=None if known else 80, nrows=None if known else 24)
            self.bar.set_postfix(failed=0)

    def update(self, ok):
        self.done += 1
        self.failed += 0 if ok else 1
        if self.bar is not None:
            self.bar.set_postfix(failed=self.failed, refresh=False)
            self.bar.update(1)
        elif not self.quiet and time.monotonic() - self.last_line >= PROGRESS_EVERY:
            self.line()

    def tick(self):
        if self.bar is None and not self.quiet and time.monotonic() - self.last_line >= PROGRESS_EVERY:
            self.line()

    def line(self):
        self.last_line = time.monotonic()
        elapsed = self.last_line - self.started
        rate = self.done / elapsed if elapsed > 0 else 0.0
        left = ""
        if rate and self.done < self.total:
            left = ", about {:.0f} s left".format((self.total - self.done) / rate)
        print("{}: {}/{} reports done, {} failed, {:.1f} reports/s{}".format(
            PROG, self.done, self.total, self.failed, rate, left), file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
        elif not self.quiet and self.done:
            self.line()


# --------------------------------------------------------------------------- many reports

def render_copies(executor, out_dir, copies, register=example_recipes.register, progress=None,
                  has_workers=None, no_worker_limit=None):
    """Renders `copies` copies of both reports into `out_dir` through
    `executor` (anything with concurrent.futures' submit: a process pool, or
    a Dask client's get_executor()). `register(config)` sets the recipes of
    each report's configuration. `has_workers()`, when given, is asked every
    second whether anything can run the tasks; after `no_worker_limit`
    seconds of no, the reports not yet done fail as not finished. Returns the
    paths of the reports written and {report path: "ErrorType: message"} for
    those that were not, both sorted. A report that was not written leaves
    no file of its own."""
    out_dir = os.path.abspath(out_dir)
    os.makedirs(os.path.join(out_dir, "templates"), exist_ok=True)
    templates = {
        "md": render.MD_TEMPLATE,
        "docx": docx_template.build(os.path.join(out_dir, "templates", "report.docx")),
    }
    # Written at the start of this run, on the reports' file system: a report
    # at least as new was written by this run.
    run_started = os.stat(templates["docx"]).st_mtime_ns
    logger = render.make_logger()
    progress = progress or Progress(2 * copies, quiet=True)
    futures = {}
    for name in report_names(copies):
        kind = name.rsplit(".", 1)[1]
        config = register(render.Config(images_dir=images_dir_of(out_dir, name)))
        store = RecipesStore(config.recipes, config, logger)
        report_path = os.path.join(out_dir, name)
        futures[executor.submit(render_report, store, templates[kind], report_path)] = report_path

    written, failed = [], {}
    pending = set(futures)
    no_workers_since = None
    while pending:
        done, pending = concurrent.futures.wait(pending, timeout=WATCH_EVERY,
                                                return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            report_path = futures[future]
            error = future.exception()
            if error is not None and finished_in_this_run(report_path, out_dir, run_started):
                # Its worker wrote it whole and died before its answer
                # reached the scheduler (which then fails the task).
                error = None
            if error is None:
                written.append(report_path)
            else:
                failed[report_path] = "{}: {}".format(type(error).__name__, error)
            progress.update(error is None)
        progress.tick()
        if has_workers is None or not pending:
            continue
        if has_workers():
            no_workers_since = None
        elif no_workers_since is None:
            no_workers_since = time.monotonic()
        elif time.monotonic() - no_workers_since >= no_worker_limit:
            say("the Dask scheduler has had no worker for {:g} s: stopping, {} reports not finished".format(
                no_worker_limit, len(pending)))
            executor.shutdown(wait=False)  # cancels the tasks
            for future in pending:
                future.cancel()
                failed[futures[future]] = "NotFinished: no worker for {:g} s".format(no_worker_limit)
            pending = set()
    # A failed task is over: nothing writes its report now, so what a killed
    # worker left of it can go.
    for report_path in failed:
        render.discard_unfinished(report_path, images_dir_of(out_dir, os.path.basename(report_path)))
    return sorted(written), dict(sorted(failed.items()))


# --------------------------------------------------------------------------- Dask and the pool

def probe(address, timeout):
    """SystemExit at once when nothing listens at a tcp:// `address` or its
    host does not resolve; a Dask client would retry until its timeout."""
    scheme, host, port = SCHEDULER_ADDRESS.match(address).groups()
    if scheme not in (None, "tcp"):
        return
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=timeout).close()
    except ConnectionRefusedError:
        raise SystemExit("{}: no Dask scheduler at {}: connection refused".format(PROG, address)) from None
    except socket.gaierror as error:
        raise SystemExit("{}: no Dask scheduler at {}: cannot resolve {} ({})".format(PROG, address, host, error)) from None
    except OSError:
        pass  # no answer in time, or unreachable: the client says so below


def connect(address, timeout):
    """A Dask client of the scheduler at `address`; SystemExit with a clear
    message when none answers there within `timeout` seconds."""
    from distributed import Client

    probe(address, timeout)
    # Client's own timeout does not cover a peer that takes the connection
    # and never answers (the current distributed waits for its handshake for
    # good), so the wait is bounded here too; a little later than the
    # client's, which says more when it fires.
    outcome = []

    def connecting():
        try:
            outcome.append(Client(address, timeout=timeout))
        except BaseException as error:  # handed to the caller below
            outcome.append(error)

    thread = threading.Thread(target=connecting, name="connect " + address, daemon=True)
    thread.start()
    thread.join(timeout + 5)
    if not outcome:
        error = TimeoutError("no answer")
    elif isinstance(outcome[0], (OSError, TimeoutError, concurrent.futures.TimeoutError)):
        error = outcome[0]
    elif isinstance(outcome[0], BaseException):
        raise outcome[0]
    else:
        return outcome[0]
    raise SystemExit("{}: no Dask scheduler answered at {} within {:g} s ({}: {})".format(
        PROG, address, timeout, type(error).__name__, error))


def local_cluster(workers):
    """A LocalCluster of `workers` worker processes of one thread each: pyplot
    keeps one set of open figures per process. Its scheduler's HTTP server
    takes any free port, so that clusters side by side do not contend for
    8787. Workers slow to start are waited for up to START_LIMIT seconds."""
    import dask
    from distributed import LocalCluster

    seconds = "{:g}s".format(START_LIMIT)
    with dask.config.set({"distributed.comm.timeouts.connect": seconds}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                            death_timeout=seconds)


def dashboard_of(client):
    """The dashboard's address, or None when the scheduler serves none (it
    needs bokeh)."""
    try:
        if "dashboard" not in client.scheduler_info().get("services", {}):
            return None
        return client.dashboard_link
    except Exception:
        return None


def close_within(what, close):
    """Runs `close()` for at most CLOSE_LIMIT seconds. By then every report
    has been written or has failed, so a close that is slow or raises is a
    warning that says how long it waited, never the run's failure."""
    outcome = []

    def closing():
        try:
            close()
        except BaseException as error:  # reported below, whatever it is
            outcome.append(error)

    started = time.monotonic()
    thread = threading.Thread(target=closing, name="close " + what, daemon=True)
    thread.start()
    thread.join(CLOSE_LIMIT)
    waited = time.monotonic() - started
    if thread.is_alive():
        say("warning: {} had not closed after {:.0f} s; left to end with this process".format(what, waited))
    elif outcome:
        error = outcome[0]
        say("warning: closing {} failed after {:.1f} s ({}: {})".format(what, waited, type(error).__name__, error))


def run_on_pool(args, progress):
    context = multiprocessing.get_context("spawn")
    pool = concurrent.futures.ProcessPoolExecutor(args.pool, mp_context=context)
    try:
        return render_copies(pool, args.out_dir, args.copies, progress=progress)
    finally:
        def shut_down():
            pool.shutdown(wait=True)

        close_within("the process pool", shut_down)


def run_on_dask(args, progress):
    if args.scheduler:
        client, cluster = connect(args.scheduler, args.connect_timeout), None
    else:
        cluster = local_cluster(args.workers)
        client = cluster.get_client()
    try:
        link = dashboard_of(client)
        if link and not args.quiet:
            say("Dask dashboard: {}".format(link))

        def has_workers():
            return bool(client.scheduler_info().get("workers"))

        # pure=False: every report is a task of its own, whatever its arguments.
        executor = client.get_executor(pure=False)
        return render_copies(executor, args.out_dir, args.copies, progress=progress,
                             has_workers=has_workers, no_worker_limit=args.no_worker_limit)
    finally:
        close_within("the Dask client", lambda: client.close(timeout=CLOSE_LIMIT))
        if cluster is not None:
            close_within("the LocalCluster", lambda: cluster.close(timeout=CLOSE_LIMIT))


# --------------------------------------------------------------------------- arguments

def count(text):
    """A whole number, 1 or more."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a whole number, got {!r}".format(text)) from None
    if value < 1:
        raise argparse.ArgumentTypeError("expected 1 or more, got {}".format(value))
    return value


def seconds(text):
    """A finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number of seconds, got {!r}".format(text)) from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError("expected a number of seconds above 0, got {!r}".format(text))
    return value


def scheduler_address(text):
    match = SCHEDULER_ADDRESS.match(text)
    if not match or not 0 < int(match.group(3)) < 65536:
        raise argparse.ArgumentTypeError(
            "{!r} is not a Dask scheduler address (tcp://HOST:PORT, or tls://, ws://, wss://; the dashboard's "
            "http:// address is not the scheduler's)".format(text))
    return text


def output_folder(text):
    """The folder as an absolute path, once it is sure that it can be made
    and written: its nearest existing ancestor is a folder this process can
    create files in."""
    path = os.path.abspath(text)
    existing = path
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        raise argparse.ArgumentTypeError("{}: {} is not a folder".format(text, existing))
    try:
        os.rmdir(tempfile.mkdtemp(dir=existing, prefix=".render_many-"))
    except OSError as error:
        raise argparse.ArgumentTypeError("{}: cannot write in {} ({})".format(
            text, existing, error.strerror or error)) from None
    return path


def parse_args(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir", nargs="?", default=DEFAULT_OUT, type=output_folder,
                        help="the folder of the reports (default: out/many/ at the top of the repository)")
    parser.add_argument("--copies", type=count, default=10, help="copies of each report (default 10)")
    engine = parser.add_mutually_exclusive_group()
    engine.add_argument("--workers", type=count, default=min(4, os.cpu_count() or 1),
                        help="worker processes of the LocalCluster (default: 4, or fewer cores)")
    engine.add_argument("--scheduler", metavar="ADDRESS", type=scheduler_address,
                        help="a running Dask scheduler, e.g. tcp://host:8786")
    engine.add_argument("--pool", type=count, metavar="N", help="a local pool of N spawned processes instead of Dask")
    parser.add_argument("--connect-timeout", type=seconds, default=10.0, metavar="S",
                        help="seconds to wait for --scheduler to answer (default 10)")
    parser.add_argument("--no-worker-limit", type=seconds, default=60.0, metavar="S",
                        help="stop when the Dask scheduler has had no worker for S seconds (default 60)")
    parser.add_argument("--quiet", action="store_true", help="no progress and no summary; failures only")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    progress = Progress(2 * args.copies, quiet=args.quiet)
    started = time.monotonic()
    try:
        written, failed = (run_on_pool if args.pool else run_on_dask)(args, progress)
    finally:
        progress.close()
    elapsed = time.monotonic() - started
    for report, error in failed.items():
        print("FAILED {}: {}".format(report, error))
    if not args.quiet:
        print("{} reports written to {}, {} failed, in {:.1f} s ({:.2f} reports/s)".format(
            len(written), args.out_dir, len(failed), elapsed, len(written) / elapsed if elapsed > 0 else 0.0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
