"""Threads that call the store while others change what it reads: an item of
a recipe's entry, a recipe's keyword dict, the template types, the module's
globals, a method's __annotations__. Without the GIL (a free-threaded build)
every read must own what it finds before another thread frees it, and a walk
over a dict must not meet it half-resized; with the GIL these hold as they
always did. Each caller makes a fixed number of calls; the changers go on
until the last caller is done."""
import itertools
import os
import sys
import sysconfig
import threading
import types

import pytest

from standin import Config
from tarvek.base.enums import OutputType

pytestmark = pytest.mark.everywhere

CALLERS = 4
CALLS = 3000
# A changer stops after this many rounds even if the callers never finish,
# so that a stuck caller fails the test instead of hanging it.
MAX_ROUNDS = 10 ** 7


def race(call, changes):
    """call() CALLS times on each of CALLERS threads, while each of `changes`
    runs over and over on a thread of its own; fails with every error that
    a thread raised, a wrong result being an AssertionError of call()."""
    start = threading.Barrier(CALLERS + len(changes))
    callers_done = threading.Event()
    errors = []

    def caller():
        start.wait()
        try:
            for _ in range(CALLS):
                call()
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    def changer(change):
        start.wait()
        try:
            for _ in range(MAX_ROUNDS):
                if callers_done.is_set():
                    return
                change()
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    callers = [threading.Thread(target=caller) for _ in range(CALLERS)]
    changers = [threading.Thread(target=changer, args=(change,)) for change in changes]
    try:
        for thread in callers + changers:
            thread.start()
    except BaseException:
        start.abort()  # the started threads must not wait for one that never came
        raise
    for thread in callers:
        thread.join()
    callers_done.set()
    for thread in changers:
        thread.join()
    assert errors == []


@pytest.fixture(autouse=True)
def gil_as_asked():
    # On a free-threaded build these run without the GIL unless PYTHON_GIL=1
    # asks for it: an import that turned it on (lxml's does) would hide what
    # they are for.
    if sysconfig.get_config_var("Py_GIL_DISABLED") and os.environ.get("PYTHON_GIL") != "1":
        assert not sys._is_gil_enabled()


@pytest.fixture(autouse=True)
def often_switching():
    # On a GIL build: many more thread switches inside each call.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def made_by(generation):
    """A new recipe each time: the one it replaces is freed at once."""

    def recipe(**kwargs):
        return ("made", generation, kwargs)

    return recipe


def test_items_of_an_entry_replaced_while_it_runs(make_store):
    entry = [made_by(0), {"g": 0}]
    store = make_store({"foo": entry})
    generations = itertools.count(1)

    def replace_items():
        generation = next(generations)
        entry[0] = made_by(generation)
        entry[1] = {"g": generation}

    def call():
        made, maker, kwargs = store.text_recipe("foo")
        # The callable and the keywords come from two reads of the entry.
        assert made == "made" and maker >= 0 and list(kwargs) == ["g"], (made, maker, kwargs)

    race(call, [replace_items])


def test_a_keyword_dict_grown_past_the_call_stack_and_back(make_store):
    # Far more entries than are passed on the stack, and back to one.
    kwargs = {"k0": 0}
    store = make_store({"foo": [lambda **given: given, kwargs]})
    names = ["k{}".format(i) for i in range(1, 41)]

    def grow_and_shrink():
        for i, name in enumerate(names, 1):
            kwargs[name] = i
        for name in reversed(names):
            del kwargs[name]

    def call():
        given = store.text_recipe("foo")
        assert given is not kwargs and 1 <= len(given) <= 41, len(given)
        assert all(value == int(name[1:]) for name, value in given.items()), given

    race(call, [grow_and_shrink])


def test_the_template_types_appended_and_popped(make_store):
    current = [OutputType.DOC]
    store = make_store(cfg=Config(current_template_types=current))

    def append_and_pop():
        # Enough to move the list's items to a new array, and back.
        current.extend([OutputType.MD] * 50)
        del current[1:]
        current.append(OutputType.MD)
        current.pop()

    def call():
        assert store.is_docx() in (True, False)

    race(call, [append_and_pop])


def test_globals_rebound_to_short_lived_objects(make_store, recipes, monkeypatch):
    store = make_store({"foo": [lambda: "table", {}]})
    # Registered, so that the originals come back after the test.
    monkeypatch.setattr(recipes, "format_table", recipes.format_table)
    monkeypatch.setattr(recipes, "OutputType", recipes.OutputType)
    generations = itertools.count()

    def rebind():
        generation = next(generations)
        recipes.format_table = lambda table, config, table_name: (generation, table, table_name)
        recipes.OutputType = types.SimpleNamespace(DOC=OutputType.MD if generation % 2 else OutputType.DOC)

    def call():
        generation, table, table_name = store.table_recipe("foo")
        assert (table, table_name) == ("table", "custom_recipe_table_foo")
        assert store.is_docx() in (True, False)

    rebind()  # every call meets a rebound format_table, the first ones too
    race(call, [rebind, rebind])


def test_annotations_set_and_deleted_while_read(RecipesStore):
    function = RecipesStore.text_recipe
    generations = itertools.count()

    def set_and_delete():
        function.__annotations__ = {"return": next(generations)}
        del function.__annotations__

    def call():
        annotations = function.__annotations__
        assert type(annotations) is dict and len(annotations) <= 1, annotations

    try:
        race(call, [set_and_delete, set_and_delete])
    finally:
        del function.__annotations__
    assert function.__annotations__ == {}
