#!/usr/bin/env bash
# Builds the module with Debian's clang++ and libc++ (clang-env.sh; its
# warnings as errors) and runs the whole test suite, on CPython 3.8 (the target) and on the newest 3.x that
# pyenv holds (--python VERSION, --all: as test.sh). Extra arguments go to
# pytest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$ROOT/scripts/clang-env.sh"
parse_options "$@"

clang_suite() {
    local venv module
    venv="$(venv_for "$1" "${CLANG_BUILD[@]}")"
    module="$(module_file "$venv")"
    # The compiler leaves its name in the module's .comment section.
    if ! readelf -p .comment "$module" | grep -q 'clang version'; then
        echo "=== $module was not compiled by clang++ ===" >&2
        return 1
    fi
    # Linked against libc++ and not libstdc++: the -stdlib flag reached the
    # link.
    local needed
    needed="$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    if ! grep -qx 'libc++.so.1' <<<"$needed" || grep -q '^libstdc++' <<<"$needed"; then
        echo "=== $module was not linked against libc++ alone; it needs: ${needed//$'\n'/ } ===" >&2
        return 1
    fi
    run_pytest "$venv" "${ARGS[@]}"
}
for_each_python "clang++, pytest" clang_suite
