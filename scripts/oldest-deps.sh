#!/usr/bin/env bash
# Runs the whole test suite on CPython 3.8 (--python VERSION for another) with
# the oldest versions of its dependencies that the project declares: the
# module's own (pyproject.toml), the example host's
# (requirements/examples.txt), and numpy at the test requirements' floor.
# Each is pinned to its floor ("name>=X" becomes "name==X") through a pip
# constraints file, which the installs that the tests make themselves (the
# base of the fresh venvs) inherit; the test tools (pytest, hypothesis, the
# build backend, mypy) stay as requirements/ asks. Virtual environments and
# build folders of its own: <venv root>-oldest/, <build root>-oldest/. Extra
# arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

VENV_ROOT="$VENV_ROOT-oldest"
BUILD_ROOT="$BUILD_ROOT-oldest"
DEFAULT_PYTHONS=target
parse_options "$@"

# pyproject.toml is read by the newest interpreter: tomllib is in its
# standard library from 3.11 on (tomli, its earlier form, otherwise).
floors="$("$(pyenv prefix "$(newest_python)")/bin/python" - "$ROOT" <<'PY'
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
    match = re.fullmatch(r"([A-Za-z0-9_.-]+)(\[[^]]*\])?>=([^,;\s]+)", line.strip())
    if match:
        print("{}=={}".format(match.group(1), match.group(3)))
PY
)"
# A venv made with other floors starts afresh: an install that is already
# satisfied would otherwise keep newer versions.
constraints="$VENV_ROOT/constraints.txt"
if [ "$floors" != "$(cat "$constraints" 2>/dev/null)" ]; then
    rm -rf "$VENV_ROOT"
    mkdir -p "$VENV_ROOT"
    echo "$floors" > "$constraints"
fi
echo "=== the oldest declared dependencies ==="
cat "$constraints"
export PIP_CONSTRAINT="$constraints"

oldest_suite() {
    local venv
    venv="$(venv_for "$1" "${PLAIN_BUILD[@]}")"
    # What pip installed of each floored package.
    "$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null \
        | grep -iE "^($(cut -d= -f1 <<<"$floors" | paste -sd'|')) " || true
    run_pytest "$venv" "${ARGS[@]}"
}
for_each_python "pytest with the oldest dependencies" oldest_suite
