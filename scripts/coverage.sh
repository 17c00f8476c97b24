#!/usr/bin/env bash
# Builds the module with gcov's line and branch counters (CMake option
# RECIPES_COVERAGE, unoptimised) in virtual environments and build folders of
# its own (<venv root>-cov/, <build root>-cov/), runs the whole test suite on
# CPython 3.8 and on the newest 3.x that pyenv holds, and prints one table per
# source file of the lines and one of the branches that the two runs reached
# together, with the lines not reached. Extra arguments go to pytest.
#
# It reports; it is no gate: it fails only when a build fails. Counters are
# written by every process that loaded the module when it exits normally, the
# subprocesses the tests start included; forked children that leave with
# os._exit (multiprocessing's fork workers) write none. The allocation-failure
# sweeps run their children as fresh interpreters here (RECIPES_COVERAGE=1),
# so that the failure branches they reach are counted.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

export RECIPES_COVERAGE=1

VENV_ROOT="$VENV_ROOT-cov"
BUILD_ROOT="$BUILD_ROOT-cov"

# No user's build: the packaging tests build a wheel of their own.
OFFER_WHEEL_TO_TESTS=0
parse_options "$@"

counted() {
    local version venv
    version="$(resolve_python "$1")"
    venv="$(venv_for "$version" -Ccmake.define.RECIPES_COVERAGE=ON -Ccmake.build-type=Debug -Cinstall.strip=false)"
    find "$BUILD_ROOT/$(short_version "$version")" -name '*.gcda' -delete
    # A reporter, no gate: a failing test does not stop the report.
    run_pytest "$venv" -q "${ARGS[@]}" | tail -n 3 || true
}
for_each_python "gcov counters" counted

# gcovr reads the counters of every build; the last interpreter's venv runs it.
venv="$VENV_ROOT/$(resolve_python "${PYTHONS[-1]}" | cut -d. -f1,2)"
# The version shims define a function on other lines per interpreter: those
# are kept apart (separate), their lines merged.
"$venv/bin/python" -m pip install --quiet "gcovr>=8" >&2
report() {
    "$venv/bin/python" -m gcovr --root "$ROOT" --filter "$ROOT/src/" --exclude-unreachable-branches \
        --merge-mode-functions=separate --txt-metric "$1" "$BUILD_ROOT"
}
echo "=== Lines reached by the suite on the interpreters above ==="
report line
echo "=== Branches taken by the suite on the interpreters above ==="
report branch
