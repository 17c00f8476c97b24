# Shared by the scripts in this folder: find interpreters, make one virtual
# environment per interpreter under .venv/, build and install the module there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export MPLBACKEND=Agg
# Where the virtual environments and build folders go; both are git-ignored.
VENV_ROOT="${RECIPES_VENV_ROOT:-$ROOT/.venv}"
BUILD_ROOT="${RECIPES_BUILD_ROOT:-$ROOT/build}"

# All CPython 3.x interpreters that pyenv holds, from 3.8 on, oldest first.
all_pythons() {
    pyenv versions --bare --skip-aliases 2>/dev/null \
        | grep -E '^3\.[0-9]+\.[0-9]+$' \
        | awk -F. '$2 >= 8' \
        | sort -t. -k1,1n -k2,2n -k3,3n
}

# The newest patch release of each minor version only.
minor_pythons() {
    all_pythons | awk -F. '{ latest[$1"."$2] = $0 } END { for (m in latest) print latest[m] }' \
        | sort -t. -k1,1n -k2,2n -k3,3n
}

target_python() { minor_pythons | grep -E '^3\.8\.' | tail -n 1; }
newest_python() { minor_pythons | tail -n 1; }

# venv_for VERSION [PIP_ARGS...]: prints the venv folder, creating and filling it
# on first use. Every call reinstalls the module so that the venv always holds the
# current sources; PIP_ARGS go to that install (e.g. -Ccmake.define.X=ON).
venv_for() {
    local version="$1"
    shift
    local short="${version%.*}"
    local venv="$VENV_ROOT/$short"
    local prefix
    prefix="$(pyenv prefix "$version")"
    if [ ! -x "$venv/bin/python" ]; then
        "$prefix/bin/python" -m venv "$venv" >&2
    fi
    # Every requirements file in requirements/ (tests, examples, benchmark).
    local stamp="$venv/.requirements"
    if ! cat "$ROOT"/requirements/*.txt | cmp -s - "$stamp" 2>/dev/null; then
        "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
        local args=()
        for file in "$ROOT"/requirements/*.txt; do args+=(-r "$file"); done
        "$venv/bin/python" -m pip install --quiet "${args[@]}" >&2
        cat "$ROOT"/requirements/*.txt > "$stamp"
    fi
    # The build folder per interpreter keeps rebuilds incremental.
    "$venv/bin/python" -m pip install --quiet --no-build-isolation --force-reinstall --no-deps \
        -Cbuild-dir="$BUILD_ROOT/$short" "$@" "$ROOT" >&2
    echo "$venv"
}
