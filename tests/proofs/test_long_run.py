"""A long-lived host: 100,000 mixed calls in one process (every method, on
its success path and on its failure paths) with the resident size sampled
along the way. It settles and stays flat."""
import gc
import os
import types

import pytest

from process_probes import rss_bytes
from shared import Figure
from standin import Config
from tarvek.base.enums import OutputType

pytestmark = pytest.mark.everywhere

CALLS = 100_000
SAMPLES = 10
# A leak of even 20 bytes a call would add 1 MB over the second half.
FLAT = 1 << 20

# Set by scripts/sanitize.sh.
UNDER_SANITIZER = os.environ.get("RECIPES_SANITIZED") == "1"


def calls(RecipesStore, images_dir):
    """A cycle of calls, each checking its own outcome."""
    lines = []
    logger = types.SimpleNamespace(error=lines.append)
    charts = iter(range(1 << 62))

    def chart_figure():
        # One real file in a hundred charts; the rest write nothing.
        return Figure(write=next(charts) % 100 == 0)

    def failing():
        raise ValueError("recipe failed")

    mapping = {
        "text": [lambda a: a * 2, {"a": 21}],
        "table": [lambda: [[1, 2]], []],
        "chart": [chart_figure, {}],
        "failing": [failing, {}],
        "unregistered": [None, {}],
        "bad-keywords": [failing, None],
    }
    config = Config(current_template_types=[OutputType.MD, OutputType.DOC], images_dir=images_dir)
    store = RecipesStore(mapping, config, logger)
    missing = os.path.join(images_dir, "not-there.png")

    def raises(error, call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except error:
            return True
        return False

    def clear_lines():
        del lines[:]
        return True

    cycle = [
        lambda: store.text_recipe("text") == 42,
        lambda: store.table_recipe("table").startswith("<table custom_recipe_table_table"),
        lambda: store.is_docx() is True,
        lambda: store.chart_recipe("chart") is not None,
        lambda: store._get_existing_plot_dict(missing, "d")[1] is False,
        lambda: store._get_existing_plot_dict(images_dir, "d", 90)[0]["rendered_image"].endswith("width=90>"),
        lambda: raises(KeyError, store.text_recipe, "nope"),
        lambda: raises(ValueError, store.table_recipe, "failing"),
        lambda: raises(LookupError, store.chart_recipe, "unregistered") and clear_lines(),
        lambda: raises(TypeError, store._run_recipe_by_name, "bad-keywords"),
        lambda: raises(TypeError, store.text_recipe, "text", name="again"),
        lambda: raises(TypeError, RecipesStore.is_docx),
        lambda: isinstance(RecipesStore(mapping, config, logger), RecipesStore),
    ]
    return cycle


def tracked():
    gc.collect()
    return len(gc.get_objects())


def test_a_hundred_thousand_calls_leave_memory_flat(RecipesStore, recipes, monkeypatch, tmp_path):
    # The stand-in figures are not matplotlib's: plt.close only counts them.
    closed = []
    monkeypatch.setattr(recipes, "plt", types.SimpleNamespace(close=lambda fig: closed.append(None) or closed.clear()))
    cycle = calls(RecipesStore, str(tmp_path))
    rss, objects = [], []
    per_sample = CALLS // SAMPLES
    done = 0
    while done < CALLS:
        for index in range(per_sample):
            assert cycle[(done + index) % len(cycle)]()
        done += per_sample
        objects.append(tracked())
        rss.append(rss_bytes())
    files = os.listdir(str(tmp_path))
    assert 0 < len(files) <= CALLS // len(cycle) // 100 + 1
    # The garbage collector's objects: flat from the first sample on.
    assert max(objects) - objects[0] < 100, objects
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer holds freed memory back for a while (its quarantine); LeakSanitizer checks leaks")
    # Resident size: whatever the first half settled at, the second half adds nothing.
    half = SAMPLES // 2
    assert max(rss[half:]) - rss[half - 1] < FLAT, [size >> 10 for size in rss]
