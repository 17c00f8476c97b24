#!/usr/bin/env bash
# Builds the module and runs the whole test suite, on CPython 3.8 (the target)
# and on the newest 3.x that pyenv holds; with --all, on every 3.x from 3.8 on;
# with --python VERSION, on that one only.
# Extra arguments go to pytest; the whole suite runs unless one names a test
# file or folder.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_options "$@"

suite() {
    local venv
    venv="$(venv_for "$1" "${PLAIN_BUILD[@]}")"
    run_pytest "$venv" "${ARGS[@]}"
}
for_each_python pytest suite
