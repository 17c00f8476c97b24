"""The allocation-failure sweep of one call scenario (tests/support/call_scenarios.py),
as a child of tests/proofs/test_oom.py runs it: every call form, swept with
_testcapi.set_nomemory over k = start, start + 1, ... in both modes, judged
against the scenario's untouched outcome; then the same sweeps again,
measured for reference counts and allocated blocks.

Frame teardown: 3.11 and newer turn a frame whose traceback is still
referenced into an object when the frame is popped, and make its caller's
frame object then; when that allocation fails the interpreter clears the
exception that is unwinding ("Memory error here... Nothing we can do about
it" in Python/frame.c, take_ownership) and later reports "error return
without exception set" in the Python frame above. The same happens with
plain Python (tests/proofs/oom_interpreter_faults.py frame-teardown). The sweeps
make their own frame's object before the hooks go in, so that it cannot hit
them; inside Python code that the module calls (matplotlib's) it still can,
and is told apart there by the frame it was raised in
(raised_below_the_module).

The module's own additions to an error (its traceback entries, the recipe's
note) can fail for want of memory too, and are then left out: an outcome
that is the untouched error with less of that context is sound, and is not
yet the untouched outcome, whose context the sweep takes from a call made
before any hook goes in (context_of)."""
import gc
import os
import pickle
import re
import sys
import traceback

import pytest

from support.call_scenarios import FROM, ONE, SCENARIOS, Env
from support.paths import BENCH_DIR
from support.shared import ENTRY_FILE, module_entries
from support.scenario_checks import refcounts

import _testcapi


# An allocation index no call reaches.
NEVER = 10 ** 9

# How far past the untouched index a (k, k + 1) sweep goes on: a failure that
# the interpreter swallows (a cache it cannot fill) may let one k succeed early.
MARGIN = 25

# The measured rounds after the first: a block lost at one index grows the
# count by one per round; the interpreter's caches (3.8 keeps up to 16 freed
# MemoryError objects for reuse, among others) settle. LeakSanitizer checks
# every child of the sanitizer run for blocks lost at any index.
MEASURED_ROUNDS = 3

ATTEMPT = """
def attempt(start, stop):
    # This frame's object exists before the hooks go in: see the note on frame teardown.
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


def make_attempt(call, names, before=None):
    namespace = dict(names, _before=before or (lambda: None), _getframe=sys._getframe, _collect=gc.collect,
                     _set_nomemory=_testcapi.set_nomemory, _remove_mem_hooks=_testcapi.remove_mem_hooks)
    exec(ATTEMPT.format(call=call), namespace)
    return namespace["attempt"]


def raised_below_the_module(error):
    """Whether `error` was raised in Python code that the module called, and
    passed through the module unchanged: its traceback goes below the sweep's
    own frame, or it is the report of 3.8 to 3.10 that a Python frame returned
    NULL with no exception set (the module's code runs in no Python frame)."""
    if str(error).startswith(("PyEval_EvalFrameEx returned NULL", "_PyEval_EvalFrameDefault returned NULL")):
        return True
    depth, tb = 0, error.__traceback__
    while tb is not None:
        depth += tb.tb_frame.f_code.co_filename != ENTRY_FILE
        tb = tb.tb_next
    return depth > 1


def context_of(outcome):
    """What the module added to an error outcome: the store methods of its
    traceback entries and its notes; None for a result."""
    ok, value = outcome
    if ok:
        return None
    return module_entries(value), list(getattr(value, "__notes__", None) or [])


def less_context(context, untouched):
    """Whether `context` is the untouched one with entries or notes left out."""
    entries, notes = context
    kept_entries, kept_notes = untouched
    return (is_subsequence(entries, kept_entries) and is_subsequence(notes, kept_notes)
            and (entries, notes) != (kept_entries, kept_notes))


def is_subsequence(part, whole):
    remaining = iter(whole)
    return all(any(item == kept for kept in remaining) for item in part)


# What the interpreter and other extensions raise for an allocation that
# failed in their own code, beside MemoryError: a SystemError for an error
# they lost (3.11's frame teardown, see above; matplotlib's renderer:
# "draw_path() argument 1 (unspecified)"; 3.8's "PyEval_EvalFrameEx returned
# NULL without setting an error" under PYTHONMALLOC=malloc) and a
# RuntimeError for a lock that a file object could not get. Accepted only
# when raised in Python code the module called: the module passes on what its
# callees raise, and its own faults are raised in the sweep's frame.
INTERPRETER_ERRORS = (SystemError, RuntimeError)

# The frame-teardown fault is 3.11's to 3.13's: plain Python shows it there
# and not on 3.14 or 3.15 (oom_interpreter_faults.py frame-teardown), where
# its SystemError is a fault wherever it is raised.
FRAME_TEARDOWN_ERROR = "error return without exception set"
FRAME_TEARDOWN_CLEARS = (3, 11) <= sys.version_info[:2] <= (3, 13)

# What matplotlib's own code raises for an allocation that failed in it, by
# type and first line: its compiled path converters (the renderer's
# draw_path) replace the MemoryError of numpy's array conversion with
# ValueError, the Agg renderer raises OverflowError once a draw failed
# midway, and cbook._setattr_cm, cleaning up, deletes an attribute whose
# setting failed (AttributeError in place of the MemoryError), and on 3.15
# image.imsave's slice of the renderer's buffer meets a memoryview whose
# shape could not be made whole (NotImplementedError). Plain
# Python's savefig raises each of them the same way
# (oom_interpreter_faults.py savefig-errors). Accepted only when raised in
# matplotlib's code (raised_in_matplotlib): the same error raised where the
# module's code runs would be the module's.
MATPLOTLIB_ERRORS = {
    (ValueError, "Invalid codes array"),
    (ValueError, "Invalid vertices array"),
    (OverflowError, "Exceeded cell block limit in Agg, however for the following reasons:"),
    (AttributeError, "eventson"),
    (NotImplementedError, "multi-dimensional sub-views are not implemented"),
}


# The C pickler's stand-in for a failed import of the module it pickles a
# global of by name (save_global): the MemoryError is replaced, unchained. A
# function written in Python, pickled the same way, gives the same
# (pickle.dumps(posixpath.join) with one failed allocation). The module
# raises no PicklingError of its own.
PICKLE_IMPORT_FAILED = re.compile(r"Can't pickle .+: import of module '[\w.]+' failed\Z", re.S)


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


def judge(outcome, expected, untouched_context):
    """None if the outcome is acceptable, "untouched" if it is the untouched
    one, else what is wrong with it."""
    ok, value = outcome
    if expected.untouched(ok, value):
        context = context_of(outcome)
        if context == untouched_context:
            return "untouched"
        if context is not None and less_context(context, untouched_context):
            return None
        return "the module added {!r} to the error, {!r} untouched".format(context, untouched_context)
    if ok:
        return "returned {!r} where the untouched call {}".format(
            value, "raises" if hasattr(expected, "message") else "returns otherwise")[:200]
    if type(value) is MemoryError:
        return None
    # numpy's own MemoryError (_ArrayMemoryError), raised in code the module called.
    if isinstance(value, MemoryError) and raised_below_the_module(value):
        return None
    if type(value) in INTERPRETER_ERRORS and raised_below_the_module(value) and (
            FRAME_TEARDOWN_CLEARS or str(value) != FRAME_TEARDOWN_ERROR):
        return None
    if raised_in_matplotlib(value):
        return None
    if type(value) is pickle.PicklingError and PICKLE_IMPORT_FAILED.match(str(value)):
        return None
    return "".join(traceback.format_exception_only(type(value), value)).strip()[:300]


def sweep(attempt, expected, context, label, mode, faults, progress, stride=1, start=0):
    """Runs attempt(k, ...) for k = start, start + 1, ... and returns the
    untouched index; what is wrong goes into `faults`. Stops at the first
    untouched outcome in FROM mode; in ONE mode, MARGIN untouched outcomes in
    a row end it. Past index 200, ONE mode takes every stride-th k."""
    k, streak = start, 0
    while True:
        os.write(progress, "{} {} {}\n".format(label, mode, k).encode())
        outcome = attempt(k, k + 1 if mode == ONE else 0)
        verdict = judge(outcome, expected, context)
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
    """The child's work: every call form of one scenario, in each of its
    modes, swept once to fill the interpreter's caches and then
    MEASURED_ROUNDS times (once for a scenario of one mode), measured. The
    measured rounds allocate nothing of their own that they keep, unless
    there is a fault to record. `start`: where the ONE sweeps begin (a sweep
    resumed after a crash below the module). `store`: "plain" sweeps
    bench/plain_store.py in the module's place, the same calls in plain
    Python (oom_interpreter_faults.py chart-leak)."""
    if store == "plain":
        # Imported, as the module is: the sanitizer's check leaves out what an
        # import itself allocates (scripts/lsan_check.py).
        sys.path.insert(0, BENCH_DIR)
        import plain_store as module
    else:
        import tarvek.utils.recipes as module

    scenario = SCENARIOS[name]
    env = Env(module, images, pytest.MonkeyPatch())
    case = scenario.build(env)
    names = dict(env.names, **case.names)
    gc.collect()
    gc.freeze()  # keeps each attempt's collection down to what the call made
    runs = [(label, make_attempt(call, names, case.before), mode)
            for label, call in case.calls.items() for mode in scenario.modes]
    faults, untouched = [], [0] * len(runs)
    # The untouched outcome's context, from a call whose failing allocations never come.
    contexts = [context_of(attempt(NEVER, 0)) for _, attempt, _ in runs]
    for (label, attempt, mode), context in zip(runs, contexts):
        sweep(attempt, case.expected, context, label, mode, [], progress, 10 * stride, start if mode == ONE else 0)
    watched = env.watched() + case.watched
    env.logger.lines.clear()
    gc.collect()
    refs = refcounts(watched)
    blocks = sys.getallocatedblocks()
    for _ in range(1 if len(scenario.modes) == 1 else MEASURED_ROUNDS):
        for i, ((label, attempt, mode), context) in enumerate(zip(runs, contexts)):
            untouched[i] = sweep(attempt, case.expected, context, label, mode, faults, progress, stride,
                                 start if mode == ONE else 0)
    gc.collect()
    blocks = sys.getallocatedblocks() - blocks
    changed = [[repr(obj)[:60], b, a] for obj, b, a in zip(watched, refs, refcounts(watched)) if a != b]
    return {"faults": faults, "refs": changed, "blocks": blocks, "lines": sorted(env.logger.lines),
            "logged": case.logged,
            "untouched": {"{} {}".format(label, mode): k for (label, _, mode), k in zip(runs, untouched)}}
