#!/usr/bin/env bash
# Builds the module against the debug build of the newest interpreter that
# scripts/debian-python.sh provides (Py_DEBUG: the C API's assertions, the
# reference total, the debug allocator) and runs the suite's core behaviour
# files under it in development mode (-X dev, passed on to every interpreter
# the tests start). A failed assertion or a fatal error ends that interpreter
# with SIGABRT: the run fails. With --python 3.14d, on that debug build.
# Extra arguments go to pytest; a test file or folder among them replaces the
# core files.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

version="$(bash "$DEBIAN_PYTHON" --minors | tail -n 1)d"
if [ "${1:-}" = "--python" ]; then
    version="$2"
    shift 2
fi
[[ "$version" == *d ]] || die "--python takes a debug build (e.g. 3.15d), not $version"

# What the module does when loaded and called: its load, class, store, the
# three recipe kinds, binding, globals, faults, recursion and threads. Not
# the installs into fresh venvs, the examples or the long, many-process runs,
# which exercise pip and the host more than the module.
CORE_FILES=(
    tests/behaviour/test_load.py tests/behaviour/test_class.py tests/behaviour/test_store.py
    tests/behaviour/test_recipe_calls.py tests/behaviour/test_text_table.py
    tests/behaviour/test_chart.py tests/behaviour/test_binding.py
    tests/behaviour/test_function_objects.py tests/behaviour/test_globals.py
    tests/behaviour/test_signatures_and_help.py tests/behaviour/test_faults.py
    tests/behaviour/test_recursion.py tests/behaviour/test_threads.py tests/behaviour/test_typing.py
)

echo "=== CPython $version (debug build), -X dev ==="
venv="$(venv_for "$version" -Ccmake.define.RECIPES_WERROR=ON)"
# A module built against the release headers would load here too (the debug
# build accepts the release ABI) and prove nothing: it must count references.
module="$(module_file "$venv")"
nm -D "$module" | grep -q ' U _Py_INCREF_IncRefTotal$' \
    || die "$module was not built with Py_DEBUG (it does not count references)"

targets=("${CORE_FILES[@]}")
for arg in "$@"; do
    if [ -e "$ROOT/${arg%%::*}" ]; then
        targets=()
    fi
done
start=$SECONDS
set +e
PYTHONDEVMODE=1 run_pytest "$venv" "$@" "${targets[@]}"
rc=$?
set -e
echo "=== CPython $version: pytest exited with $rc after $((SECONDS - start)) s ==="
exit "$rc"
