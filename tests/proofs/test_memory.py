"""Memory: 100,000 calls of each method, on its success path and on each of its
error paths, leave the process the size it was and every argument's
reference count as it was; 1,000 real chart calls leave no figure open."""
import gc
import os
import sys

import matplotlib.pyplot as plt
import pytest
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

from emulation import EMULATED
from process_probes import rss_bytes
from shared import QuietLogger
from standin import Config
from tarvek.base.enums import OutputType

CALLS = 100_000
MiB = 1024 * 1024

pytestmark = [
    pytest.mark.sizes, pytest.mark.target_and_newest,
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the size from /proc"),
]


def repeat(fn, args, kwargs, error, times):
    if error is None:
        for _ in range(times):
            fn(*args, **kwargs)
    else:
        for _ in range(times):
            try:
                fn(*args, **kwargs)
            except error:
                pass


def growth_and_refcounts(fn, args, kwargs, error, calls=CALLS):
    """Runs fn(*args, **kwargs) `calls` times after a warm-up; gives the
    growth of the process and the reference counts of fn and of every
    argument before and after."""
    watched = [fn, *args, *kwargs.values()]
    repeat(fn, args, kwargs, error, 2000)  # free lists, caches, first-use imports
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    size = rss_bytes()
    repeat(fn, args, kwargs, error, calls)
    gc.collect()
    grown = rss_bytes() - size
    after = [sys.getrefcount(obj) for obj in watched]
    return grown, before, after


# --------------------------------------------------------------------------- the host around the store


def config_of(images_dir, types=(OutputType.MD, OutputType.DOC)):
    return Config(current_template_types=list(types), images_dir=images_dir)


class OneByteFigure(Figure):
    """Writes a file of one byte, or nothing when `write` is false. A
    matplotlib Figure, unlike shared.Figure: the store's plt.close takes
    only a real figure, and a real one is what the size must not keep."""

    def __init__(self, write=True):
        super().__init__()
        self.write = write

    def savefig(self, fname, *args, **kwargs):
        if self.write:
            with open(fname, "wb") as file:
                file.write(b"x")


def template_var_removing_the_file(path, config, width):
    # The image value of a saved chart; removing the file keeps 100,000 chart
    # calls from filling the folder.
    os.unlink(path)
    return "<image>"


def failing(*args, **kwargs):
    raise ValueError("recipe failed")


def add(n1, n2):
    return n1 + n2


def takes_keywords(**kwargs):
    return kwargs


class BrokenFigure:
    def savefig(self, path):
        raise ValueError("cannot save")


BROKEN = BrokenFigure()
# Made once: making a Figure costs far more than the store's whole call.
WRITING, BLANK = OneByteFigure(), OneByteFigure(write=False)


class Raising:
    def __eq__(self, other):
        raise ArithmeticError("no comparison")


@pytest.fixture
def world(RecipesStore, recipes, monkeypatch, tmp_path):
    """Stores and objects the cases below call; the module globals that they
    rebind come back after the test."""
    images = tmp_path / "images"
    images.mkdir()
    existing = images / "existing.png"
    existing.write_bytes(b"x")
    monkeypatch.setattr(recipes, "image_path_to_template_var", lambda path, config, width: "<image>")
    monkeypatch.setattr(recipes, "format_table", lambda table, config, table_name: table_name)
    mapping = {
        "text": [add, {"n1": 2, "n2": 5}],
        "empty": (lambda: 7, {}),
        "pairs": [add, [("n1", 2), ("n2", 5)]],
        "many": [takes_keywords, {"k{}".format(i): i for i in range(40)}],
        "subclass_key": [takes_keywords, {type("Key", (str,), {})("n1"): 2}],
        "not_str_key": [takes_keywords, {1: 2}],
        "short": [add],
        "none_kwargs": [add, None],
        "int_kwargs": [add, 5],
        "no_callable": [None, {}],
        "not_callable": [5, {}],
        "raises": [failing, {}],
        "chart": [lambda: WRITING, {}],
        "blank_chart": [lambda: BLANK, {}],
        "no_figure": [lambda: None, {}],
        "broken_figure": [lambda: BROKEN, {}],
    }
    config = config_of(str(images))

    class W:
        pass

    w = W()
    w.recipes_module = recipes
    w.monkeypatch = monkeypatch
    w.Store = RecipesStore
    w.mapping = mapping
    w.config = config
    w.logger = QuietLogger()
    w.store = RecipesStore(mapping, config, w.logger)
    w.bare = RecipesStore(mapping, object(), w.logger)  # config without attributes
    w.existing = str(existing)
    w.missing = str(images / "missing.png")
    w.relative = os.path.relpath(str(existing))
    return w


# Each case: (id, how to set it up -> (fn, args, kwargs), the exception or None).
def _store(w, method):
    return getattr(w.store, method)


SUCCESS = [
    ("init", lambda w: (w.Store.__init__, (w.store, w.mapping, w.config, w.logger), {})),
    ("init by keyword", lambda w: (w.Store, (), {"recipes": w.mapping, "config": w.config, "logger": w.logger})),
    ("is_docx", lambda w: (_store(w, "is_docx"), (), {})),
    ("run, keywords", lambda w: (_store(w, "_run_recipe_by_name"), ("text",), {})),
    ("run, no keywords", lambda w: (_store(w, "_run_recipe_by_name"), ("empty",), {})),
    ("run, pairs", lambda w: (_store(w, "_run_recipe_by_name"), ("pairs",), {})),
    ("run, 40 keywords", lambda w: (_store(w, "_run_recipe_by_name"), ("many",), {})),
    ("run, str subclass key", lambda w: (_store(w, "_run_recipe_by_name"), ("subclass_key",), {})),
    ("run through the class", lambda w: (w.Store._run_recipe_by_name, (), {"self": w.store, "name": "text"})),
    ("text_recipe", lambda w: (_store(w, "text_recipe"), ("text",), {})),
    ("table_recipe", lambda w: (_store(w, "table_recipe"), ("text",), {})),
    ("chart_recipe, file written", lambda w: _chart(w, "chart", template_var_removing_the_file)),
    ("chart_recipe, nothing written", lambda w: (_store(w, "chart_recipe"), ("blank_chart",), {})),
    ("plot dict, existing", lambda w: (_store(w, "_get_existing_plot_dict"), (w.existing, "desc"), {})),
    ("plot dict, missing", lambda w: (_store(w, "_get_existing_plot_dict"), (w.missing, "desc"), {})),
    ("plot dict, relative", lambda w: (_store(w, "_get_existing_plot_dict"), (w.relative, ""), {"width": 90})),
]


def _chart(w, name, template_var):
    w.monkeypatch.setattr(w.recipes_module, "image_path_to_template_var", template_var)
    return _store(w, "chart_recipe"), (name,), {}


def _without_global(w, name, method, args):
    w.monkeypatch.delattr(w.recipes_module, name)
    return _store(w, method), args, {}


def _without_config(w):
    store = w.Store(w.mapping, w.config, w.logger)
    del store.config
    return store


def _is_docx_on(w, config):
    return w.Store(w.mapping, config, w.logger).is_docx, (), {}


ERRORS = [
    ("init, no attributes", lambda w: (w.Store.__init__, (object(), 1, 2, 3), {}), AttributeError),
    ("is_docx, no config attributes", lambda w: (w.bare.is_docx, (), {}), AttributeError),
    ("is_docx, no output type", lambda w: _is_docx_on(w, config_of("", types=())), IndexError),
    ("is_docx, comparison raises", lambda w: _is_docx_on(w, config_of("", types=(Raising(),))), ArithmeticError),
    ("is_docx, OutputType gone", lambda w: _without_global(w, "OutputType", "is_docx", ()), NameError),
    ("run, unknown name", lambda w: (_store(w, "_run_recipe_by_name"), ("nothing",), {}), KeyError),
    ("run, one element", lambda w: (_store(w, "_run_recipe_by_name"), ("short",), {}), IndexError),
    ("run, None keywords", lambda w: (_store(w, "_run_recipe_by_name"), ("none_kwargs",), {}), TypeError),
    ("run, int keywords", lambda w: (_store(w, "_run_recipe_by_name"), ("int_kwargs",), {}), TypeError),
    ("run, no callable", lambda w: (_store(w, "_run_recipe_by_name"), ("no_callable",), {}), LookupError),
    ("run, not callable", lambda w: (_store(w, "_run_recipe_by_name"), ("not_callable",), {}), TypeError),
    ("run, recipe raises", lambda w: (_store(w, "_run_recipe_by_name"), ("raises",), {}), ValueError),
    ("run, key not str", lambda w: (_store(w, "_run_recipe_by_name"), ("not_str_key",), {}), TypeError),
    ("text_recipe, self without the run method", lambda w: (w.Store.text_recipe, (object(), "text"), {}), AttributeError),
    ("text_recipe, recipe raises", lambda w: (_store(w, "text_recipe"), ("raises",), {}), ValueError),
    ("table_recipe, format_table gone", lambda w: _without_global(w, "format_table", "table_recipe", ("text",)), NameError),
    ("table_recipe, no config", lambda w: (_without_config(w).table_recipe, ("text",), {}), AttributeError),
    ("chart_recipe, no figure", lambda w: (_store(w, "chart_recipe"), ("no_figure",), {}), AttributeError),
    ("chart_recipe, savefig raises", lambda w: (_store(w, "chart_recipe"), ("broken_figure",), {}), ValueError),
    ("chart_recipe, no images_dir", lambda w: (w.bare.chart_recipe, ("blank_chart",), {}), AttributeError),
    ("chart_recipe, uuid gone", lambda w: _without_global(w, "uuid", "chart_recipe", ("blank_chart",)), NameError),
    ("plot dict, path refused", lambda w: (_store(w, "_get_existing_plot_dict"), (None, ""), {}), TypeError),
    ("plot dict, existing, no config", lambda w: (w.bare._get_existing_plot_dict, (w.existing, ""), {}), AttributeError),
]

# The binding errors, for every function of the class.
BINDING = [
    ("is_docx", (1,), {}),
    ("_run_recipe_by_name", (), {}),
    ("text_recipe", ("text", "extra"), {}),
    ("table_recipe", ("text",), {"name": "text"}),
    ("chart_recipe", (), {"name": "text", "nme": 1}),
    ("_get_existing_plot_dict", ("p",), {"width": 1}),
    ("_get_existing_plot_dict", ("p", "d"), {1: 2}),
]


# Under scripts/sanitize.sh, ASan holds freed blocks back (its quarantine) and
# maps shadow memory as it goes: the resident size says nothing then, and
# LeakSanitizer checks for leaks instead. The reference counts still count.
SANITIZED = os.environ.get("RECIPES_SANITIZED") == "1"
SIZE_UNDER_SANITIZER = "the resident size under ASan grows with its quarantine of freed blocks; LeakSanitizer checks leaks"
# Under qemu's user-mode emulation the process also holds the emulator's
# cache of translated code, which grows as code runs for the first time.
SIZE_UNDER_EMULATION = "the resident size under emulation grows with the emulator's cache of translated code"


def check(fn, args, kwargs, error):
    grown, before, after = growth_and_refcounts(fn, args, kwargs, error)
    assert after == before
    if SANITIZED:
        pytest.skip(SIZE_UNDER_SANITIZER)
    if EMULATED:
        pytest.skip(SIZE_UNDER_EMULATION)
    assert grown < MiB, "grew by {:.2f} MiB".format(grown / MiB)


@pytest.mark.parametrize("case", SUCCESS, ids=[c[0] for c in SUCCESS])
def test_success_paths_keep_size_and_counts(world, case):
    fn, args, kwargs = case[1](world)
    check(fn, args, kwargs, None)


@pytest.mark.parametrize("case", ERRORS, ids=[c[0] for c in ERRORS])
def test_error_paths_keep_size_and_counts(world, case):
    fn, args, kwargs = case[1](world)
    check(fn, args, kwargs, case[2])


@pytest.mark.parametrize("method, args, kwargs", BINDING, ids=[b[0] for b in BINDING])
def test_binding_errors_keep_size_and_counts(world, method, args, kwargs):
    if kwargs and 1 in kwargs:
        # A dict with a key that is not a str goes in through **: passing it
        # as keywords needs a call that does not check the keys itself.
        fn = getattr(world.store, method)
        check(lambda *a: fn(*a, **kwargs), args, {}, TypeError)
        return
    check(getattr(world.store, method), args, kwargs, TypeError)


def test_real_charts_close_their_figures_and_keep_the_size(make_store, tmp_path):
    def line():
        # A pyplot figure with one line and no axes: axes would make each
        # chart twenty times slower and test nothing more of the store.
        fig = plt.figure(figsize=(1, 1), dpi=20)
        fig.add_artist(Line2D([0, 1], [0, 1]))
        return fig

    # A name of its own, built at run time: matplotlib holds the interned
    # "line" in caches of its own, whose counts are not the store's.
    name = "".join(["chart", "-under-test"])
    store = make_store({name: [line, {}]})
    for _ in range(20):  # fonts, caches and the first canvas
        store.chart_recipe(name)
    gc.collect()
    count = sys.getrefcount(name)
    size = rss_bytes()
    for _ in range(1000):
        store.chart_recipe(name)
    gc.collect()
    grown = rss_bytes() - size
    assert plt.get_fignums() == []
    assert sys.getrefcount(name) == count
    assert len(list(tmp_path.glob("chart_recipe_*.png"))) == 1020
    if SANITIZED:
        pytest.skip(SIZE_UNDER_SANITIZER)
    assert grown < 30 * MiB, "grew by {:.1f} MiB".format(grown / MiB)
