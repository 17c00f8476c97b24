"""The reference-leak hunt of the debug builds, as CPython's own test runner
hunts leaks (regrtest -R): every scenario of tests/support/call_scenarios.py runs
warm-up rounds, then measured rounds with sys.gettotalrefcount() and
sys.getallocatedblocks() read around each (scenario_checks.leak_hunt); a
scenario leaks when every measured round grows either by at least one per
call."""
import sys

import pytest

from support.call_scenarios import SCENARIOS
from support.scenario_checks import run_check

pytestmark = [
    pytest.mark.everywhere,
    pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build (Py_DEBUG)"),
]


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_no_reference_or_block_leaks(env, name):
    report = run_check("leak_hunt", name, env)
    baseline = report["baseline"] or {"refs": [0], "blocks": [0]}
    # A leak keeps at least one reference or block per call; a round calls
    # every form hunt_calls times.
    calls = SCENARIOS[name].hunt_calls
    for kind in ("refs", "blocks"):
        # Where the interpreter or matplotlib itself keeps something per round
        # (a baseline: call_scenarios.Scenario), a round grows only by more
        # than the most the baseline grew in any round, widened by the
        # baseline's own spread: a new real figure keeps about 180 references
        # in matplotlib's caches, give or take 10 from round to round, with
        # the module and without it alike.
        grown = baseline[kind]
        kept = max(0, *grown) + (max(grown) - min(grown))
        assert not all(delta >= kept + calls for delta in report[kind]), report
