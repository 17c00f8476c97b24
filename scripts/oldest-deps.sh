#!/usr/bin/env bash
# Runs the whole test suite with the oldest versions of its dependencies that
# the project declares, on CPython 3.8 (the target) and on the newest 3.x that
# pyenv holds (--python VERSION, --all: as test.sh): the module's own
# (pyproject.toml), the example host's (requirements/examples.txt), and numpy
# at the test requirements' floor. On 3.8 each is pinned to its declared floor
# ("name>=X" becomes "name==X"). Later interpreters have no release of some
# floors (matplotlib 3.6, numpy 1.21 and pandas 1.3 have no wheels for 3.13):
# there each is pinned to the oldest release that satisfies the declared
# floor and installs on that interpreter, as uv's lowest-direct resolution
# finds it, with wheels required for the compiled ones (COMPILED). The pins
# go through a pip constraints file, which the installs that the tests make
# themselves (the base of the fresh venvs) inherit; the test tools (pytest,
# hypothesis, the build backend, mypy) stay as requirements/ asks. Virtual
# environments and build folders of its own: <venv root>-oldest/,
# <build root>-oldest/ (uv itself in <venv root>-oldest/uv/). Extra arguments
# go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

VENV_ROOT="$VENV_ROOT-oldest"
BUILD_ROOT="$BUILD_ROOT-oldest"
parse_options "$@"
COMPILED=(matplotlib numpy pandas)

# The declared floors, one "name>=X" line each. pyproject.toml is read by the
# newest interpreter: tomllib is in its standard library from 3.11 on (tomli,
# its earlier form, otherwise).
declared="$("$(python_binary "$(newest_python)")" - "$ROOT" <<'PY'
import re
import sys

try:
    import tomllib
except ImportError:
    try:
        import tomli as tomllib
    except ImportError:
        sys.exit("reading pyproject.toml needs CPython 3.11 or later, or tomli: pyenv install 3.13")

root = sys.argv[1]
with open(root + "/pyproject.toml", "rb") as f:
    declared = list(tomllib.load(f)["project"]["dependencies"])
with open(root + "/requirements/examples.txt", encoding="utf-8") as f:
    declared += f.read().splitlines()
with open(root + "/requirements/test.txt", encoding="utf-8") as f:
    declared += [line for line in f.read().splitlines() if line.startswith("numpy")]
for line in declared:
    if re.fullmatch(r"[A-Za-z0-9_.-]+(\[[^]]*\])?>=[^,;\s]+(,[^;\s]+)?", line.strip()):
        print(line.strip())
PY
)"
names="$(sed -E 's/[[>].*//' <<<"$declared")"

uv_tool() {
    local tool="$VENV_ROOT/uv"
    # The lock lies beside the venv, which make_venv empties.
    mkdir -p "$VENV_ROOT"
    with_lock "$tool.lock" make_uv_tool "$tool"
    echo "$tool/bin/uv"
}
make_uv_tool() {
    if [ ! -x "$1/bin/uv" ]; then
        make_venv "$(newest_python)" "$1" >&2
        "$1/bin/python" -m pip install --quiet "uv>=0.5" >&2
    fi
}

# floors_for VERSION: "name==X" for each declared floor, as that interpreter
# can install it.
floors_for() {
    if [[ "$1" == 3.8.* ]]; then
        sed -E 's/(\[[^]]*\])?>=([^,]*).*/==\2/' <<<"$declared"
        return
    fi
    local uv only_binary=() name
    uv="$(uv_tool)"
    for name in "${COMPILED[@]}"; do only_binary+=(--only-binary "$name"); done
    # The wheels of this machine's architecture (uv names x86_64 and aarch64
    # as uname does).
    "$uv" pip compile --quiet --no-header --resolution lowest-direct "${only_binary[@]}" \
        --python-version "${1%.*}" --python-platform "$(uname -m)-manylinux_2_28" - <<<"$declared" \
        | grep -iE "^($(paste -sd'|' <<<"$names"))==" || true
}

oldest_suite() {
    local version short floors constraints venv
    version="$(resolve_python "$1")"
    short="$(short_version "$version")"
    floors="$(floors_for "$version")"
    [ "$(wc -l <<<"$floors")" -eq "$(wc -l <<<"$names")" ] || die "no floor found for every one of: $names"
    # A venv made with other floors starts afresh: an install that is already
    # satisfied would otherwise keep newer versions.
    constraints="$VENV_ROOT/constraints-$short.txt"
    if [ "$floors" != "$(cat "$constraints" 2>/dev/null)" ]; then
        rm -rf "${VENV_ROOT:?}/$short" "${VENV_ROOT:?}/$short-base"
        mkdir -p "$VENV_ROOT"
        echo "$floors" > "$constraints"
    fi
    echo "=== the oldest dependencies for CPython $version ==="
    cat "$constraints"
    export PIP_CONSTRAINT="$constraints"
    venv="$(venv_for "$version" "${PLAIN_BUILD[@]}")"
    # What pip installed of each floored package.
    "$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null \
        | grep -iE "^($(paste -sd'|' <<<"$names")) " || true
    run_pytest "$venv" "${ARGS[@]}"
}
for_each_python "pytest with the oldest dependencies" oldest_suite
