#!/usr/bin/env bash
# Runs the whole test suite on CPython 3.8 with the oldest versions of its
# dependencies that the project declares: the module's own (pyproject.toml),
# the example host's (requirements/examples.txt), and numpy at the test
# requirements' floor. Each is pinned to its floor ("name>=X" becomes
# "name==X") through a pip constraints file, which the installs that the
# tests make themselves (fresh venvs) inherit; the test tools (pytest,
# hypothesis, the build backend, mypy) stay as requirements/ asks. Virtual
# environments and build folders of its own: <venv root>-oldest/,
# <build root>-oldest/. Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

VENV_ROOT="$VENV_ROOT-oldest"
BUILD_ROOT="$BUILD_ROOT-oldest"
version="$(target_python)"
floors="$("$(pyenv prefix "$version")/bin/python" - "$ROOT" <<'PY'
import re
import sys

root = sys.argv[1]
with open(root + "/pyproject.toml", encoding="utf-8") as f:
    declared = re.findall(r'"([^"]+)"', re.search(r"^dependencies = \[(.*)\]$", f.read(), re.M).group(1))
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
echo "=== CPython $version with the oldest declared dependencies ==="
cat "$constraints"
export PIP_CONSTRAINT="$constraints"
start=$SECONDS
venv="$(venv_for "$version" -Ccmake.define.RECIPES_WERROR=ON)"
# What pip installed of each floored package.
"$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null \
    | grep -iE "^($(cut -d= -f1 <<<"$floors" | paste -sd'|')) " || true
set +e
run_pytest "$venv" "$@"
rc=$?
set -e
echo "=== CPython $version, oldest dependencies: pytest exited with $rc after $((SECONDS - start)) s ==="
exit "$rc"
