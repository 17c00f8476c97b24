"""Allocation failure: the swept scenarios of tests/support/call_scenarios.py (every
function on its success path and on its error rows, the binding error
texts, pickling, weak references) and the module's first load, swept with
_testcapi.set_nomemory over k = 0, 1, 2, ... until the operation comes out
as it does untouched, once with allocation k failing alone (k, k + 1) and
once with every allocation from k on failing (k, 0).

Each outcome must be the untouched one, or MemoryError, or an error that code
the module called made of the failure (allocation_failure_sweep.judge);
never a crash of the module's, a SystemError where the module's code runs or
a half-loaded module. After the hooks are removed, the reference counts of
the objects involved and the number of allocated blocks come back.

A call sweep runs in a child process of its own (child_runner.in_child), the
load in a fresh interpreter (load_sweep.py), so that a crash fails one test,
not the run."""
import os
import sys
import sysconfig

import pytest

from support.call_scenarios import FROM, ONE, SCENARIOS
from support.child_runner import ChildDied, in_child

try:
    import _testcapi
except ImportError:  # pragma: no cover - an interpreter built without it
    _testcapi = None

# A free-threaded build (3.13t) does not itself hold a sweep: after a few
# failed allocations in the chart scenario's class step its collector never
# ends, walking an allocator heap whose free list loops, and so it does with
# the plain-Python store swept the same way (run_scenario(..., store="plain")).
pytestmark = [
    pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"),
                       reason="needs _testcapi.set_nomemory"),
    pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                       reason="the free-threaded interpreter's own collector hangs under allocation failure"),
    pytest.mark.sweeps,
    pytest.mark.target_and_newest,
]

if _testcapi is not None:
    from support.allocation_failure_sweep import run_scenario
    from support.load_sweep import LOADED, load_sweep, swept

# The interpreter's caches may keep a few blocks over the measured rounds; a
# block lost at one index shows once per round, at every index once per index.
CACHE_BLOCKS = 20

REAL_CHART = "chart-real-figure-saved-again"


# --------------------------------------------------------------------------- the call sweeps

# CPython's C pickler loses its memo table when an allocation after it fails
# (_Pickler_New, PyMemoTable_New): 3.13's sanitizer run finds it lost after a
# plain Python function and instance pickled under single failed allocations,
# without the module. The pickling sweep runs everywhere else.
PICKLER_LOSES_MEMO = {"pickle-function-store-method"}


@pytest.mark.parametrize("name", sorted(name for name, scenario in SCENARIOS.items()
                                        if scenario.swept and name != REAL_CHART))
def test_calls_under_allocation_failure(name, tmp_path):
    if name in PICKLER_LOSES_MEMO and os.environ.get("RECIPES_SANITIZED"):
        pytest.skip("the C pickler's own leak under allocation failure")
    images = tmp_path / "images"
    images.mkdir()
    report = in_child(run_scenario, name, str(images), 1, 0, folder=str(tmp_path))
    assert report["faults"] == []
    assert report["refs"] == []
    # Pickling's blocks wander from 3.10 on (call_scenarios: blocks=False);
    # its reference counts and LeakSanitizer still hold it.
    if SCENARIOS[name].blocks:
        assert report["blocks"] < CACHE_BLOCKS, report
    assert report["lines"] == report["logged"]


# A tiny real figure makes tens of thousands of allocations in savefig, all
# of them matplotlib's, numpy's and the interpreter's: past the first 200
# every 37th is taken, which still runs every road out of the module's code
# after a failed savefig. RECIPES_OOM_FULL=1 takes every one (some minutes).
REAL_CHART_STRIDE = 1 if os.environ.get("RECIPES_OOM_FULL") else 37


# What LeakSanitizer finds lost after some real-chart sweeps on 3.13 (the
# child reports it, report_leaks): after a MemoryError raised while a figure
# canvas is set up (Figure.set_canvas, printed without a header), the Agg
# renderer's constructor arguments (int(width), int(height), dpi) = (3, 3, 10)
# and an empty dict, each an object with one reference that nothing holds.
# The plain-Python store swept the same way loses the same two
# (oom_interpreter_faults.py chart-leak); with full unwinding
# (LSAN_OPTIONS=fast_unwind_on_malloc=0) both were allocated by the
# interpreter running matplotlib's Python code (a BUILD_MAP in an __init__, a
# METH_VARARGS call's argument tuple), with no frame of the module between
# the allocation and the evaluation loop. Exactly these two are accepted; any
# other lost block (the chart's path, a result, a block of unknown kind)
# fails, and every other child of the sanitizer run is held to
# LeakSanitizer's check in full.
LOST_BY_MATPLOTLIB = {"dict {}", "tuple (3, 3, 10)"}


def test_a_real_chart_under_allocation_failure(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    start, below = 0, []
    while True:
        try:
            report = in_child(run_scenario, REAL_CHART, str(images), REAL_CHART_STRIDE, start,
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
    assert [lost for lost in report.get("leaks", []) if lost not in LOST_BY_MATPLOTLIB] == []
    # matplotlib's caches grow with every figure drawn: this scenario is held
    # to the reference counts and, in the sanitizer run, to what it loses.


# --------------------------------------------------------------------------- the load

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

# How far past the untouched index the (k, k + 1) load sweep goes on.
MARGIN = 25

# 3.13.0's dict is left broken by a failed resize; type() and the collector crash on it
# (load_sweep.crashed_in_type_creation).
TYPE_CREATION_CRASHES = sys.version_info[:2] == (3, 13)


@pytest.mark.parametrize("mode", [FROM, ONE])
def test_the_load_under_allocation_failure(mode):
    # A load that fails at k is retried at k + 1 in the same process: every
    # load there is a second import after a failed one.
    control = load_sweep(FROM, 10 ** 9)
    assert control["loaded_at"] == 10 ** 9 and control["whole"] == LOADED
    untouched = swept(FROM, 0, TYPE_CREATION_CRASHES)["loaded_at"] if mode == ONE else None
    start, loads = 0, []
    while True:
        out = swept(mode, start, TYPE_CREATION_CRASHES)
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
