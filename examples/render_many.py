"""Renders many copies of the example reports on a Dask cluster or a process pool.

    python examples/render_many.py [OUT_DIR] [--copies N] [--resume] [--quiet]
        [--workers N | --scheduler tcp://HOST:PORT [--connect-timeout S] | --pool N]
        [--no-worker-limit S]

Each copy is one Markdown and one DOCX report, OUT_DIR/report-0001.md and
OUT_DIR/report-0001.docx and so on, each with its text, table and chart; the
charts of a report go to OUT_DIR/images/report-0001-md/ (a folder of its
own). By default the reports are rendered on a Dask LocalCluster of
--workers worker processes that this script starts and stops; --scheduler
hands them to a running Dask scheduler instead, and --pool to a local pool
of spawned processes (concurrent.futures). OUT_DIR defaults to out/many/ at
the top of the repository.

What travels to a worker, by pickling, is the task function (by name), a
store and the report's template. RecipesStore pickles with its recipes
mapping, the host configuration and the logger, and the recipe functions in
that mapping go by name. A Dask scheduler unpickles the tasks too. So the
scheduler and every worker must be able to import this folder,
examples/host and the module (the module and a host installed into their
environments, and for the example the same PYTHONPATH=examples:examples/host).
A worker renders into a scratch folder of its own and hands back the report
and its charts; this script writes them into OUT_DIR, so a worker needs
nothing of this machine's disk. Workers of a scheduler of one's own run one
thread each (`dask worker --nthreads 1 ADDRESS`), since pyplot keeps one set
of open figures per process.

A report is written whole or not at all: its charts' folder first, then the
report under a temporary name, renamed when complete; an earlier report at
that path goes first, so a report that is there always has its own charts.
A report that fails leaves an earlier report at its path as it was. With
--resume, the reports that are already there whole are left as they are and
only the others are rendered.

A process pool that loses a worker is replaced, and the reports that were
running in it are tried again, up to three times (the third time alone in a
pool of its own, so that a report that kills its worker takes no other report
with it). While a Dask scheduler has no worker for --no-worker-limit seconds,
the run stops and lists the reports that did not finish.

Ctrl-C (SIGINT) or SIGTERM stops the run: no report starts after it; on the
process pool the reports that are running finish and are written, on Dask
they are cancelled; every process the run started is ended, and the summary
says how many reports were written and how many not finished. A second
signal stops at once, without waiting for what is running. The exit status
is then 130 (SIGINT) or 143 (SIGTERM).

Progress goes to the standard error stream: a bar on a terminal, a line
every 10 seconds otherwise. The run ends with the reports that failed, each
with its error, and a summary; the exit status is 0 when every report was
written (or was there already with --resume), 1 when any was not, 2 for bad
arguments.
"""
import argparse
import collections
import contextlib
import concurrent.futures
import concurrent.futures.process
import logging
import math
import multiprocessing
import os
import re
import shutil
import signal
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
# After a second signal the run ends at once; its workers are dead, so a
# close takes moments, and whatever it takes longer for is left.
STOP_NOW_CLOSE_LIMIT = 5.0
# How often the run looks at its tasks, signals and the scheduler's
# workers, and how often it prints a progress line when the standard error
# stream is not a terminal.
WATCH_EVERY = 0.5
PROGRESS_EVERY = 10.0
# How many times a report is tried whose pool worker died under it, and the
# try from which it runs alone: in a pool of its own, one at a time, so that
# a report that kills its worker takes no other with it.
POOL_TRIES = 3
ALONE_FROM_TRY = 3

SCHEDULER_ADDRESS = re.compile(r"\A(?:(tcp|tls|ws|wss)://)?(\[[0-9a-fA-F:.]+\]|[^\s/:\[\]]+):([0-9]{1,5})\Z")
# The exit status of a run stopped by a signal, as a shell gives it.
SIGNAL_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


def say(text):
    print("{}: {}".format(PROG, text), file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- one report, on a worker

def render_report(store, template, name):
    """Runs on a worker: renders the report `name` from `template` (the
    template file's name and bytes) with the store it was handed, into a
    scratch folder of its own laid out as the output folder is, so that a
    Markdown report's links to its charts hold there too. Returns the
    report's bytes and {chart file name: bytes}. Figures that a failed render
    leaves open are closed, so the worker can go on."""
    template_name, template_bytes = POOL_SHARED[template] if isinstance(template, PoolShared) else template
    open_before = set(plt.get_fignums())
    with tempfile.TemporaryDirectory(prefix="render_many-") as scratch:
        template_path = os.path.join(scratch, template_name)
        with open(template_path, "wb") as stream:
            stream.write(template_bytes)
        report_path = os.path.join(scratch, name)
        images_dir = images_dir_of(scratch, name)
        os.makedirs(images_dir)
        store.config.images_dir = images_dir
        try:
            render.render(template_path, report_path, store.config, store.logger, store=store)
        except BaseException:
            for number in set(plt.get_fignums()) - open_before:
                plt.close(number)
            raise
        charts = {}
        for chart in sorted(os.listdir(images_dir)):
            with open(os.path.join(images_dir, chart), "rb") as stream:
                charts[chart] = stream.read()
        with open(report_path, "rb") as stream:
            return stream.read(), charts


class PoolShared(int):
    """What a pool task carries in place of a value that every task takes:
    the value's key in POOL_SHARED, which each worker gets once, when it
    starts."""


POOL_SHARED = {}


def pool_worker_started(shared):
    """A pool worker leaves Ctrl-C to the run, which stops it in order (where
    it did not inherit SIGINT ignored: on Windows), and keeps the values that
    tasks refer to by PoolShared key."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    POOL_SHARED.update(shared)


# --------------------------------------------------------------------------- the reports' files

def report_names(copies):
    return ["report-{:04d}.{}".format(index, kind) for index in range(1, copies + 1) for kind in FORMATS]


def images_dir_of(out_dir, name):
    stem, kind = name.rsplit(".", 1)
    return os.path.join(out_dir, "images", "{}-{}".format(stem, kind))


def hidden_prefix(path):
    return "." + os.path.basename(path) + "."


def write_report(out_dir, name, rendered):
    """Writes what render_report gave into `out_dir`, whole or not at all
    under a kill at any moment: the charts go to a hidden folder first; then
    an earlier report at that path is removed, its charts' folder replaced,
    and the report written to a temporary name and renamed. So a report that
    is there always has its own charts beside it."""
    data, charts = rendered
    report_path = os.path.join(out_dir, name)
    images_dir = images_dir_of(out_dir, name)
    images = os.path.dirname(images_dir)
    os.makedirs(images, exist_ok=True)
    new = tempfile.mkdtemp(dir=images, prefix=hidden_prefix(images_dir))
    os.chmod(new, 0o777 & ~render.UMASK)
    for chart, png in charts.items():
        with open(os.path.join(new, chart), "wb") as stream:
            stream.write(png)
    if os.path.exists(report_path):
        os.unlink(report_path)
    remove_folder(images_dir)
    os.rename(new, images_dir)
    render.replace_file(report_path, data)


def remove_folder(folder):
    """Removes `folder`, renamed to a hidden name first, so that no half-removed
    charts' folder is ever there under its own name."""
    if os.path.isdir(folder):
        aside = tempfile.mkdtemp(dir=os.path.dirname(folder), prefix=hidden_prefix(folder))
        os.rename(folder, os.path.join(aside, "old"))
        shutil.rmtree(aside)


def is_whole(out_dir, name):
    """Whether the report `name` is there with its charts' folder: what
    write_report leaves only once both are complete."""
    return os.path.isfile(os.path.join(out_dir, name)) and os.path.isdir(images_dir_of(out_dir, name))


def discard_leftovers(out_dir, names):
    """Removes what a run killed while writing left of these reports: hidden
    temporary files and folders, and a charts' folder with no report."""
    images = os.path.join(out_dir, "images")
    for folder, entries in ((out_dir, names), (images, [os.path.basename(images_dir_of(out_dir, n)) for n in names])):
        if not os.path.isdir(folder):
            continue
        prefixes = tuple("." + entry + "." for entry in entries)
        for entry in os.listdir(folder):
            if entry.startswith(prefixes):
                path = os.path.join(folder, entry)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
    for name in names:
        if not os.path.exists(os.path.join(out_dir, name)):
            remove_folder(images_dir_of(out_dir, name))


def templates():
    """The reports' templates, by report kind: each its file name and bytes,
    which travel to the workers with each task."""
    with open(render.MD_TEMPLATE, "rb") as stream:
        markdown = stream.read()
    return {"md": ("report.md", markdown), "docx": ("report.docx", docx_template.build_bytes())}


# --------------------------------------------------------------------------- stopping on a signal

class Stop:
    """Whether SIGINT or SIGTERM asked the run to stop, and which. The first
    signal asks for an orderly stop, which the run carries out between two
    looks at its tasks; a second one kills every process this one started
    (the pool's, a LocalCluster's workers) and stops the run at once: it
    raises StopNow where the run only waits (for its tasks, a cluster's start
    or close), never while it writes a report."""

    def __init__(self):
        self.signal = None
        self.now = False
        self.waiting = False

    @property
    def requested(self):
        return self.signal is not None

    def install(self):
        for signum in SIGNAL_STATUS:
            signal.signal(signum, self.handle)

    def handle(self, signum, frame):
        if self.signal is None:
            self.signal = signum
            # The run cancels Dask's tasks and then ends its workers on
            # purpose: what Dask logs of that below an error is no news.
            logging.getLogger("distributed").setLevel(logging.ERROR)
            return
        if self.now:
            return
        self.now = True
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        for child in multiprocessing.active_children():
            child.kill()
        if self.waiting:
            raise StopNow()

    @contextlib.contextmanager
    def wait(self):
        """A region that a second signal ends with StopNow (at once, when the
        second came earlier)."""
        if self.now:
            raise StopNow()
        self.waiting = True
        try:
            yield
        finally:
            self.waiting = False

    @property
    def status(self):
        return SIGNAL_STATUS[self.signal]


class StopNow(BaseException):
    """A second signal: the run stops at once."""


NO_STOP = Stop()


class sigint_ignored:
    """Ignores SIGINT while pool workers are started, which inherit that: a
    Ctrl-C on the terminal reaches every process of its group, and should
    reach only this one, which stops the run in order. (A signal mask would
    be reset in the new process.) The handler is back once they are."""

    def __enter__(self):
        self.handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
        return self

    def __exit__(self, *exc_info):
        signal.signal(signal.SIGINT, self.handler)


def dask_setup(worker):
    """Run by each worker of the LocalCluster as it starts (Dask's preload of
    this module): as pool workers do, it leaves Ctrl-C to the run."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def quiet_dask_logs():
    """Run on the LocalCluster's workers once a signal stopped the run: the
    run ends them on purpose, and what Dask logs of its cluster going away
    (a heartbeat to a scheduler that closed) is no news."""
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


def quiet_workers(client):
    """quiet_dask_logs on every worker, waited for at most
    STOP_NOW_CLOSE_LIMIT seconds: a worker that does not answer is ending
    anyway."""
    def run():
        try:
            client.run(quiet_dask_logs)
        except Exception:  # a worker gone meanwhile: nothing left to quiet
            pass

    thread = threading.Thread(target=run, name="quiet the workers", daemon=True)
    thread.start()
    thread.join(STOP_NOW_CLOSE_LIMIT)


# --------------------------------------------------------------------------- progress

class Progress:
    """Reports written / failed of those to render, with rate (of written
    reports) and time left, on the standard error stream: a tqdm bar updated
    in place on a terminal, a plain line every PROGRESS_EVERY seconds (and at
    the end) for logs; nothing when quiet. Nothing is drawn before start(), so
    that what the run says first (the dashboard's address) is not glued to a
    bar. tqdm: a small, maintained library with no dependencies of its own
    that draws the bar the same for the pool and for Dask (Dask's own
    progress bar follows Dask futures only)."""

    def __init__(self, quiet=False, stream=None):
        self.total = self.written = self.failed = self.not_finished = 0
        self.stream = sys.stderr if stream is None else stream
        self.quiet = quiet
        self.started = self.last_line = time.monotonic()
        self.bar = None

    def start(self, total):
        self.total = total
        self.started = self.last_line = time.monotonic()
        if self.quiet or not self.stream.isatty():
            return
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
        self.written += 1 if ok else 0
        self.failed += 0 if ok else 1
        if self.bar is not None:
            self.bar.set_postfix(failed=self.failed, refresh=False)
            self.bar.update(1)
        else:
            self.tick()

    def stopped(self, failed, not_finished):
        """The reports that will not finish: `failed` of them fail (no worker
        came), `not_finished` are left for a rerun (the run was stopped)."""
        self.failed += failed
        self.not_finished += not_finished
        if self.bar is not None:
            postfix = dict(failed=self.failed)
            if self.not_finished:
                postfix["not_finished"] = self.not_finished
            self.bar.set_postfix(postfix, refresh=False)
            self.bar.update(failed)

    def tick(self):
        if self.bar is None and not self.quiet and time.monotonic() - self.last_line >= PROGRESS_EVERY:
            self.line()

    def line(self):
        self.last_line = time.monotonic()
        elapsed = self.last_line - self.started
        rate = self.written / elapsed if elapsed > 0 else 0.0
        done = self.written + self.failed + self.not_finished
        left = ""
        if rate and done < self.total:
            left = ", about {:.0f} s left".format((self.total - done) / rate)
        not_finished = ", {} not finished".format(self.not_finished) if self.not_finished else ""
        print("{}: {}/{} reports written, {} failed{}, {:.1f} reports/s{}".format(
            PROG, self.written, self.total, self.failed, not_finished, rate, left), file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
        elif not self.quiet and self.total:
            self.line()


# --------------------------------------------------------------------------- many reports

Outcome = collections.namedtuple("Outcome", "written failed not_finished skipped")


class Tasks:
    """The reports of one run and where each is: waiting to be submitted,
    submitted (future: name), or over; tries per report for those whose
    worker was lost."""

    def __init__(self, names):
        self.waiting = collections.deque(names)
        self.futures = {}
        self.tries = collections.Counter()
        # Reports to try alone, one at a time, and the one tried now.
        self.suspects = collections.deque()
        self.alone = None
        # Paths written, {path: error} failed, names not finished.
        self.written, self.failed, self.not_finished = [], {}, []

    def not_handed_out(self):
        """Takes the reports waiting or to try alone off the queues: none of
        them is submitted now."""
        names = list(self.waiting) + list(self.suspects)
        self.waiting.clear()
        self.suspects.clear()
        return names

    def not_over(self):
        """Takes every report that is not over off the books: those not
        handed out and those whose futures are still out (left as they
        are: the caller cancels or abandons them)."""
        names = list(self.futures.values()) + self.not_handed_out()
        self.futures.clear()
        return names


def render_copies(executor, out_dir, copies, register=example_recipes.register, progress=None,
                  has_workers=None, no_worker_limit=None, resume=False, share=None, stop=NO_STOP):
    """Renders `copies` copies of both reports into `out_dir` through
    `executor` (anything with concurrent.futures' submit: a ReplacingPool, or
    a DaskTasks). `register(config)` sets the recipes of
    each report's configuration. `share(value)` makes what every task takes
    (the templates) into what a task's arguments carry (a Dask future of it:
    sent once); by default the executor's own share() where it has one (a
    ReplacingPool's: to each worker once), else the value itself. `has_workers()`, when given, is
    asked every WATCH_EVERY seconds whether anything can run the tasks; after
    `no_worker_limit` seconds of no, the reports not yet done fail as not
    finished. With `resume`, a report already there whole is skipped. `stop`
    (a Stop) ends the run early when a signal asks it to. Returns an Outcome:
    the paths of the reports written, {report path: "ErrorType: message"} for
    those that failed, the paths of those not finished because the run was
    stopped, and those skipped; each sorted. A report that was not written
    leaves no file of its own."""
    out_dir = os.path.abspath(out_dir)
    names = report_names(copies)
    os.makedirs(out_dir, exist_ok=True)
    discard_leftovers(out_dir, names)
    skipped = [name for name in names if resume and is_whole(out_dir, name)]
    tasks = Tasks([name for name in names if name not in skipped])
    share = share or getattr(executor, "share", None) or (lambda value: value)
    shared = {kind: share(template) for kind, template in templates().items()}
    logger = render.make_logger()
    progress = progress or Progress(quiet=True)
    progress.start(len(tasks.waiting))
    in_flight = getattr(executor, "in_flight", None)

    def submit(name, alone=False):
        """Hands the report to the executor, as of now; to try it alone."""
        kind = name.rsplit(".", 1)[1]
        # The report's own images folder, which a register() may go by;
        # its worker renders into a scratch folder instead.
        config = register(render.Config(images_dir=images_dir_of(out_dir, name)))
        store = RecipesStore(config.recipes, config, logger)
        if alone:
            future = executor.submit_alone(render_report, store, shared[kind], name)
        else:
            future = executor.submit(render_report, store, shared[kind], name)
        tasks.futures[future] = name

    def over(future, name):
        try:
            rendered = future.result()
        except BaseException as error:  # a report's failure, whatever it is, is listed
            if isinstance(error, getattr(executor, "lost_worker", ())):
                tasks.tries[name] += 1
                if tasks.tries[name] < POOL_TRIES:
                    if tasks.tries[name] + 1 >= ALONE_FROM_TRY:
                        tasks.suspects.append(name)
                    else:
                        tasks.waiting.appendleft(name)  # before those not tried yet
                    return
                error_text = "{}: {} ({} tries, its worker died each time)".format(
                    type(error).__name__, error, tasks.tries[name])
            else:
                error_text = "{}: {}".format(type(error).__name__, error)
            tasks.failed[os.path.join(out_dir, name)] = error_text
            progress.update(False)
            return
        write_report(out_dir, name, rendered)
        tasks.written.append(os.path.join(out_dir, name))
        progress.update(True)

    def refill():
        """Submits what may run now: a suspect when none runs alone, and as
        many others as the executor takes at a time."""
        if tasks.suspects and tasks.alone is None:
            tasks.alone = tasks.suspects.popleft()
            submit(tasks.alone, alone=True)
        while tasks.waiting and (in_flight is None or len(tasks.futures) - (tasks.alone is not None) < in_flight):
            submit(tasks.waiting.popleft())

    no_workers_since = None
    try:
        while (tasks.futures or tasks.waiting or tasks.suspects) and not stop.requested:
            refill()
            with stop.wait():
                done, _ = concurrent.futures.wait(list(tasks.futures), timeout=WATCH_EVERY,
                                                  return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                name = tasks.futures.pop(future)
                if name == tasks.alone:
                    tasks.alone = None
                over(future, name)
            progress.tick()
            if has_workers is None or not tasks.futures:
                continue
            if has_workers():
                no_workers_since = None
            elif no_workers_since is None:
                no_workers_since = time.monotonic()
            elif time.monotonic() - no_workers_since >= no_worker_limit:
                executor.shutdown(wait=False)  # cancels the tasks
                lost = tasks.not_over()
                say("the Dask scheduler has had no worker for {:g} s: stopping, {} reports not finished".format(
                    no_worker_limit, len(lost)))
                for name in lost:
                    tasks.failed[os.path.join(out_dir, name)] = "NotFinished: no worker for {:g} s".format(
                        no_worker_limit)
                progress.stopped(len(lost), 0)
        if stop.requested:
            finish_after_stop(executor, tasks, over, stop, progress.quiet)
    except StopNow:
        pass
    if stop.requested:
        tasks.not_finished.extend(tasks.not_over())
        progress.stopped(0, len(tasks.not_finished))
    # What did not complete leaves no file of its own; nothing writes now.
    discard_leftovers(out_dir, names)
    return Outcome(sorted(tasks.written), dict(sorted(tasks.failed.items())),
                   sorted(os.path.join(out_dir, name) for name in tasks.not_finished),
                   sorted(os.path.join(out_dir, name) for name in skipped))


def finish_after_stop(executor, tasks, over, stop, quiet):
    """After the first signal: nothing more starts and what can still be
    cancelled is (on Dask, that is every task, running or not); what runs on
    the pool is waited for and written, unless a second signal ends the wait.
    A report whose worker was lost meanwhile is not tried again."""
    tasks.not_finished.extend(tasks.not_handed_out())
    for future in list(tasks.futures):
        if future.cancel():
            tasks.not_finished.append(tasks.futures.pop(future))
    if not quiet:
        say("{}: stopping: {} reports cancelled, {} running left to finish (a second signal stops at once)".format(
            signal.Signals(stop.signal).name, len(tasks.not_finished), len(tasks.futures)))
    while tasks.futures:
        with stop.wait():
            done, _ = concurrent.futures.wait(list(tasks.futures), timeout=WATCH_EVERY,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            name = tasks.futures.pop(future)
            if future.cancelled() or isinstance(future.exception(), getattr(executor, "lost_worker", ())):
                tasks.not_finished.append(name)
            else:
                over(future, name)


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
        raise SystemExit(
            "{}: no Dask scheduler at {}: cannot resolve {} ({})".format(PROG, address, host, error)
        ) from None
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
                            death_timeout=seconds, preload=["render_many"])


def dashboard_of(client):
    """The dashboard's address, or None when the scheduler serves none (it
    needs bokeh)."""
    try:
        if "dashboard" not in client.scheduler_info().get("services", {}):
            return None
        return client.dashboard_link
    except Exception:
        return None


def close_within(what, close, stop=NO_STOP):
    """Runs `close()` for at most CLOSE_LIMIT seconds, or STOP_NOW_CLOSE_LIMIT
    after a second signal, which also ends the wait. By then every report has
    been written or has failed, so a close that is slow or raises is a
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
    try:
        if stop.now:
            thread.join(STOP_NOW_CLOSE_LIMIT)
        else:
            with stop.wait():
                thread.join(CLOSE_LIMIT)
    except StopNow:
        thread.join(STOP_NOW_CLOSE_LIMIT)
    waited = time.monotonic() - started
    if thread.is_alive():
        say("warning: {} had not closed after {:.0f} s; left to end with this process".format(what, waited))
    elif outcome:
        error = outcome[0]
        say("warning: closing {} failed after {:.1f} s ({}: {})".format(what, waited, type(error).__name__, error))


class ReplacingPool:
    """Spawned worker processes in a ProcessPoolExecutor of `size`, which is
    replaced when a worker dies (that breaks an executor for good), and, for
    the reports tried alone, one of a single worker, made when first needed
    and replaced the same way. The run hands it at most size + 1 reports at a
    time, what the executor's workers and its call queue take, so that a
    report lost with a broken pool was running or next. What every task
    takes goes to each worker once, when it starts (share): a task of the
    template's size would fill the call queue's pipe, and an executor whose
    worker dies then hangs the interpreter's exit on CPython 3.8 to 3.11,
    its feeder thread blocked on a pipe that no worker reads any more."""

    lost_worker = (concurrent.futures.process.BrokenProcessPool,)

    def __init__(self, size):
        self.size = size
        self.in_flight = size + 1
        self.context = multiprocessing.get_context("spawn")
        self.pools = {}
        # Submits made to each executor: its first ones start its workers.
        self.submitted = {}
        self.shared = {}

    def share(self, value):
        """`value` for every task, as a key that the workers look it up by;
        before the first submit."""
        key = PoolShared(len(self.shared))
        self.shared[key] = value
        return key

    def submit(self, function, *args):
        return self._submit(self.size, function, args)

    def submit_alone(self, function, *args):
        return self._submit(1, function, args)

    def _submit(self, workers, function, args):
        pool = self.pools.get(workers)
        if pool is not None:
            try:
                return self._submit_to(pool, workers, function, args)
            except self.lost_worker:
                quiet_when_collected(pool)
                pool.shutdown(wait=False)
        pool = self.pools[workers] = concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=self.context, initializer=pool_worker_started, initargs=(self.shared,))
        self.submitted[workers] = 0
        return self._submit_to(pool, workers, function, args)

    def _submit_to(self, pool, workers, function, args):
        """An executor starts its workers in its first submits, at most one
        each: those it makes with SIGINT ignored, which the workers inherit.
        Only those: a Ctrl-C that comes meanwhile is lost."""
        if self.submitted[workers] >= workers:
            return pool.submit(function, *args)
        self.submitted[workers] += 1
        with sigint_ignored():
            return pool.submit(function, *args)

    def shutdown(self, wait=True):
        for pool in self.pools.values():
            pool.shutdown(wait=wait)


def quiet_when_collected(pool):
    """CPython 3.8's ProcessPoolExecutor, collected once it broke, wakes its
    ended manager thread through a pipe that is closed by then, and prints
    the OSError as an exception ignored; later versions check first. The
    wake-up has nothing left to do."""
    wakeup = getattr(pool, "_queue_management_thread_wakeup", None)
    if sys.version_info < (3, 9) and wakeup is not None:
        wakeup.wakeup = lambda: None


def run_on_pool(args, progress, stop, register):
    pool = ReplacingPool(args.pool)
    try:
        return render_copies(pool, args.out_dir, args.copies, register=register, progress=progress,
                             resume=args.resume, stop=stop)
    finally:
        close_within("the process pool", lambda: pool.shutdown(wait=True), stop)


class DaskTasks:
    """A Dask client's tasks as concurrent.futures futures, for the run's one
    wait loop; cancelling one cancels its task. (distributed's own
    ClientExecutor has tornado log an error when a task is cancelled between
    finishing and handing over its result, which a stop does to many.)"""

    def __init__(self, client):
        self.client = client
        self.tasks = {}
        self.lock = threading.Lock()

    def submit(self, function, *args):
        # pure=False: every report is a task of its own, whatever its arguments.
        task = self.client.submit(function, *args, pure=False)
        future = concurrent.futures.Future()
        with self.lock:
            self.tasks[future] = task

        def hand_over(task):
            try:
                outcome = future.set_result, task.result()
            except BaseException as error:  # the task's, handed to the run as it is
                outcome = future.set_exception, error
            with contextlib.suppress(concurrent.futures.InvalidStateError):  # cancelled meanwhile
                outcome[0](outcome[1])

        def cancelled(future):
            with self.lock:
                task = self.tasks.pop(future)
            if future.cancelled():
                task.cancel()

        future.add_done_callback(cancelled)
        task.add_done_callback(hand_over)
        return future

    def shutdown(self, wait=True):
        with self.lock:
            tasks = list(self.tasks.values())
        self.client.cancel(tasks)


def same(value):
    """A Dask task's constant: a template, sent to the scheduler once and
    kept by it, so that a worker that joins later or replaces a dead one
    gets it too."""
    return value


def run_on_dask(args, progress, stop, register):
    with stop.wait():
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

        def share(value):
            return client.submit(same, value, pure=False)

        executor = DaskTasks(client)
        return render_copies(executor, args.out_dir, args.copies, register=register, progress=progress,
                             has_workers=has_workers, no_worker_limit=args.no_worker_limit, resume=args.resume,
                             share=share, stop=stop)
    finally:
        if cluster is not None and stop.requested and not stop.now:
            quiet_workers(client)
        close_within("the Dask client", lambda: client.close(timeout=CLOSE_LIMIT), stop)
        if cluster is not None:
            close_within("the LocalCluster", lambda: cluster.close(timeout=CLOSE_LIMIT), stop)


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
    parser.add_argument("--resume", action="store_true",
                        help="leave the reports that are there whole as they are and render only the others")
    parser.add_argument("--quiet", action="store_true", help="no progress and no summary; failures only")
    return parser.parse_args(argv)


def summary(args, outcome, stop, elapsed):
    skipped = ", {} skipped as there already".format(len(outcome.skipped)) if args.resume else ""
    failed = len(outcome.failed)
    if stop.requested:
        return "interrupted: {} written, {} not finished{}{}".format(
            len(outcome.written), len(outcome.not_finished), ", {} failed".format(failed) if failed else "", skipped)
    return "{} reports written to {}, {} failed{}, in {:.1f} s ({:.2f} reports/s)".format(
        len(outcome.written), args.out_dir, failed, skipped, elapsed,
        len(outcome.written) / elapsed if elapsed > 0 else 0.0)


def main(argv=None, register=example_recipes.register):
    """The command line; `register(config)` sets the recipes of each
    report's configuration."""
    args = parse_args(sys.argv[1:] if argv is None else argv)
    stop = Stop()
    handlers = {signum: signal.getsignal(signum) for signum in SIGNAL_STATUS}
    stop.install()
    progress = Progress(quiet=args.quiet)
    started = time.monotonic()
    try:
        outcome = (run_on_pool if args.pool else run_on_dask)(args, progress, stop, register)
    except StopNow:
        # Stopped at once before any report was handed out.
        outcome = Outcome([], {}, [os.path.join(args.out_dir, name) for name in report_names(args.copies)], [])
    finally:
        progress.close()
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
    elapsed = time.monotonic() - started
    for report, error in outcome.failed.items():
        print("FAILED {}: {}".format(report, error))
    if not args.quiet:
        print(summary(args, outcome, stop, elapsed))
    if stop.requested:
        if stop.now:
            # Nothing is left to wait for, not even an exit handler of Dask's.
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(stop.status)
        return stop.status
    return 1 if outcome.failed else 0


if __name__ == "__main__":
    sys.exit(main())
