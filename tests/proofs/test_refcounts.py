"""Every scenario of tests/support/call_scenarios.py (every function on its success
path and on each way it can fail, pickling, weak references, attributes, the
load), called many times: each call comes out as the scenario says, the
reference count of every object involved comes back to where it was, and
neither the objects the garbage collector tracks nor the memory blocks the
interpreter has handed out grow with the number of calls."""
import pytest

from support.call_scenarios import SCENARIOS
from support.paths import TESTS_DIR
from support.scenario_checks import run_check

pytestmark = pytest.mark.refcounts


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_references_and_objects_come_back(env, name):
    report = run_check("reference_check", name, env)
    assert report["changed"] == []
    assert report["lines"] == report["logged"]
    # A leak of one object per call of one form would show as `rounds`
    # more; a few may come and go with the interpreter's own caches.
    if SCENARIOS[name].objects:
        assert report["objects"] < report["rounds"] // 4
    # Under PYTHONMALLOC=malloc this counts nothing; LeakSanitizer has it then.
    if SCENARIOS[name].blocks:
        assert report["blocks"] < report["rounds"] // 4


CLEARED = """
import gc, sys
import tarvek.utils.recipes as recipes
from support.process_probes import tp_clear_of
from standin import Config

RecipesStore = recipes.RecipesStore
function = RecipesStore._get_existing_plot_dict
store = RecipesStore({}, Config(images_dir="."), None)
marker, hints, namespace = object(), {"path": str}, vars(recipes)
function.marker, function.__annotations__ = marker, hints
held = [namespace, marker, hints]
before = [sys.getrefcount(obj) for obj in held]
assert tp_clear_of(type(function))(function) == 0
after = [sys.getrefcount(obj) for obj in held]
print([b - a for b, a in zip(before, after)])

args = [store, "a.png", ""]
def calls():
    for _ in range(200):
        for call in (lambda: function(*args), lambda: function(*args, width=1), lambda: function(*args, 1)):
            try:
                call()
            except SystemError:
                pass
calls()
gc.collect()
before = [sys.getrefcount(obj) for obj in args], len(gc.get_objects()), sys.getallocatedblocks()
calls()
gc.collect()
after = [sys.getrefcount(obj) for obj in args], len(gc.get_objects()), sys.getallocatedblocks()
print(after[0] == before[0], after[1] - before[1] < 50, after[2] - before[2] < 50)
"""


def test_clearing_a_function_lets_go_of_what_it_held_and_calls_after_hold_nothing(python):
    # In a fresh interpreter: a cleared function stays cleared.
    proc = python(CLEARED, path=[TESTS_DIR])
    # The namespace twice (the function's own reference and its errors'
    # frame's), the attribute and the annotations once each.
    assert proc.stdout.splitlines() == ["[2, 1, 1]", "True True True"]
