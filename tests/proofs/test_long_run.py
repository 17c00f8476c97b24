"""A long-lived host: 100,000 mixed calls in one process, every form of every
scenario of tests/support/call_scenarios.py whose blocks and objects come back
(every method on its success path and on its failure paths, the binding
errors, pickling, attributes, the load), each with the module's globals as
its scenario set them, and the resident size sampled along the way. It
settles and stays flat."""
import gc
import os

import pytest

from support.call_scenarios import SCENARIOS, Env
from support.process_probes import rss_bytes
from support.scenario_checks import built, clear_charts, run_calls
from support.shared import GLOBALS

pytestmark = pytest.mark.everywhere

CALLS = 100_000
SAMPLES = 10
# A leak of even 20 bytes a call would add 1 MB over the second half.
FLAT = 1 << 20

# Set by scripts/sanitize.sh.
UNDER_SANITIZER = os.environ.get("RECIPES_SANITIZED") == "1"

# The names a scenario may rebind in the module: its globals and the class.
REBOUND = [*GLOBALS, "RecipesStore"]
ABSENT = object()

MIXED = sorted(name for name, scenario in SCENARIOS.items()
               if scenario.blocks and scenario.objects and not scenario.fresh)


def state_of(module):
    return {name: vars(module).get(name, ABSENT) for name in REBOUND}


def set_state(module, state):
    namespace = vars(module)
    for name, value in state.items():
        if value is ABSENT:
            namespace.pop(name, None)
        else:
            namespace[name] = value


def cycle_of(module, images):
    """(module state, calls, expected) of every scenario of MIXED, each built
    on an Env of its own; the module is left as it was."""
    cycle = []
    for name in MIXED:
        patch = pytest.MonkeyPatch()
        try:
            case, calls, _ = built(SCENARIOS[name], Env(module, images, patch))
            cycle.append((state_of(module), calls, case.expected))
        finally:
            patch.undo()
    return cycle


def run_cycle(module, cycle, own):
    try:
        for state, calls, expected in cycle:
            set_state(module, state)
            run_calls(calls, expected, 1)
    finally:
        set_state(module, own)


def tracked():
    gc.collect()
    return len(gc.get_objects())


def test_a_hundred_thousand_calls_leave_memory_flat(recipes, tmp_path):
    own = state_of(recipes)
    cycle = cycle_of(recipes, str(tmp_path))
    per_cycle = sum(len(calls) for _, calls, _ in cycle)
    cycles_per_sample = max(1, CALLS // SAMPLES // per_cycle)
    rss, objects = [], []
    for _ in range(SAMPLES):
        for _ in range(cycles_per_sample):
            run_cycle(recipes, cycle, own)
        clear_charts(str(tmp_path))
        objects.append(tracked())
        rss.append(rss_bytes())
    assert state_of(recipes) == own
    # The garbage collector's objects: flat from the first sample on.
    assert max(objects) - objects[0] < 100, objects
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer holds freed memory back for a while (its quarantine); LeakSanitizer checks leaks")
    # Resident size: whatever the first half settled at, the second half adds nothing.
    half = SAMPLES // 2
    assert max(rss[half:]) - rss[half - 1] < FLAT, [size >> 10 for size in rss]
