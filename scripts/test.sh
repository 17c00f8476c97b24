#!/usr/bin/env bash
# Builds the module and runs the whole test suite, on CPython 3.8 (the target)
# and on the newest 3.x that pyenv holds; with --all, on every 3.x from 3.8 on;
# with --python VERSION, on that one only.
# Extra arguments go to pytest; the whole suite runs unless one names a test
# file or folder.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# One at a time: an array assignment fails only with its last substitution.
versions=("$(target_python)")
versions+=("$(newest_python)")
if [ "${1:-}" = "--all" ]; then
    shift
    mapfile -t versions < <(minor_pythons)
elif [ "${1:-}" = "--python" ]; then
    versions=("$2")
    shift 2
fi

status=0
for version in "${versions[@]}"; do
    echo "=== CPython $version ==="
    # The module's own warnings are errors here (never in a user's install).
    venv="$(venv_for "$version" -Ccmake.define.RECIPES_WERROR=ON)"
    set +e
    run_pytest "$venv" "$@"
    rc=$?
    set -e
    # pytest's 5 means "no tests collected": a broken suite, not a pass.
    if [ "$rc" -ne 0 ]; then
        echo "=== CPython $version: pytest exited with $rc ==="
        status=1
    fi
done
exit "$status"
