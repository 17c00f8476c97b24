#!/usr/bin/env bash
# Builds the module with Debian's clang++ (its warnings as errors) and runs
# the whole test suite, on CPython 3.8 (the target) and on the newest 3.x that
# pyenv holds. Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$ROOT/scripts/clang-env.sh"

status=0
for version in "$(target_python)" "$(newest_python)"; do
    echo "=== CPython $version, clang++ ==="
    start=$SECONDS
    venv="$(venv_for "$version" "${CLANG_BUILD[@]}")"
    module="$(module_file "$venv")"
    # The compiler leaves its name in the module's .comment section.
    if ! readelf -p .comment "$module" | grep -q 'clang version'; then
        echo "=== $module was not compiled by clang++ ===" >&2
        exit 1
    fi
    set +e
    run_pytest "$venv" "$@"
    rc=$?
    set -e
    echo "=== CPython $version, clang++: pytest exited with $rc after $((SECONDS - start)) s ==="
    [ "$rc" -eq 0 ] || status=1
done
exit "$status"
