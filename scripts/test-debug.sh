#!/usr/bin/env bash
# Builds the module against the debug build of the newest interpreter that
# scripts/debian-python.sh provides (Py_DEBUG: the C API's assertions, the
# reference total, the debug allocator) and runs the suite's core behaviour
# files and the reference-leak hunt under it in development mode (-X dev,
# passed on to every interpreter the tests start). A failed assertion or a
# fatal error ends that interpreter with SIGABRT: the run fails. With
# --python 3.14d, on that debug build.
# The core files are the behaviour tests less the tool checks (marker
# `tool`: the stub's checks run mypy, which reads the stub alone, and the
# module's signatures and doc texts are test_signatures_and_help.py's), and
# the leak hunt.
# Extra arguments go to pytest; a test file or folder among them replaces the
# core files, and the marker selection still applies.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DEFAULT_PYTHONS=none
parse_options "$@"
[ "${#PYTHONS[@]}" -gt 0 ] || PYTHONS=("$(bash "$DEBIAN_PYTHON" --minors | tail -n 1)d")

CORE_FILES=(tests/behaviour tests/proofs/test_refleaks.py)
CORE_SELECTION=(-m "not tool")

debug_suite() {
    local version="$1" venv module
    [[ "$version" == *d ]] || die "--python takes a debug build (e.g. 3.15d), not $version"
    venv="$(venv_for "$version" "${PLAIN_BUILD[@]}")"
    module="$(module_file "$venv")"
    nm -D "$module" | grep -q ' U _Py_INCREF_IncRefTotal$' \
        || die "$module was not built with Py_DEBUG (it does not count references)"
    local targets=("${CORE_FILES[@]}") arg
    for arg in "${ARGS[@]}"; do
        if [ -e "$ROOT/${arg%%::*}" ]; then
            targets=()
        fi
    done
    PYTHONDEVMODE=1 run_pytest "$venv" "${CORE_SELECTION[@]}" "${ARGS[@]}" "${targets[@]}"
}
for_each_python "pytest (debug build, -X dev)" debug_suite
