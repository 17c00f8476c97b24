"""Allocation failure: every function, on its success path and on each of its
error rows, and the module's load, swept with _testcapi.set_nomemory over
k = 0, 1, 2, ... until the operation comes out as it does untouched, once with
allocation k failing alone (k, k + 1) and once with every allocation from k on
failing (k, 0).

Each outcome must be the untouched one, or MemoryError, or the operation's own
error when it could still be made, or an error that code the module called
made of the failure (INTERPRETER_ERRORS, MATPLOTLIB_ERRORS); never a crash of
the module's, a SystemError where the module's code runs or a half-loaded
module. After the hooks are removed, the reference counts of the objects
involved and the number of allocated blocks come back.

A sweep runs in a child process of its own (forked for the calls, except in
the sanitizer and coverage runs; a fresh interpreter for the load), so that a
crash fails one test, not the run."""
import atexit
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import traceback
import types
import warnings

import pytest

from conftest import python_env, run_python
from fresh_venvs import ROOT
from proof_helpers import describe_exit
from standin import Config
from tarvek.base.enums import OutputType
import wait_limits

try:
    import _testcapi
except ImportError:  # pragma: no cover - an interpreter built without it
    _testcapi = None

pytestmark = pytest.mark.skipif(
    _testcapi is None or not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi.set_nomemory"
)

PLACEHOLDER = "<<Image Not Available>>"
BENCH_DIR = os.path.join(ROOT, "bench")
ONE, FROM = "one", "from"  # (k, k + 1) and (k, 0)

# How far past the untouched index a (k, k + 1) sweep goes on: a failure that
# the interpreter swallows (a cache it cannot fill) may let one k succeed early.
MARGIN = 25

# The measured rounds after the first: a block lost at one index grows the
# count by one per round; the interpreter's caches (3.8 keeps up to 16 freed
# MemoryError objects for reuse, among others) settle. LeakSanitizer checks
# every child of the sanitizer run for blocks lost at any index.
MEASURED_ROUNDS = 3
CACHE_BLOCKS = 20

# Frame teardown: 3.11 and newer turn a frame whose traceback is still referenced into an
# object when the frame is popped, and make its caller's frame object then;
# when that allocation fails the interpreter clears the exception that is
# unwinding ("Memory error here... Nothing we can do about it" in
# Python/frame.c, take_ownership) and later reports "error return without
# exception set" in the Python frame above. The same happens with plain
# Python (tests/oom_interpreter_faults.py frame-teardown).
# The sweeps make their own frame's object before the hooks go in, so that
# it cannot hit them; inside Python code that the module calls (matplotlib's)
# it still can, and is told apart there by the frame it was raised in
# (raised_below_the_module).


# --------------------------------------------------------------------------- the objects a sweep works on


class Logger:
    """Keeps each distinct line once, so that a sweep's lines do not pile up."""

    def __init__(self):
        self.lines = set()

    def error(self, line):
        self.lines.add(line)


class Figure:
    """Writes a few bytes where it is told to, or nothing; without a file
    object, whose lock the interpreter would fail to allocate differently."""

    def __init__(self, write=True):
        self.write = write

    def savefig(self, path):
        if self.write:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.write(fd, b"png")
            os.close(fd)


class Env:
    """A store over one recipe, the module with its globals, and what the
    calls of a scenario need; built in the child, which may change it freely."""

    def __init__(self, module, images):
        self.module = module
        self.images = images
        self.RecipesStore = module.RecipesStore
        self.result = object()
        self.kwargs = {"a": 1, "b": 2}
        self.recipe = lambda a, b: self.result
        self.logger = Logger()
        self.config = Config(current_template_types=[OutputType.MD, OutputType.DOC], images_dir=images)
        self.mapping = {"foo": [self.recipe, self.kwargs], "missing": [None, {}], "none": [self.recipe, None]}
        self.store = self.RecipesStore(self.mapping, self.config, self.logger)
        self.module.plt = types.SimpleNamespace(close=lambda figure: None)
        self.names = {"store": self.store, "S": self.RecipesStore, "vectorcall": _testcapi.pyobject_vectorcall}

    def watched(self):
        return [self.store, self.RecipesStore, self.result, self.kwargs, self.recipe, self.logger, self.config,
                self.mapping, *self.mapping.values(), *(vars(self.RecipesStore)[f] for f in FUNCTIONS)]


FUNCTIONS = ["__init__", "is_docx", "_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe",
             "_get_existing_plot_dict"]
PARAMS = {"__init__": ["recipes", "config", "logger"], "is_docx": [], "_run_recipe_by_name": ["name"],
          "text_recipe": ["name"], "table_recipe": ["name"], "chart_recipe": ["name"],
          "_get_existing_plot_dict": ["path", "desc", "width"]}


def call_forms(function, args):
    """The four ways of calling `function` with the named arguments `args`
    (names in the scenario's namespace): through a store, through the class,
    by keyword, and through pyobject_vectorcall with keywords."""
    params = PARAMS[function][: len(args)]
    positional = ", ".join(args)
    keywords = ", ".join("{}={}".format(p, a) for p, a in zip(params, args))
    by_class = ", ".join(["store", *args])
    split = len(args) // 2
    stack = ", ".join(["store", *args]) + ","
    kwnames = tuple(params[split:])
    return {
        "instance": "store.{}({})".format(function, positional),
        "class": "S.{}({})".format(function, by_class),
        "keywords": "S.{}({})".format(function, ", ".join(["self=store", keywords]) if keywords else "self=store"),
        "vectorcall": "vectorcall(S.{}, ({}), {!r})".format(function, stack, kwnames if kwnames else None),
    }


# --------------------------------------------------------------------------- scenarios
#
# Each scenario takes the Env and returns (namespace additions, calls, outcome):
# calls maps a label to a call expression; outcome is ("result", check) with
# check(result) true for the untouched result, or ("error", type, message).

SCENARIOS = {}


def scenario(name):
    def register(build):
        SCENARIOS[name] = build
        return build

    return register


def success(function, args, check):
    def build(env):
        return {}, call_forms(function, args), ("result", check(env))

    return build


SCENARIOS["init"] = success("__init__", ["mapping", "config", "logger"], lambda env: lambda r: r is None)
SCENARIOS["is_docx"] = success("is_docx", [], lambda env: lambda r: r is True)
SCENARIOS["run"] = success("_run_recipe_by_name", ["name"], lambda env: lambda r: r is env.result)
SCENARIOS["text"] = success("text_recipe", ["name"], lambda env: lambda r: r is env.result)
SCENARIOS["plot-dict-missing-file"] = success(
    "_get_existing_plot_dict", ["absent", "desc"],
    lambda env: lambda r: r[1] is False and r[0] == {"desc": "d", "absolute_path": env.names["absent"],
                                                     "rendered_image": PLACEHOLDER},
)
SCENARIOS["plot-dict-relative"] = success(
    "_get_existing_plot_dict", ["relative", "desc", "width"],
    lambda env: lambda r: r[1] is False and r[0]["absolute_path"] == os.path.abspath("not-there.png"),
)
SCENARIOS["plot-dict-exists"] = success(
    "_get_existing_plot_dict", ["present", "desc", "width"],
    lambda env: lambda r: r[1] is True and r[0]["rendered_image"] == ("image", env.names["present"], 9),
)


def _with_paths(build):
    """Gives a scenario the names its calls use (paths, one of them to a file
    that is there, the store's own objects) and a host function to render."""

    def wrapped(env):
        present = os.path.join(env.images, "present.png")
        with open(present, "wb") as out:
            out.write(b"png")
        env.names.update(absent=os.path.join(env.images, "absent.png"), present=present, relative="not-there.png",
                         desc="d", width=9, mapping=env.mapping, config=env.config, logger=env.logger, name="foo")
        env.module.image_path_to_template_var = lambda path, config, width: ("image", path, width)
        return build(env)

    return wrapped


for _name in list(SCENARIOS):
    SCENARIOS[_name] = _with_paths(SCENARIOS[_name])


@scenario("table")
@_with_paths
def _(env):
    env.module.format_table = lambda table, config, table_name: (table, table_name)
    return {}, call_forms("table_recipe", ["name"]), (
        "result", lambda r: r == (env.result, "custom_recipe_table_foo"))


@scenario("chart")
@_with_paths
def _(env):
    env.mapping["fig"] = [lambda: env.figure, {}]
    env.figure = Figure()
    env.names["fig"] = "fig"
    return {}, call_forms("chart_recipe", ["fig"]), ("result", lambda r: r[0] == "image" and r[2] == 180)


@scenario("chart-missing-file")
@_with_paths
def _(env):
    env.figure = Figure(write=False)
    env.mapping["fig"] = [lambda: env.figure, {}]
    env.names["fig"] = "fig"
    return {}, call_forms("chart_recipe", ["fig"]), ("result", lambda r: r == PLACEHOLDER)


@scenario("chart-real-figure")
@_with_paths
def _(env):
    import matplotlib.pyplot as plt
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    figure = plt.figure(figsize=(0.3, 0.3), dpi=10)
    env.module.plt = plt
    env.mapping["fig"] = [lambda: figure, {}]
    env.names["fig"] = "fig"

    def fresh_renderer():
        # The Agg renderer that the canvas keeps for the figure keeps what a
        # draw that failed midway left in it, and from some failed
        # allocation on, every later savefig raises OverflowError ("Exceeded
        # cell block limit in Agg"), untouched or not (plain Python's savefig
        # does the same: oom_interpreter_faults.py savefig-errors). Each
        # attempt draws on a new canvas and renderer, made before the hooks
        # go in (plt.close leaves some versions' figure a canvas without one).
        FigureCanvasAgg(figure).get_renderer()

    env.names["_before"] = fresh_renderer
    # One form only: it is by far the longest sweep, and the form changes
    # nothing past the binding, which the other scenarios sweep.
    return {}, {"instance": "store.chart_recipe(fig)"}, ("result", lambda r: r[0] == "image")


# With every allocation failing from k on, deep inside matplotlib's Python
# code, the interpreter itself gives up: 3.8 aborts ("Cannot recover from
# MemoryErrors while normalizing exceptions", once its 16 spare MemoryError
# objects are in use: CPython's own test_recursion_normalizing_with_no_memory
# expects that abort) and 3.13 loops in its exception unwinding; the plain-
# Python store (bench/plain_store.py) does the same. That sweep is left out
# for the real figure only: the module's own code meets (k, 0) in the chart
# scenarios with a figure written in Python, and (k, k + 1) here.
ONE_MODE_ONLY = {"chart-real-figure"}


# Error rows.


def error_row(function, args, error, message, prepare=None):
    def build(env):
        if prepare:
            prepare(env)
        return {}, call_forms(function, args), ("error", error, message)

    return _with_paths(build)


def _delete(name):
    return lambda env: delattr(env.module, name)


SCENARIOS["is_docx-no-OutputType"] = error_row("is_docx", [], NameError, "name 'OutputType' is not defined",
                                               _delete("OutputType"))
SCENARIOS["table-no-format_table"] = error_row("table_recipe", ["name"], NameError,
                                               "name 'format_table' is not defined", _delete("format_table"))
SCENARIOS["chart-no-os"] = error_row("chart_recipe", ["name"], NameError, "name 'os' is not defined", _delete("os"))
SCENARIOS["plot-dict-no-host-function"] = error_row(
    "_get_existing_plot_dict", ["present", "desc"], NameError, "name 'image_path_to_template_var' is not defined",
    _delete("image_path_to_template_var"))
SCENARIOS["run-missing-recipe"] = error_row("_run_recipe_by_name", ["missing"], LookupError,
                                            "Couldn't find Tarvek recipe 'missing'",
                                            lambda env: env.names.update(missing="missing"))
SCENARIOS["text-missing-recipe"] = error_row("text_recipe", ["missing"], LookupError,
                                             "Couldn't find Tarvek recipe 'missing'",
                                             lambda env: env.names.update(missing="missing"))
SCENARIOS["run-kwargs-none"] = error_row("_run_recipe_by_name", ["none"], TypeError,
                                         "argument after ** must be a mapping, not NoneType",
                                         lambda env: env.names.update(none="none"))
SCENARIOS["text-unknown-name"] = error_row("text_recipe", ["unknown"], KeyError, "'unknown'",
                                           lambda env: env.names.update(unknown="unknown"))


# Binding errors: one call per message (and per function for the count),
# through a store, the class and pyobject_vectorcall.


def binding(function, positional, keywords, message):
    def build(env):
        args = ", ".join([*positional, *("{}={}".format(k, v) for k, v in keywords)])
        stack = ", ".join(["store", *positional, *(v for _, v in keywords)]) + ","
        kwnames = tuple(k for k, _ in keywords) or None
        calls = {
            "instance": "store.{}({})".format(function, args),
            "class": "S.{}({})".format(function, ", ".join(["store", args]) if args else "store"),
            "vectorcall": "vectorcall(S.{}, ({}), {!r})".format(function, stack, kwnames),
        }
        return {}, calls, ("error", TypeError, message.format(function))

    return _with_paths(build)


def count(function, how, expected, given):
    return "{}() takes {} {} positional argument{} ({} given)".format(
        function, how, expected, "" if expected == 1 else "s", given)


for _function, _positional, _keywords, _message in [
    ("__init__", ["mapping"], [], count("__init__", "exactly", 4, 2)),
    ("is_docx", ["name"], [], count("is_docx", "exactly", 1, 2)),
    ("text_recipe", [], [], count("text_recipe", "exactly", 2, 1)),
    ("table_recipe", [], [("nme", "name")], count("table_recipe", "exactly", 2, 1)),
    ("_get_existing_plot_dict", ["present"], [("width", "width")],
     count("_get_existing_plot_dict", "at least", 3, 2)),
    ("_get_existing_plot_dict", ["present", "desc", "width", "width"], [],
     count("_get_existing_plot_dict", "at most", 4, 5)),
    ("text_recipe", ["name"], [("name", "name")], "text_recipe() got multiple values for keyword argument 'name'"),
    ("text_recipe", ["name"], [("nme", "name")], "text_recipe() got an unexpected keyword argument 'nme'"),
    ("chart_recipe", [], [("name", "name"), ("nme", "name")],
     "chart_recipe() got an unexpected keyword argument 'nme'"),
]:
    _label = "binding-{}-{}-{}".format(_function, len(_positional), "-".join(k for k, _ in _keywords))
    SCENARIOS[_label] = binding(_function, _positional, _keywords, _message)


@scenario("binding-keywords-must-be-strings")
@_with_paths
def _(env):
    env.names["key"] = 1
    calls = {"vectorcall": "vectorcall(S.text_recipe, (store, name, 3), (key,))"}
    return {}, calls, ("error", TypeError, "text_recipe() keywords must be strings")


# --------------------------------------------------------------------------- the sweep (in the child)

ATTEMPT = """
def attempt(start, stop):
    # This frame's object exists before the hooks go in: see the note on frame teardown above.
    frame = _getframe()
    _before()
    _collect()  # empties the free lists, so that every allocation is a real one
    _set_nomemory(start, stop)
    try:
        result = {call}
    except BaseException as error:
        _remove_mem_hooks()
        return False, error
    _remove_mem_hooks()
    return True, result
"""


def make_attempt(call, names):
    namespace = dict({"_before": lambda: None}, **names)
    namespace.update(_getframe=sys._getframe, _collect=gc.collect, _set_nomemory=_testcapi.set_nomemory,
                     _remove_mem_hooks=_testcapi.remove_mem_hooks)
    exec(ATTEMPT.format(call=call), namespace)
    return namespace["attempt"]


def raised_below_the_module(error):
    """Whether `error` was raised in Python code that the module called, and
    passed through the module unchanged: its traceback goes below the sweep's
    own frame, or it is 3.8's report that a Python frame returned NULL with
    no exception set (the module's code runs in no Python frame)."""
    if str(error).startswith("PyEval_EvalFrameEx returned NULL"):
        return True
    depth, tb = 0, error.__traceback__
    while tb is not None:
        depth, tb = depth + 1, tb.tb_next
    return depth > 1


# What the interpreter and other extensions raise for an allocation that
# failed in their own code, beside MemoryError: a SystemError for an error
# they lost (3.11's frame teardown, see the note above; matplotlib's
# renderer: "draw_path() argument 1 (unspecified)"; 3.8's "PyEval_EvalFrameEx
# returned NULL without setting an error" under PYTHONMALLOC=malloc) and a
# RuntimeError for a lock that a file object could not get. Accepted only
# when raised in Python code the module called: the module passes on what its
# callees raise, and its own faults are raised in the sweep's frame.
INTERPRETER_ERRORS = (SystemError, RuntimeError)

# What matplotlib's own code raises for an allocation that failed in it, by
# type and first line: its compiled path converters (the renderer's
# draw_path) replace the MemoryError of numpy's array conversion with
# ValueError, the Agg renderer raises OverflowError once a draw failed
# midway, and cbook._setattr_cm, cleaning up, deletes an attribute whose
# setting failed (AttributeError in place of the MemoryError). Plain
# Python's savefig raises each of them the same way
# (oom_interpreter_faults.py savefig-errors). Accepted only when raised in
# matplotlib's code (raised_in_matplotlib): the same error raised where the
# module's code runs would be the module's.
MATPLOTLIB_ERRORS = {
    (ValueError, "Invalid codes array"),
    (ValueError, "Invalid vertices array"),
    (OverflowError, "Exceeded cell block limit in Agg, however for the following reasons:"),
    (AttributeError, "eventson"),
}


def raised_in_matplotlib(error):
    """Whether `error` is one of MATPLOTLIB_ERRORS and was raised in
    matplotlib's code: the innermost frame of its traceback is in
    matplotlib's package, and the outermost the sweep's own, so that it came
    through the module unchanged (the module's own code runs in the sweep's
    frame, and an error it raised or replaced has no frame below it)."""
    matplotlib = sys.modules.get("matplotlib")
    if matplotlib is None or (type(error), str(error).split("\n")[0]) not in MATPLOTLIB_ERRORS:
        return False
    frames = traceback.extract_tb(error.__traceback__)
    package = os.path.dirname(matplotlib.__file__) + os.sep
    return len(frames) > 1 and frames[0].filename == "<string>" and frames[-1].filename.startswith(package)


def judge(outcome, expected):
    """None if the outcome is acceptable, "untouched" if it is the untouched
    one, else what is wrong with it."""
    ok, value = outcome
    if expected[0] == "result":
        if ok:
            return "untouched" if expected[1](value) else "wrong result {!r}".format(value)[:200]
    elif not ok and type(value) is expected[1] and str(value) == expected[2]:
        return "untouched"
    if ok:
        return "returned {!r} where the untouched call raises".format(value)[:200]
    if type(value) is MemoryError:
        return None
    if type(value) in INTERPRETER_ERRORS and raised_below_the_module(value):
        return None
    if raised_in_matplotlib(value):
        return None
    return "".join(traceback.format_exception_only(type(value), value)).strip()[:300]


def sweep(attempt, expected, label, mode, faults, progress, stride=1, start=0):
    """Runs attempt(k, ...) for k = start, start + 1, ... and returns the
    untouched index; what is wrong goes into `faults`. Stops at the first
    untouched outcome in FROM mode; in ONE mode, MARGIN untouched outcomes in
    a row end it. Past index 200, ONE mode takes every stride-th k."""
    k, streak = start, 0
    while True:
        os.write(progress, "{} {} {}\n".format(label, mode, k).encode())
        outcome = attempt(k, k + 1 if mode == ONE else 0)
        verdict = judge(outcome, expected)
        del outcome
        if verdict == "untouched":
            if mode == FROM:
                return k
            streak += 1
            if streak >= MARGIN:
                return k
        else:
            streak = 0
            if verdict is not None:
                faults.append([label, mode, k, verdict])
        k += 1 if k < 200 or mode == FROM else stride


def run_scenario(name, images, stride, start, progress, store="module"):
    """The child's work: every call form of one scenario, both modes, swept
    once to fill the interpreter's caches and then MEASURED_ROUNDS times,
    measured. The measured rounds allocate nothing of their own that they
    keep, unless there is a fault to record. `start`: where the ONE sweeps
    begin (a sweep resumed after a crash below the module). `store`: "plain"
    sweeps bench/plain_store.py in the module's place, the same calls in
    plain Python (oom_interpreter_faults.py chart-leak)."""
    if store == "plain":
        # Imported, as the module is: the sanitizer's check leaves out what an
        # import itself allocates (scripts/lsan_check.py).
        sys.path.insert(0, BENCH_DIR)
        import plain_store as module
    else:
        import tarvek.utils.recipes as module

    env = Env(module, images)
    extra, calls, expected = SCENARIOS[name](env)
    env.names.update(extra)
    gc.collect()
    gc.freeze()  # keeps each attempt's collection down to what the call made
    attempts = [(label, make_attempt(call, env.names)) for label, call in calls.items()]
    modes = (ONE,) if name in ONE_MODE_ONLY else (FROM, ONE)
    runs = [(label, attempt, mode) for label, attempt in attempts for mode in modes]
    faults, untouched = [], [0] * len(runs)
    for label, attempt, mode in runs:
        sweep(attempt, expected, label, mode, [], progress, 10 * stride, start if mode == ONE else 0)
    watched = env.watched()
    env.logger.lines.clear()
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    blocks = sys.getallocatedblocks()
    for _ in range(1 if name in ONE_MODE_ONLY else MEASURED_ROUNDS):
        for i, (label, attempt, mode) in enumerate(runs):
            untouched[i] = sweep(attempt, expected, label, mode, faults, progress, stride, start if mode == ONE else 0)
    gc.collect()
    blocks = sys.getallocatedblocks() - blocks
    changed = [[repr(obj)[:60], b, a] for obj, b, a in zip(watched, refs, map(sys.getrefcount, watched)) if a != b]
    return {"faults": faults, "refs": changed, "blocks": blocks, "lines": sorted(set(env.logger.lines)),
            "untouched": {"{} {}".format(label, mode): k for (label, _, mode), k in zip(runs, untouched)}}


# A frame of the module's own code, as gdb and ASan print it: its function
# (an unstripped build), its source file (a function of C linkage, such as
# function_vectorcall, has only that) or its shared object. Not merely a
# frame that names one of the module's objects among its arguments, as
# type_ready(type=<...function_type>) does.
MODULE_FRAME = re.compile(r" in recipes::|{}|_tarvek_recipes/recipes|tarvek/utils/recipes".format(
    re.escape(os.path.join(ROOT, "src") + os.sep)))


def asan_report(stderr):
    """The sanitizer's report in a process's error output, or ""."""
    start = stderr.find("ERROR: AddressSanitizer")
    return stderr[start:] if start >= 0 else ""


class ChildDied(AssertionError):
    def __init__(self, how, attempt, stack, stderr):
        self.attempt, self.stack, self.stderr = attempt, stack, stderr
        super().__init__("child: {} during attempt {}\n{}\n{}".format(how, attempt, "\n".join(stack), stderr[-3000:]))

    def below_the_module(self):
        """Whether the crash happened below the module: with the sanitizer,
        its report's first two frames are not in the module; otherwise the
        innermost Python frame is in Python code the module called
        (matplotlib's), or the crash came while the collector freed what such
        code left behind, before the next attempt. The module's own code runs
        in the sweep's frame, and the sanitizer names a bad access of it."""
        report = asan_report(self.stderr)
        if report:
            top = [line for line in report.splitlines() if line.strip().startswith(("#0 ", "#1 "))][:2]
            return bool(top) and not any(MODULE_FRAME.search(line) for line in top)
        frames = [line.strip() for line in self.stack if line.strip().startswith("File ")]
        if not frames:
            return False
        if not frames[0].startswith('File "<string>"'):
            return True
        return any(line.strip() == "Garbage-collecting" for line in self.stack)


CHILD_TIMEOUT = wait_limits.CHILD_HANG_LIMIT


def child_main(function_name, args, paths, keywords):
    """The child's side of in_child(): runs the sweep, writes its report;
    with OWN_LEAK_CHECK in the environment, at exit, with what LeakSanitizer
    finds lost then, described (leaked_objects)."""
    import faulthandler

    crash = open(paths["crash"], "w")
    faulthandler.enable(file=crash)
    stderr = os.open(paths["stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(stderr, 2)
    progress = os.open(paths["progress"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    report = globals()[function_name](*args, progress, **keywords)
    if os.environ.get(OWN_LEAK_CHECK):
        # At exit, once no frame is left: LeakSanitizer does not see the
        # interpreter's stack of frames, so what only a running frame holds
        # would look lost. Registered after the check of scripts/lsan_check.py,
        # so run before it; the process ends here, past that check, which
        # would fail it for the leaks described, for the test to judge.
        atexit.register(write_report_with_leaks, report, paths)
        return
    write_report(report, paths)


def write_report(report, paths):
    with open(paths["report"], "w") as out:
        json.dump(report, out)


def write_report_with_leaks(report, paths):
    report["leaks"] = leaked_objects(paths["stderr"])
    write_report(report, paths)
    os._exit(0)


OWN_LEAK_CHECK = "RECIPES_OOM_OWN_LEAK_CHECK"


def leaked_objects(stderr_path):
    """LeakSanitizer's check, run now, as the check at exit would run it;
    each block it reports lost, described: the object in it by type and repr
    when it is one of a few built-in types, else by its size. LSAN_OPTIONS
    report_objects=1 lists the blocks' addresses; nothing has freed them, so
    what they hold is whole."""
    import ctypes

    start = os.path.getsize(stderr_path)
    if not ctypes.CDLL(None).__lsan_do_recoverable_leak_check():
        return []
    with open(stderr_path) as report:
        report.seek(start)
        blocks = re.findall(r"^(0x[0-9a-f]+) \((\d+) bytes\)$", report.read(), re.M)
    known = {id(kind) for kind in (tuple, dict, list, str, bytes, int, float)}
    described = []
    for address, size in blocks:
        address, size = int(address, 16), int(size)
        described.append("{} bytes".format(size))
        # An object that the collector tracks lies behind its two-word header.
        for header in (2 * ctypes.sizeof(ctypes.c_void_p), 0):
            where = address + header
            if size >= header + 2 * ctypes.sizeof(ctypes.c_void_p) and \
                    ctypes.c_void_p.from_address(where + ctypes.sizeof(ctypes.c_ssize_t)).value in known:
                found = ctypes.cast(where, ctypes.py_object).value
                described[-1] = "{} {!r}".format(type(found).__name__, found)[:1000]
                break
    return described


# Run with the tests' folder on PYTHONPATH.
CHILD = """
import json, sys
import test_oom
test_oom.child_main(*json.loads(sys.argv[1]))
"""


def opcache_double_free(stderr):
    """Whether the sanitizer's report is 3.8's own double free of a code
    object's opcache map: _PyCode_InitOpcache frees co_opcache_map when the
    allocation of co_opcache fails and leaves the pointer set, and
    code_dealloc frees it again when the code object dies (at exit, after the
    sweep's report is written). No frame of the module's is in it."""
    if "attempting double-free" not in stderr or "_PyCode_InitOpcache" not in stderr:
        return False
    return not MODULE_FRAME.search(asan_report(stderr) or stderr)


def in_child(function, *args, folder, report_leaks=False, **keywords):
    """function(*args, progress_fd, **keywords) in a child process; returns
    its JSON report, or raises ChildDied with how the child ended, the last
    attempt it started and the Python stack of a crash. In the sanitizer run,
    a leak fails the child; with report_leaks the child describes what it
    lost in its report instead (child_main). The child is forked, except in
    the sanitizer and coverage runs: a forked child leaves by os._exit, past
    the leak check and the writing of coverage counters at exit (and
    LeakSanitizer would count the locks that the interpreter drops in a forked
    child), so there it is a fresh interpreter that exits as any other."""
    import time

    paths = {kind: os.path.join(folder, kind) for kind in ("progress", "report", "crash", "stderr")}
    for path in paths.values():
        open(path, "w").close()
    child = None
    if os.environ.get("RECIPES_SANITIZED") or os.environ.get("RECIPES_COVERAGE"):
        env = python_env([os.path.dirname(os.path.abspath(__file__))])
        if report_leaks and os.environ.get("RECIPES_SANITIZED"):
            env[OWN_LEAK_CHECK] = "1"
            env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "report_objects=1"]))
        child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps([function.__name__, args, paths, keywords])],
                                 env=env)
        pid = child.pid
    else:
        with warnings.catch_warnings():
            # The child runs only this module's code and the interpreter's.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            status = 1
            try:
                child_main(function.__name__, args, paths, keywords)
                status = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(status)
    deadline = time.monotonic() + CHILD_TIMEOUT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            code = None
            break
        time.sleep(0.02)
    if child is not None:
        child.returncode = -9 if code is None else code  # reaped above
    report_written = os.path.getsize(paths["report"]) > 0
    with open(paths["stderr"]) as stderr:
        interpreter_fault_at_exit = report_written and opcache_double_free(stderr.read())
    if code != 0 and not interpreter_fault_at_exit:
        with open(paths["progress"]) as lines:
            last = (lines.read().strip().splitlines() or [""])[-1]
        with open(paths["crash"]) as crash, open(paths["stderr"]) as stderr:
            stack, errors = crash.read().splitlines(), stderr.read()
        how = "no end after {} s".format(CHILD_TIMEOUT) if code is None else describe_exit(code)
        raise ChildDied(how, last, stack, errors)
    with open(paths["report"]) as report:
        return json.load(report)


# --------------------------------------------------------------------------- the call sweeps

@pytest.mark.parametrize("name", sorted(set(SCENARIOS) - ONE_MODE_ONLY))
def test_calls_under_allocation_failure(name, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    report = in_child(run_scenario, name, str(images), 1, 0, folder=str(tmp_path))
    assert report["faults"] == []
    assert report["refs"] == []
    assert report["blocks"] < CACHE_BLOCKS, report
    assert report["lines"] == (["Couldn't find Tarvek recipe 'missing'"] if "missing-recipe" in name else [])


# A tiny real figure makes tens of thousands of allocations in savefig, all
# of them matplotlib's, numpy's and the interpreter's: past the first 200
# every 37th is taken, which still runs every road out of the module's code
# after a failed savefig. RECIPES_OOM_FULL=1 takes every one (some minutes).
REAL_CHART_STRIDE = 1 if os.environ.get("RECIPES_OOM_FULL") else 37


# What matplotlib's savefig loses under a failed allocation, as the child
# describes it (leaked_objects), depends on where the allocation fails and on
# the process's whole history. Seen on 3.13: after a MemoryError raised while
# a figure canvas is set up (Figure.set_canvas, printed without a header), the
# argument tuple of the Agg renderer's constructor, (int(width), int(height),
# dpi) = (3, 3, 10), and an empty dict; after a MemoryError in a generator
# that is closed inside its `yield from` (cbook._UnhashDict.__iter__,
# "Exception ignored in: <generator ...>"), an int. The plain-Python store
# swept the same way loses the same objects (oom_interpreter_faults.py
# chart-leak); the module holds none of them. What the module holds on this
# path is the figure (tracked by the collector: LeakSanitizer sees it held),
# the chart's path and its parts, and the lookup's result, each of which names
# the chart file; its own empty dict (a recipe's keyword arguments) is
# released before savefig runs. So a lost block is matplotlib's when it is a
# plain built-in object that does not name the chart file; anything else (an
# unknown block, the path, a result) fails. The other chart scenarios hold the
# module's whole chart path, a failed savefig included, to LeakSanitizer in full.
def lost_by_matplotlib(description):
    return not description.endswith(" bytes") and "chart_recipe_" not in description


def test_a_real_chart_under_allocation_failure(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    start, below = 0, []
    while True:
        try:
            report = in_child(run_scenario, "chart-real-figure", str(images), REAL_CHART_STRIDE, start,
                              folder=str(tmp_path), report_leaks=True)
            break
        except ChildDied as died:
            # One failed allocation inside savefig crashes the process below
            # the module, in matplotlib's Python code (3.8: numpy, the
            # interpreter) or in the collector freeing its frames (3.13):
            # plain Python's savefig does the same (oom_interpreter_faults.py
            # savefig-one). The sweep goes on past it; a crash in the module's
            # own code fails (ChildDied.below_the_module).
            assert died.below_the_module(), died
            below.append(died.attempt)
            assert len(below) < 20, below
            start = int(died.attempt.split()[-1]) + 1
    assert report["faults"] == []
    assert report["refs"] == []
    # Only in the sanitizer run: the blocks LeakSanitizer found lost.
    assert [lost for lost in report.get("leaks", []) if not lost_by_matplotlib(lost)] == []
    # matplotlib's caches grow with every figure drawn: this scenario is held
    # to the reference counts and, in the sanitizer run, to what it loses.


# --------------------------------------------------------------------------- the load

LOAD_SWEEP = """
    import gc, json, os, sys
    import _testcapi
    # What the module imports is there already: the sweep is of the module's
    # own load (create and exec steps, each of its imports, the class).
    import _imp, builtins, importlib.util, uuid, matplotlib.pyplot
    import tarvek.base.enums, tarvek.utils.utils
    import tarvek.utils as package

    NAME = "tarvek.utils.recipes"
    START, MODE = {start}, {mode!r}
    kept = [builtins, os, uuid, matplotlib.pyplot, tarvek.base.enums.OutputType,
            tarvek.utils.utils.format_table, tarvek.utils.utils.image_path_to_template_var]
    refs = [sys.getrefcount(obj) for obj in kept]
    gc.collect()
    gc.freeze()
    blocks = sys.getallocatedblocks()

    spec = importlib.util.find_spec(NAME)

    # The create and exec steps as the import system calls them, without its
    # Python code around them (its own frames give out under (k, 0) before
    # the module's code is reached: see oom_interpreter_faults.py).
    def attempt(start, stop):
        frame = sys._getframe()
        gc.collect()
        _testcapi.set_nomemory(start, stop)
        try:
            module = _imp.create_dynamic(spec)
            _imp.exec_dynamic(module)
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            return False, error
        _testcapi.remove_mem_hooks()
        return True, module

    faults, k = [], START
    while True:
        print(k, file=sys.stderr, flush=True)
        ok, value = attempt(k, k + 1 if MODE == "one" else 0)
        if ok:
            break
        if type(value) is not MemoryError:
            faults.append([k, repr(value)])
        if NAME in sys.modules:
            faults.append([k, "half-loaded module left behind"])
            break
        del ok, value
        k += 1
    # The module registers itself while it loads; the import statement then
    # finds it there.
    import tarvek.utils.recipes as module
    store = module.RecipesStore({{"foo": [lambda: 5, {{}}]}}, None, None)
    whole = [store.text_recipe("foo"), sorted(k for k in vars(module) if not k.startswith("__"))]
    del store
    gc.collect()
    print(json.dumps({{"loaded_at": k, "faults": faults, "whole": whole,
                      "refs": [sys.getrefcount(obj) - before for obj, before in zip(kept, refs)],
                      "blocks": sys.getallocatedblocks() - blocks}}))
"""

LOADED = [5, ["OutputType", "RecipesStore", "format_table", "image_path_to_template_var", "os", "plt", "uuid"]]


def load_sweep(mode, start):
    """The sweep from `start` in a fresh interpreter; its report, or
    ("crash", k, how, stderr) when it died at k."""
    proc = run_python(LOAD_SWEEP.format(start=start, mode=mode), check=False)
    if proc.returncode != 0:
        started = [line for line in proc.stderr.splitlines() if line.isdigit()]
        assert started, proc.stderr[-3000:]
        return "crash", int(started[-1]), "{}:\n{}".format(describe_exit(proc.returncode), proc.stderr[-2000:]), proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


TYPE_SETUP = ("type_new", "type_new_impl", "type_ready", "PyType_Ready")


def crashed_in_type_creation(mode, start, stderr):
    """Whether the sweep from `start` crashed inside type() or PyType_Ready
    with no frame of the module above them: 3.13.0's dict is left broken by a
    failed resize, and type() from plain Python crashes on it the same way
    (oom_interpreter_faults.py type-creation); readying the module's function
    type again after a failed first try meets the same dict. The sanitizer's
    report has the frames; otherwise the sweep runs once more under gdb for
    them."""
    report = asan_report(stderr)
    if not report:
        gdb = shutil.which("gdb")
        if not gdb:
            return False
        code = textwrap.dedent(LOAD_SWEEP.format(start=start, mode=mode))
        report = subprocess.run([gdb, "-batch", "-ex", "run", "-ex", "bt 40", "--args", sys.executable, "-c", code],
                                env=python_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True).stdout
        if "SIGSEGV" not in report:
            return False
    frames = [line.strip() for line in report.splitlines() if line.strip().startswith("#")]
    above = [i for i, line in enumerate(frames) if any(" {} ".format(f) in line for f in TYPE_SETUP)][:1]
    return bool(above) and not any(MODULE_FRAME.search(line) for line in frames[: above[0]])


def swept(mode, start):
    """load_sweep() from `start`, going on past crashes of the interpreter's
    own (see crashed_in_type_creation); any other crash fails."""
    crashes = []
    while True:
        out = load_sweep(mode, start)
        if not isinstance(out, tuple):
            return out
        assert crashed_in_type_creation(mode, start, out[3]), out[2]
        crashes.append(out[1])
        assert len(crashes) < 10, crashes
        start = out[1] + 1


# The interpreter's own extension loading keeps blocks for a load that an
# allocation failure ended. CPython's own _testmultiphase, loaded through _imp
# with every allocation from k on failing, k = 0, 1, ... until it loads, five
# times over (about 360 failed loads) keeps about 0.5 blocks per failed load
# on 3.8 and 3.9, 0.2 to 0.9 on 3.10 (68 after its first 73 in one run, 21
# in another), 0.35 on 3.11, 0.02 to 0.15 on 3.12 and 0.25 on 3.13, varying
# from run to run (oom_interpreter_faults.py extension-load-blocks); 3.10's
# count for this module's 248 failed loads varies between about 50 and 180.
# A block the module lost per failed load comes on top of the interpreter's.
BLOCKS_PER_FAILED_LOAD = 1


@pytest.mark.parametrize("mode", [FROM, ONE])
def test_the_load_under_allocation_failure(mode):
    # A load that fails at k is retried at k + 1 in the same process: every
    # load there is a second import after a failed one.
    control = load_sweep(FROM, 10 ** 9)
    assert control["loaded_at"] == 10 ** 9 and control["whole"] == LOADED
    untouched = swept(FROM, 0)["loaded_at"] if mode == ONE else None
    start, loads = 0, []
    while True:
        out = swept(mode, start)
        assert out["faults"] == []
        assert out["whole"] == LOADED
        # What the module keeps of what it imported is as after one clean
        # load, however many failed before it.
        assert out["refs"] == control["refs"]
        allowance = 100 + out["loaded_at"] * BLOCKS_PER_FAILED_LOAD
        assert out["blocks"] - control["blocks"] < allowance
        loads.append(out["loaded_at"])
        if mode == FROM or out["loaded_at"] > untouched + MARGIN:
            break
        # One failed allocation that the interpreter gets over (a cache it
        # does not fill) loads the module early: go on from there in a new
        # process. Past the first 40, a few indices after each such load are
        # left out (they are most often the same cache), unless the full
        # sweep is asked for.
        assert len(loads) < 60, loads
        k = out["loaded_at"]
        start = k + (1 if k < 40 or os.environ.get("RECIPES_OOM_FULL") else 5)
