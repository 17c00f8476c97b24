"""Loops through the store end in RecursionError, never in a crashed
interpreter: a recipe that asks the store for itself (a Python frame on every
round), and a store whose _run_recipe_by_name is its own bound text_recipe,
table_recipe or chart_recipe (the module's functions only, no Python frame in
between). Each runs in a fresh interpreter, so that a crash fails the test
instead of ending the run; and once in the main thread, once in another."""
import sys

import pytest

from support.process_probes import describe_exit

pytestmark = pytest.mark.everywhere

RENDERERS = ["text_recipe", "table_recipe", "chart_recipe"]

CODE = """
import sys, threading
import tarvek.utils.recipes as m
from standin import Config

def attempt(renderer, loop):
    store = m.RecipesStore({}, Config(images_dir="."), None)
    if loop == "recipe":
        # The recipe asks the store for its own name: a Python frame on every round.
        store.recipes = {"foo": [lambda: getattr(store, renderer)("foo"), {}]}
    else:
        # The store's runner is the renderer itself: only the module's functions.
        setattr(store, "_run_recipe_by_name", getattr(store, renderer))
    try:
        getattr(store, renderer)("foo")
    except RecursionError as error:
        return "RecursionError"
    except BaseException as error:
        return "{}: {}".format(type(error).__name__, error)
    return "returned"

def run_all():
    for renderer in RENDERERS:
        # Twice: the interpreter must be whole again after the first.
        for _ in range(2):
            print(renderer, attempt(renderer, LOOP), flush=True)

if IN_THREAD:
    thread = threading.Thread(target=run_all)
    thread.start()
    thread.join()
else:
    run_all()
"""


@pytest.mark.parametrize("in_thread", [False, True], ids=["main-thread", "other-thread"])
@pytest.mark.parametrize("loop", ["recipe", "runner"], ids=["recipe-calls-store", "runner-is-renderer"])
def test_loops_end_in_recursion_error(python, loop, in_thread):
    setup = "RENDERERS, LOOP, IN_THREAD = {!r}, {!r}, {!r}\n".format(RENDERERS, loop, in_thread)
    proc = python(setup + CODE, check=False)
    assert proc.returncode == 0, "{}\n{}\n{}".format(describe_exit(proc.returncode), proc.stdout, proc.stderr)
    expected = "".join("{} RecursionError\n".format(name) * 2 for name in RENDERERS)
    assert proc.stdout == expected


# After a loop through the module has ended in RecursionError, the
# interpreter's recursion count must be where it was: a guard that let the body
# run on after a failed check, or left twice, would shift it and the next deep
# call would be stopped too early or too late (or, on some versions, crash).
# The deepest list whose repr() succeeds measures the count: repr() checks it
# at every level, on every version.
DRIFT_CODE = """
import sys
import tarvek.utils.recipes as m
from standin import Config

def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value

def deepest_repr():
    low, high = 1, 1 << 16
    while low < high:
        middle = (low + high + 1) // 2
        try:
            repr(nested(middle))
            low = middle
        except RecursionError:
            high = middle - 1
    return low

before = deepest_repr()
for renderer in ("text_recipe", "table_recipe", "chart_recipe"):
    for _ in range(3):
        store = m.RecipesStore({}, Config(images_dir="."), None)
        setattr(store, "_run_recipe_by_name", getattr(store, renderer))
        try:
            getattr(store, renderer)("foo")
        except RecursionError:
            pass
        print(renderer, deepest_repr() - before, flush=True)
"""


@pytest.mark.skipif(
    sys.version_info >= (3, 14),
    reason="from 3.14 on there is no count to shift: Py_EnterRecursiveCall measures the C stack left, "
    "and Py_LeaveRecursiveCall does nothing",
)
def test_the_recursion_count_is_back_after_a_recursion_error(python):
    proc = python(DRIFT_CODE, check=False)
    assert proc.returncode == 0, "{}\n{}\n{}".format(describe_exit(proc.returncode), proc.stdout, proc.stderr)
    assert proc.stdout == "".join("{} 0\n".format(name) * 3 for name in RENDERERS)
