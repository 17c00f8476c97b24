# Shared by the scripts in this folder: find interpreters, make one virtual
# environment per interpreter under .venv/, build and install the module there.
set -euo pipefail
# A failure inside $(...) fails the substitution too, so that a missing
# interpreter stops the script where it is found missing.
shopt -s inherit_errexit

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export MPLBACKEND=Agg
# Where the virtual environments and build folders go; both are git-ignored.
VENV_ROOT="${RECIPES_VENV_ROOT:-$ROOT/.venv}"
BUILD_ROOT="${RECIPES_BUILD_ROOT:-$ROOT/build}"
# Provides the interpreters that pyenv cannot fetch here (3.14, 3.15, their
# debug builds), into RECIPES_PYTHONS_ROOT.
DEBIAN_PYTHON="$ROOT/scripts/debian-python.sh"

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

# All CPython 3.x interpreters that pyenv holds, from 3.8 on, oldest first.
pyenv_pythons() {
    command -v pyenv >/dev/null \
        || die "pyenv is not installed or not on PATH; these scripts take their interpreters from it (https://github.com/pyenv/pyenv#installation), then: pyenv install 3.8"
    # None found is for the callers to report, not a failure here.
    { pyenv versions --bare --skip-aliases 2>/dev/null || true; } \
        | { grep -E '^3\.[0-9]+\.[0-9]+$' || true; } \
        | awk -F. '$2 >= 8' \
        | sort -t. -k1,1n -k2,2n -k3,3n
}

# pyenv's interpreters, and for each minor that scripts/debian-python.sh
# provides and pyenv lacks, Debian's (fetched on first use).
all_pythons() {
    local pyenv_list minor
    pyenv_list="$(pyenv_pythons)"
    {
        [ -z "$pyenv_list" ] || echo "$pyenv_list"
        for minor in $(bash "$DEBIAN_PYTHON" --minors); do
            if ! awk -F. -v minor="$minor" '$1 "." $2 == minor { found = 1 } END { exit !found }' <<<"$pyenv_list"; then
                "$(bash "$DEBIAN_PYTHON" --which "$minor")" -c 'import platform; print(platform.python_version())'
            fi
        done
    } | sort -t. -k1,1n -k2,2n -k3,3n
}

# debian_minor VERSION: for a version that pyenv does not hold (3.15, 3.15.2,
# or a debug build: 3.15d, 3.15.2d), its name for debian-python.sh; nothing
# for one of pyenv's.
debian_minor() {
    if [[ "$1" == *d ]] || ! pyenv prefix "$1" >/dev/null 2>&1; then
        sed -E 's/^([0-9]+\.[0-9]+)(\.[0-9]+)?(d?)$/\1\3/' <<<"$1"
    fi
}

# python_binary VERSION: the interpreter of a version that all_pythons lists,
# or of a debug build that debian-python.sh provides.
python_binary() {
    local debian
    debian="$(debian_minor "$1")"
    if [ -n "$debian" ]; then
        bash "$DEBIAN_PYTHON" --which "$debian"
    else
        echo "$(pyenv prefix "$1")/bin/python"
    fi
}

# make_venv VERSION FOLDER: a venv of that interpreter, with pip.
make_venv() {
    local debian
    debian="$(debian_minor "$1")"
    if [ -n "$debian" ]; then
        bash "$DEBIAN_PYTHON" --venv "$debian" "$2"
    else
        "$(python_binary "$1")" -m venv "$2"
    fi
}

# The newest patch release of each minor version only; fails, saying why,
# when there is none.
minor_pythons() {
    local all
    all="$(all_pythons)"
    [ -n "$all" ] || die "pyenv holds no CPython 3.8 or later (pyenv versions); install one with: pyenv install 3.8"
    awk -F. '{ latest[$1"."$2] = $0 } END { for (m in latest) print latest[m] }' <<<"$all" \
        | sort -t. -k1,1n -k2,2n -k3,3n
}

target_python() {
    local versions
    versions="$(pyenv_pythons)"
    grep -E '^3\.8\.' <<<"$versions" | tail -n 1 \
        || die "pyenv holds no CPython 3.8, the interpreter the module is built for; install it with: pyenv install 3.8 (pyenv install --list | grep '^ *3\.8' shows the releases)"
}
newest_python() { minor_pythons | tail -n 1; }

# What decides the installed module: the build's sources and configuration,
# the interpreter and the extra pip arguments (-Ccmake.define.X=ON and the
# like). README.md only feeds the package's metadata, so it is left out.
module_stamp() {
    local version="$1"
    shift
    {
        printf '%s\n' "$version" "$@"
        (cd "$ROOT" && find CMakeLists.txt pyproject.toml src -type f -print0 | sort -z | xargs -0 sha256sum)
    } | sha256sum
}

# run_pytest VENV ARGS...: VENV's pytest from the repository's root, with
# ARGS, on the whole suite unless ARGS name test files or folders of their own.
run_pytest() {
    local venv="$1"
    shift
    local targets=(tests) arg
    for arg in "$@"; do
        if [ -e "$ROOT/${arg%%::*}" ]; then
            targets=()
        fi
    done
    (cd "$ROOT" && "$venv/bin/python" -m pytest -p no:cacheprovider "$@" "${targets[@]}")
}

# venv_for VERSION [PIP_ARGS...]: prints the venv folder, creating and filling it
# on first use. The module is built and installed again only when its sources,
# its build configuration or PIP_ARGS changed since the last install into this
# venv; PIP_ARGS go to that install (e.g. -Ccmake.define.X=ON).
venv_for() {
    local version="$1"
    shift
    # An empty version is target_python's or newest_python's failure, which
    # has said what is missing.
    [ -n "$version" ] || exit 1
    # A minor version alone (3.13) means its newest patch release.
    if [[ "$version" =~ ^[0-9]+\.[0-9]+$ ]]; then
        local minor="$version"
        version="$(minor_pythons | awk -F. -v minor="$minor" '$1 "." $2 == minor')"
        [ -n "$version" ] || die "pyenv holds no CPython $minor (pyenv versions)"
    fi
    # 3.15d, a debug build, keeps its d: its venv is 3.15d/.
    local short
    short="$(sed -E 's/^([0-9]+\.[0-9]+)(\.[0-9]+)?/\1/' <<<"$version")"
    local venv="$VENV_ROOT/$short"
    if [ ! -x "$venv/bin/python" ]; then
        make_venv "$version" "$venv" >&2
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
    local module_stamp_file="$venv/.module"
    local wanted
    wanted="$(module_stamp "$version" "$@")"
    if [ "$(cat "$module_stamp_file" 2>/dev/null)" != "$wanted" ] \
        || ! "$venv/bin/python" -m pip show --quiet tarvek-recipes >/dev/null 2>&1; then
        rm -f "$module_stamp_file"
        # The build folder per interpreter keeps rebuilds incremental.
        "$venv/bin/python" -m pip install --quiet --no-build-isolation --force-reinstall --no-deps \
            -Cbuild-dir="$BUILD_ROOT/$short" "$@" "$ROOT" >&2
        # Builds of the earlier layout went into site-packages/tarvek/, whose
        # folders pip leaves behind empty; an empty tarvek/ is a namespace
        # portion that hides a host installed in editable mode.
        find "$venv"/lib/python*/site-packages/tarvek -depth -type d -empty -delete 2>/dev/null || true
        echo "$wanted" > "$module_stamp_file"
    fi
    echo "$venv"
}

# module_file VENV: the file of the module installed in VENV. Finding it
# imports its parent package, so the stand-in host's is put on the path.
module_file() {
    PYTHONPATH="$ROOT/tests/host" "$1/bin/python" -c \
        'import importlib.util as u; print(u.find_spec("tarvek.utils.recipes").origin)'
}
