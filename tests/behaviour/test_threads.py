"""Sixteen threads share one store, calling every renderer with recipes that
let other threads run (sleep, file I/O), while other threads rebind the
module's globals and replace entries of the recipes mapping. Nothing crashes,
and every result is what its recipe returned for the entry it read; with the
mapping left alone, every result is exact."""
import itertools
import os
import sys
import threading
import time
import types

import pytest

from support.shared import Figure
from standin import Config
from tarvek.base.enums import OutputType

pytestmark = pytest.mark.everywhere

THREADS = 16
SECONDS = 1.5
# However late a loaded machine schedules a worker, it makes this many calls
# (each renderer twice): with the deadline alone, a worker that first ran after
# it made none (under the sanitizers, with two runs sharing two cores).
CALLS_EACH = 8
RENDERERS = ["text_recipe", "table_recipe", "chart_recipe", "is_docx"]


class Made:
    """What a recipe returned: which entry's callable made it, and with what."""

    __slots__ = ("maker", "kwargs")

    def __init__(self, maker, kwargs):
        self.maker = maker
        self.kwargs = kwargs


class Run:
    def __init__(self, tmp_path):
        self.folder = tmp_path
        self.last = {}  # thread id -> what the recipe last returned on that thread
        self.errors = []

    def recipe(self, generation, chart):
        """Entry `generation`'s callable: lets other threads run, then makes
        its result from the keywords it was given."""
        pause = [lambda: time.sleep(0.0001), self.file_io, lambda: time.sleep(0)][generation % 3]

        def call(**kwargs):
            pause()
            made = Made(generation, kwargs)
            self.last[threading.get_ident()] = made
            return Figure() if chart else made

        return call

    def file_io(self):
        path = os.path.join(str(self.folder), "io-{}".format(threading.get_ident()))
        with open(path, "wb") as out:
            out.write(b"x" * 64)
        with open(path, "rb") as back:
            back.read()

    def entry(self, generation, chart=False):
        return [self.recipe(generation, chart), {"generation": generation}]


def format_table_a(table, config, table_name):
    return ("a", table, table_name)


def format_table_b(table, config, table_name):
    return ("b", table, table_name)


def to_template_var_a(path, config, width):
    return ("a", path, width)


def to_template_var_b(path, config, width):
    return ("b", path, width)


@pytest.fixture
def run(tmp_path, recipes, monkeypatch):
    # Short switch interval: many more thread switches inside each call.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    monkeypatch.setattr(recipes, "format_table", format_table_a)
    monkeypatch.setattr(recipes, "image_path_to_template_var", to_template_var_a)
    monkeypatch.setattr(recipes, "plt", types.SimpleNamespace(close=lambda fig: None))
    yield Run(tmp_path)
    sys.setswitchinterval(old)


def check(run, store, renderer, exact):
    """One call and what it must have given back; returns a problem or None."""
    me = threading.get_ident()
    name = "chart" if renderer == "chart_recipe" else "foo"
    result = getattr(store, renderer)() if renderer == "is_docx" else getattr(store, renderer)(name)
    if renderer == "is_docx":
        return None if result is True else "is_docx gave {!r}".format(result)
    made = run.last.get(me)
    if renderer == "text_recipe":
        ok = result is made
    elif renderer == "table_recipe":
        ok = result[0] in "ab" and result[1] is made and result[2] == "custom_recipe_table_foo"
    else:
        ok = result[0] in "ab" and result[2] == 180 and os.path.exists(result[1])
    if not ok:
        return "{} gave {!r}".format(renderer, result)
    # The callable of one entry, the keywords of one (the same, unless the
    # mapping changed between the two reads).
    if not isinstance(made.kwargs, dict) or list(made.kwargs) != ["generation"]:
        return "recipe got {!r}".format(made.kwargs)
    if exact and (made.maker, made.kwargs["generation"]) != (0, 0):
        return "mapping left alone, yet entry {} with keywords {}".format(made.maker, made.kwargs)
    return None


def hammer(run, store, exact, busy=()):
    """Every worker calls the renderers from the same moment on, for SECONDS
    and at least CALLS_EACH times; the `busy` actions churn until the last
    worker is done."""
    deadline = []
    start = threading.Barrier(THREADS + len(busy), action=lambda: deadline.append(time.monotonic() + SECONDS))
    workers_done = threading.Event()
    counts = []

    def worker(index):
        calls = 0
        renderers = itertools.cycle(RENDERERS[index % 4 :] + RENDERERS[: index % 4])
        start.wait()
        try:
            while calls < CALLS_EACH or time.monotonic() < deadline[0]:
                problem = check(run, store, next(renderers), exact)
                if problem:
                    run.errors.append(problem)
                    return
                calls += 1
        except BaseException as error:  # pragma: no cover - reported below
            run.errors.append("{}: {}".format(type(error).__name__, error))
        counts.append(calls)

    def churn(action):
        start.wait()
        try:
            while not workers_done.is_set():
                action()
        except BaseException as error:  # pragma: no cover - reported below
            run.errors.append("churn {}: {}".format(type(error).__name__, error))

    workers = [threading.Thread(target=worker, args=(index,)) for index in range(THREADS)]
    churners = [threading.Thread(target=churn, args=(action,)) for action in busy]
    try:
        for thread in workers + churners:
            thread.start()
    except BaseException:
        start.abort()  # the started threads must not wait for one that never came
        raise
    for thread in workers:
        thread.join()
    workers_done.set()
    for thread in churners:
        thread.join()
    assert run.errors == []
    assert len(counts) == THREADS


def make_store(RecipesStore, run):
    mapping = {"foo": run.entry(0), "chart": run.entry(0, chart=True)}
    config = Config(current_template_types=[OutputType.MD, OutputType.DOC], images_dir=str(run.folder))
    return RecipesStore(mapping, config, None), mapping


def test_a_fixed_mapping_gives_every_call_its_exact_result(RecipesStore, run):
    store, mapping = make_store(RecipesStore, run)
    entries = {name: (entry, dict(entry[1])) for name, entry in mapping.items()}
    hammer(run, store, exact=True)
    # Nothing the store did changed the mapping, an entry or its keywords.
    assert {name: (mapping[name], mapping[name][1]) for name in mapping} == entries


def test_results_stay_whole_while_globals_and_the_mapping_change(RecipesStore, recipes, run):
    store, mapping = make_store(RecipesStore, run)
    generations = itertools.count(1)
    enums = types.SimpleNamespace(DOC=OutputType.DOC)

    def replace_entries():
        generation = next(generations)
        mapping["foo"] = run.entry(generation)
        mapping["chart"] = run.entry(generation, chart=True)
        time.sleep(0)

    def resize_mapping():
        # Grow the dict well past its size and shrink it back: lookups on
        # other threads meet it in every state between.
        for key in range(64):
            mapping[("extra", key)] = None
        for key in range(64):
            del mapping[("extra", key)]

    def rebind_globals():
        recipes.format_table = format_table_b
        recipes.image_path_to_template_var = to_template_var_b
        recipes.OutputType = enums
        time.sleep(0)
        recipes.format_table = format_table_a
        recipes.image_path_to_template_var = to_template_var_a
        recipes.OutputType = OutputType

    hammer(run, store, exact=False, busy=[replace_entries, resize_mapping, rebind_globals])
    assert recipes.OutputType is OutputType
