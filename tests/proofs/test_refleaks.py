"""The reference-leak hunt of the debug builds, as CPython's own test runner
hunts leaks (regrtest -R): every scenario of tests/support/call_scenarios.py runs
warm-up rounds, then measured rounds with sys.gettotalrefcount() and
sys.getallocatedblocks() read around each (scenario_checks.leak_hunt); a
scenario leaks when every measured round grows either."""
import sys

import pytest

from call_scenarios import SCENARIOS, Env
from scenario_checks import run_check

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build (Py_DEBUG)")


@pytest.fixture
def env(recipes, monkeypatch, tmp_path):
    return Env(recipes, str(tmp_path), monkeypatch)


# The re-import of the loaded module grows both counts by 2 or 3 in every
# round of one load on 3.15's debug build, yet by nothing over rounds of 100
# loads, and no tracked object or watched reference count grows: not yet
# told apart from the measurement. Open; strict=False so that it shows when
# it passes.
OPEN = {"load": "re-import grows by 2-3 per one-load round on 3.15d, by 0 per 100 loads"}


@pytest.mark.parametrize("name", [pytest.param(name, marks=pytest.mark.xfail(reason=OPEN[name], strict=False))
                                  if name in OPEN else name for name in sorted(SCENARIOS)])
def test_no_reference_or_block_leaks(env, name):
    report = run_check("leak_hunt", name, env)
    baseline = report["baseline"] or {"refs": [0], "blocks": [0]}
    for kind in ("refs", "blocks"):
        # Where the interpreter itself keeps something per round (a baseline:
        # call_scenarios.Scenario), a round grows only by more than the most
        # the baseline grew in any round.
        kept = max(0, *baseline[kind])
        assert not all(delta > kept for delta in report[kind]), report
