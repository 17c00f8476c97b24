"""Memory: many calls (call_scenarios.Scenario.size_calls) of every scenario of tests/support/call_scenarios.py
whose blocks come back (every method on its success path and on each of its
error paths, the binding errors, pickling, attributes, the load) leave the
process the size it was and every object's reference count as it was; 1,000
real chart calls leave no figure open."""
import gc
import os
import sys

import matplotlib.pyplot as plt
import pytest
from matplotlib.lines import Line2D

from support.call_scenarios import SCENARIOS
from support.emulation import EMULATED
from support.process_probes import rss_bytes
from support.scenario_checks import built, clear_charts, refcounts, run_calls

# Rounds between two clearings of the chart files, which would otherwise
# fill the folder.
BATCH = 1000
MiB = 1024 * 1024

pytestmark = [
    pytest.mark.sizes, pytest.mark.target_and_newest,
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the size from /proc"),
]

# Where the allocated blocks wander (blocks=False) the size wanders with
# them; a fresh interpreter's scenario is not for this process.
SIZED = sorted(name for name, scenario in SCENARIOS.items() if scenario.blocks and not scenario.fresh)


def repeat(calls, expected, rounds, images):
    for done in range(0, rounds, BATCH):
        run_calls(calls, expected, min(BATCH, rounds - done))
        clear_charts(images)


# Under scripts/sanitize.sh, ASan holds freed blocks back (its quarantine) and
# maps shadow memory as it goes: the resident size says nothing then, and
# LeakSanitizer checks for leaks instead. The reference counts still count.
SANITIZED = os.environ.get("RECIPES_SANITIZED") == "1"
SIZE_UNDER_SANITIZER = ("the resident size under ASan grows with its quarantine of freed blocks; "
                        "LeakSanitizer checks leaks")
# Under qemu's user-mode emulation the process also holds the emulator's
# cache of translated code, which grows as code runs for the first time.
SIZE_UNDER_EMULATION = "the resident size under emulation grows with the emulator's cache of translated code"


@pytest.mark.parametrize("name", SIZED)
def test_every_path_keeps_size_and_counts(env, name):
    scenario = SCENARIOS[name]
    case, calls, watched = built(scenario, env)
    rounds = max(1, scenario.size_calls // len(calls))
    repeat(calls, case.expected, 2000 // len(calls) + 1, env.images)  # free lists, caches, first-use imports
    gc.collect()
    before = refcounts(watched)
    size = rss_bytes()
    repeat(calls, case.expected, rounds, env.images)
    gc.collect()
    grown = rss_bytes() - size
    changed = [[repr(obj)[:80], b, a] for obj, b, a in zip(watched, before, refcounts(watched)) if a != b]
    assert changed == []
    if SANITIZED:
        pytest.skip(SIZE_UNDER_SANITIZER)
    if EMULATED:
        pytest.skip(SIZE_UNDER_EMULATION)
    assert grown < MiB, "grew by {:.2f} MiB".format(grown / MiB)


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
