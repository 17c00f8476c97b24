"""Every scenario of tests/support/call_scenarios.py, each form called once:
it comes out as the scenario says, and the logger has the lines it says.
The proofs run the same table many times over; here a wrong outcome is
told apart from a leak."""
import pytest

from support.call_scenarios import SCENARIOS
from support.scenario_checks import run_check

pytestmark = pytest.mark.everywhere


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_each_form_comes_out_as_the_scenario_says(env, name):
    report = run_check("outcome_check", name, env)
    assert report["wrong"] == []
    assert report["lines"] == report["logged"]
