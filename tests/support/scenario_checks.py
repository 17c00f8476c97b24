"""The in-process checks over the scenarios of tests/support/call_scenarios.py: one
call of each form (tests/behaviour/test_call_scenarios.py), the
reference-count check (tests/proofs/test_refcounts.py) and the reference-leak hunt
of the debug builds (tests/proofs/test_refleaks.py). Each gives a report for its
test to judge; a scenario that needs a fresh interpreter (fresh=True) is run
in one by in_fresh_interpreter, with the same code."""
import gc
import json
import os
import sys

from support.call_scenarios import PLAIN_STORE, SCENARIOS, Env, make_call
from support.paths import BENCH_DIR, TESTS_DIR
from support.shared import CHART_NAME


# The leak hunt, as CPython's own test runner hunts leaks (regrtest -R 3:3):
# warm-up rounds that fill the interpreter's caches, then measured rounds.
WARMUP_ROUNDS = 6
MEASURED_ROUNDS = 5


def refcounts(objects):
    """The reference count of each object. Both readings that a check
    compares go through this one function: what sys.getrefcount sees of its
    caller's references depends on how the caller holds the object (3.14
    leaves a local's reference borrowed on the evaluation stack, uncounted,
    where a comprehension's variable or map's item is counted)."""
    return [sys.getrefcount(obj) for obj in objects]


def run_calls(calls, expected, rounds):
    """Every call of `calls` (make_call functions), `rounds` times over; each
    must come out as `expected` says."""
    for _ in range(rounds):
        for call in calls:
            ok, value = call()
            if not expected.untouched(ok, value):
                raise AssertionError("{!r} where the scenario expects {!r}".format(value, expected))
            if not ok:
                # A kept traceback would hold the call's frame and grow with every raise.
                value.__traceback__ = None
            del value


def clear_charts(folder):
    """Removes the chart files that calls made in `folder`: the proofs of
    many calls would otherwise fill it."""
    for name in os.listdir(folder):
        if CHART_NAME.match(name):
            os.unlink(os.path.join(folder, name))


def tracked_objects():
    gc.collect()
    return len(gc.get_objects())


def built(scenario, env):
    case = scenario.build(env)
    calls = [make_call(call, dict(env.names, **case.names)) for call in case.calls.values()]
    return case, calls, env.watched() + case.watched


def outcome_check(scenario, env):
    """Every form called once: the forms whose outcome is not the
    scenario's (label, what came out), and the logger's lines."""
    case = scenario.build(env)
    names = dict(env.names, **case.names)
    wrong = []
    for label, expression in case.calls.items():
        ok, value = make_call(expression, names)()
        if not case.expected.untouched(ok, value):
            wrong.append([label, "{}: {}".format(type(value).__name__, value)[:300]])
    return {"wrong": wrong, "lines": sorted(env.logger.lines), "logged": case.logged}


def reference_check(scenario, env):
    """A first round fills what the interpreter keeps for reuse (free lists
    of dicts and frames, method caches, interned names); the second is
    measured: the reference counts that changed, the growth of the tracked
    objects and of the allocated blocks, and the rounds (calls per form)."""
    case, calls, watched = built(scenario, env)
    rounds = max(1, scenario.calls // len(calls))
    run_calls(calls, case.expected, rounds)
    objects, refs, blocks = tracked_objects(), refcounts(watched), sys.getallocatedblocks()
    run_calls(calls, case.expected, rounds)
    objects, blocks = tracked_objects() - objects, sys.getallocatedblocks() - blocks
    changed = [[repr(obj)[:80], b, a] for obj, b, a in zip(watched, refs, refcounts(watched)) if a != b]
    return {"changed": changed, "objects": objects, "blocks": blocks, "rounds": rounds,
            "lines": sorted(env.logger.lines), "logged": case.logged}


def baseline_of(scenario, env):
    """The calls and expected outcome of the scenario's baseline, or None."""
    if scenario.baseline is None:
        return None
    if scenario.baseline == PLAIN_STORE:
        if BENCH_DIR not in sys.path:
            sys.path.insert(0, BENCH_DIR)
        import plain_store

        case, calls, _ = built(scenario, Env(plain_store, env.images, env.patch))
    else:
        case = scenario.baseline(env)
        calls = [make_call(call, dict(env.names, **case.names)) for call in case.calls.values()]
    return calls, case.expected


def growth(calls, expected, rounds=1):
    """How much sys.gettotalrefcount() and sys.getallocatedblocks() grow over
    `rounds` rounds of `calls`, each read after a collection."""
    gc.collect()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    run_calls(calls, expected, rounds)
    gc.collect()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks


def leak_hunt(scenario, env):
    """As regrtest hunts leaks: WARMUP_ROUNDS rounds, each calling every form
    once (hunt_calls times: call_scenarios.Scenario), then MEASURED_ROUNDS
    rounds, each measured (growth) less what a round of no calls just before
    it measures (the readings held meanwhile). With a baseline, its rounds
    alternate with the scenario's, measured the same way, so that both meet
    the same state of the caches."""
    case, calls, _ = built(scenario, env)
    runs = [(calls, case.expected)]
    baseline = baseline_of(scenario, env)
    if baseline:
        runs.append(baseline)
    deltas = [{"refs": [0] * MEASURED_ROUNDS, "blocks": [0] * MEASURED_ROUNDS} for _ in runs]
    idle_refs = idle_blocks = 0
    for i in range(WARMUP_ROUNDS + MEASURED_ROUNDS):
        if i >= WARMUP_ROUNDS:
            # Read anew before every measured round: one idle reading that a
            # collection happened to lower would show in every round as growth.
            idle_refs, idle_blocks = growth([], None)
        for (run, expected), delta in zip(runs, deltas):
            if i < WARMUP_ROUNDS:
                run_calls(run, expected, scenario.hunt_calls)
                continue
            refs, blocks = growth(run, expected, scenario.hunt_calls)
            delta["refs"][i - WARMUP_ROUNDS] = refs - idle_refs
            delta["blocks"][i - WARMUP_ROUNDS] = blocks - idle_blocks
    return {"refs": deltas[0]["refs"], "blocks": deltas[0]["blocks"], "baseline": deltas[1] if baseline else None}


CHECKS = {"outcome_check": outcome_check, "reference_check": reference_check, "leak_hunt": leak_hunt}

FRESH = """
import json, sys
import pytest
from support.call_scenarios import SCENARIOS, BareEnv
from support import scenario_checks
report = scenario_checks.CHECKS[sys.argv[1]](SCENARIOS[sys.argv[2]], BareEnv(pytest.MonkeyPatch()))
print(json.dumps(report))
"""


def in_fresh_interpreter(check, scenario):
    """check(scenario, BareEnv) in a fresh interpreter; its report."""
    import subprocess

    from support.fresh_interpreter import python_env

    proc = subprocess.run([sys.executable, "-c", FRESH, check, scenario.name], env=python_env([TESTS_DIR]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_check(check, name, env):
    scenario = SCENARIOS[name]
    if scenario.fresh:
        return in_fresh_interpreter(check, scenario)
    return CHECKS[check](scenario, env)
