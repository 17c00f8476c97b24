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
# debug builds), into a cache of the machine's outside the clone.
DEBIAN_PYTHON="$ROOT/scripts/debian-python.sh"
# Builds the free-threaded interpreters (3.13t, 3.14t), into a cache of the
# machine's outside the clone.
FREE_THREADED_PYTHON="$ROOT/scripts/free-threaded-python.sh"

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

# debian_version MINOR: the full version of Debian's interpreter of that
# minor, which is fetched first if the cache lacks it; so the callers ask
# for it only for an interpreter they run or list (a fetch takes a minute).
debian_version() {
    local python
    python="$(bash "$DEBIAN_PYTHON" --which "$1")"
    "$python" -c 'import platform; print(platform.python_version())'
}

# pyenv's interpreters, and for each minor that scripts/debian-python.sh
# provides and pyenv lacks, Debian's (each fetched on first use).
all_pythons() {
    local pyenv_list minor
    pyenv_list="$(pyenv_pythons)"
    {
        [ -z "$pyenv_list" ] || echo "$pyenv_list"
        for minor in $(bash "$DEBIAN_PYTHON" --minors); do
            if ! awk -F. -v minor="$minor" '$1 "." $2 == minor { found = 1 } END { exit !found }' <<<"$pyenv_list"; then
                debian_version "$minor"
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

# free_threaded VERSION: whether VERSION names a free-threaded build (3.14t),
# which free-threaded-python.sh provides whatever pyenv holds.
free_threaded() {
    [[ "$1" == *t ]]
}

# python_binary VERSION: the interpreter of a version that all_pythons lists,
# of a debug build that debian-python.sh provides, or of a free-threaded
# build.
python_binary() {
    local debian
    if free_threaded "$1"; then
        bash "$FREE_THREADED_PYTHON" --which "$1"
        return
    fi
    debian="$(debian_minor "$1")"
    if [ -n "$debian" ]; then
        bash "$DEBIAN_PYTHON" --which "$debian"
    else
        echo "$(pyenv prefix "$1")/bin/python"
    fi
}

# make_venv VERSION FOLDER: a venv of that interpreter, with pip, made anew
# whatever FOLDER held: a venv whose interpreter is gone (its python a
# dangling link) cannot be repaired in place. The ensurepip of 3.8 and 3.9
# runs pip from its wheel, which extracts its CA bundle into TMPDIR and
# leaves it there, so it gets a TMPDIR of its own, removed afterwards.
make_venv() {
    local debian python scratch status=0
    if free_threaded "$1"; then
        bash "$FREE_THREADED_PYTHON" --venv "$1" "$2"
        return
    fi
    debian="$(debian_minor "$1")"
    if [ -n "$debian" ]; then
        bash "$DEBIAN_PYTHON" --venv "$debian" "$2"
    else
        python="$(python_binary "$1")"
        scratch="$(mktemp -d)"
        TMPDIR="$scratch" "$python" -m venv --clear "$2" || status=$?
        rm -rf "$scratch"
        return "$status"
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
# newest_minor: the newest minor that all_pythons would list (3.15), found
# from pyenv's list and debian-python.sh's minors without fetching any.
newest_minor() {
    local pyenv_list newest
    pyenv_list="$(pyenv_pythons)"
    newest="$(
        { [ -z "$pyenv_list" ] || echo "$pyenv_list"; bash "$DEBIAN_PYTHON" --minors; } \
            | awk -F. '{ print $1 "." $2 }' | sort -t. -k1,1n -k2,2n | tail -n 1
    )"
    [ -n "$newest" ] || die "pyenv holds no CPython 3.8 or later (pyenv versions); install one with: pyenv install 3.8"
    echo "$newest"
}
# The newest patch release of the newest minor: of Debian's minors, that one
# alone is fetched.
newest_python() {
    local minor
    minor="$(newest_minor)"
    resolve_python "$minor"
}

# The interpreters a script runs on when given neither --python nor --all:
# target-and-newest, target (3.8 alone), all, or none (the script picks);
# a script sets it before parse_options.
DEFAULT_PYTHONS=target-and-newest

# The module's own warnings are errors in the scripts' builds (never in a
# user's install); otherwise the build a user's `pip install` makes.
# shellcheck disable=SC2034  # for the scripts that source this file
PLAIN_BUILD=(-Ccmake.define.RECIPES_WERROR=ON)

# parse_options ARGS...: the options every script takes, before its own
# arguments:
#   --python VERSION   that interpreter (a minor version alone, 3.13, means its
#                      newest patch release); may be given more than once
#   --all              every CPython 3.x from 3.8 on
# Without either: DEFAULT_PYTHONS. Sets PYTHONS (the
# versions) and ARGS (what follows, for the script itself and pytest). The
# default versions are looked up only when no --python is given, so that a
# machine without 3.8 runs --python 3.12.
parse_options() {
    PYTHONS=()
    ARGS=()
    local all=0
    while [ "$#" -gt 0 ]; do
        case "$1" in
            --python)
                [ "$#" -ge 2 ] || die "--python needs a version (3.8, 3.13.0)"
                PYTHONS+=("$2")
                shift 2
                ;;
            --all)
                all=1
                shift
                ;;
            *)
                break
                ;;
        esac
    done
    # shellcheck disable=SC2034  # for the scripts that source this file
    ARGS=("$@")
    if [ "$all" = 1 ] || { [ "${#PYTHONS[@]}" -eq 0 ] && [ "$DEFAULT_PYTHONS" = all ]; }; then
        mapfile -t PYTHONS < <(minor_pythons)
        [ "${#PYTHONS[@]}" -gt 0 ] || exit 1
    elif [ "${#PYTHONS[@]}" -eq 0 ] && [ "$DEFAULT_PYTHONS" != none ]; then
        # One at a time: an array assignment fails only with its last substitution.
        PYTHONS=("$(target_python)")
        if [ "$DEFAULT_PYTHONS" != target ]; then
            PYTHONS+=("$(newest_python)")
        fi
    fi
}

# for_each_python LABEL COMMAND...: runs `COMMAND... VERSION` for each of
# PYTHONS, in a subshell with errexit, so that a failed build or check ends
# that interpreter's turn and not the others'; frames each turn with its
# exit status and time. Returns 1 when any turn failed.
for_each_python() {
    local label="$1"
    shift
    local version rc start status=0
    for version in "${PYTHONS[@]}"; do
        echo "=== CPython $version: $label ==="
        start=$SECONDS
        set +e
        (set -e; "$@" "$version")
        rc=$?
        set -e
        # pytest's 5 means "no tests collected": a broken suite, not a pass.
        echo "=== CPython $version: $label exited with $rc after $((SECONDS - start)) s ==="
        [ "$rc" -eq 0 ] || status=1
    done
    return "$status"
}

# What decides the installed module: the build's sources and configuration,
# the interpreter and the extra pip arguments (-Ccmake.define.X=ON and the
# like). README.md only feeds the package's metadata, so it is left out.
module_stamp() {
    local venv="$1" version="$2"
    shift 2
    {
        printf '%s\n' "$version" "$@"
        (cd "$ROOT" && find CMakeLists.txt pyproject.toml src -type f -print0 | sort -z | xargs -0 sha256sum)
        # The interpreter's own configuration header decides the build's ABI
        # (Py_DEBUG among others): a changed one is a different module.
        sha256sum "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_h_filename())')"
    } | sha256sum
}

# run_pytest VENV ARGS...: VENV's pytest from the repository's root, with
# ARGS, on the whole suite (pyproject.toml's testpaths) unless ARGS name test
# files or folders of their own.
run_pytest() {
    local venv="$1"
    shift
    # The wheel venv_for installed, for the tests that install the module into
    # fresh venvs, and where they keep the base venv that those fresh venvs
    # take the dependencies from (tests/support/fresh_venvs.py), beside this
    # one; and the newest 3.x the scripts test (tests/packaging/test_layouts.py).
    local wheel=("$venv"/.wheel/*.whl)
    if [ "$OFFER_WHEEL_TO_TESTS" != 1 ] || [ ! -e "${wheel[0]}" ]; then
        wheel=("")
    fi
    (
        cd "$ROOT"
        export RECIPES_WHEEL="${wheel[0]}" RECIPES_BASE_VENV="$venv-base"
        # The fresh venvs of a free-threaded build (.venv/3.13t) install as
        # venv_for does there: binary wheels first.
        ! free_threaded "$venv" || export PIP_PREFER_BINARY=1
        RECIPES_NEWEST_MINOR="$(newest_minor)"
        export RECIPES_NEWEST_MINOR
        "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
    )
}

# resolve_python VERSION: the full version pyenv holds for VERSION; a minor
# version alone (3.13) means its newest patch release, pyenv's, or Debian's
# where pyenv lacks that minor (only that one fetched). Others (3.15d, 3.14t)
# are passed on as they are.
resolve_python() {
    local version="$1"
    # An empty version is target_python's or newest_python's failure, which
    # has said what is missing.
    [ -n "$version" ] || exit 1
    if [[ "$version" =~ ^[0-9]+\.[0-9]+$ ]]; then
        local minor="$version"
        version="$(pyenv_pythons | awk -F. -v minor="$minor" '$1 "." $2 == minor' | tail -n 1)"
        if [ -z "$version" ] && bash "$DEBIAN_PYTHON" --minors | grep -xF "$minor" >/dev/null; then
            version="$(debian_version "$minor")"
        fi
        [ -n "$version" ] || die "pyenv holds no CPython $minor (pyenv versions)"
    fi
    echo "$version"
}

# short_version VERSION: major.minor, which names its venv and build folder;
# 3.15d, a debug build, keeps its d, and 3.14t, a free-threaded one, its t:
# their venvs are 3.15d/ and 3.14t/.
short_version() {
    sed -E 's/^([0-9]+\.[0-9]+)(\.[0-9]+)?/\1/' <<<"$1"
}

# with_lock FILE COMMAND...: runs COMMAND (a function, as a rule) holding an
# exclusive lock on FILE, so that the scripts that run at the same time (the
# legs of one CI run) do it one after another; the first fills what the others
# find filled. A failed COMMAND ends the script under errexit, which lets the
# lock go with the file; otherwise its status is returned after the lock is let
# go.
with_lock() {
    local file="$1" lock status
    shift
    exec {lock}>"$file"
    flock "$lock"
    "$@"
    status=$?
    flock --unlock "$lock"
    exec {lock}>&-
    return "$status"
}

# Whether the module that venv_for builds is what a user's `pip install`
# builds, so that the tests install its wheel into fresh virtual
# environments instead of building one of their own (run_pytest passes it
# on). Scripts whose builds no user makes (sanitizer, coverage) set it to 0.
OFFER_WHEEL_TO_TESTS=1

# venv_for VERSION [PIP_ARGS...]: prints the venv folder, creating and filling it
# on first use. The module is built as a wheel (kept beside the venv, for the
# tests that install it elsewhere) and installed from it again only when its
# sources, its build configuration or PIP_ARGS changed since the last install
# into this venv; PIP_ARGS go to that build (e.g. -Ccmake.define.X=ON). Scripts
# that run at the same time share a venv: the first fills it, the others wait.
venv_for() {
    local version short venv
    version="$(resolve_python "$1")"
    shift
    short="$(short_version "$version")"
    venv="$VENV_ROOT/$short"
    mkdir -p "$VENV_ROOT"
    with_lock "$venv.lock" fill_venv "$version" "$venv" "$@"
    echo "$venv"
}
# fill_venv VERSION VENV [PIP_ARGS...]: venv_for's work, under VENV's lock.
fill_venv() {
    local version="$1" venv="$2"
    shift 2
    if [ ! -x "$venv/bin/python" ]; then
        make_venv "$version" "$venv" >&2
    fi
    # Every requirements file in requirements/ (tests, examples, benchmark).
    local stamp="$venv/.requirements"
    if ! cat "$ROOT"/requirements/*.txt | cmp -s - "$stamp" 2>/dev/null; then
        "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
        local args=()
        # Free-threaded wheels lag behind: the newest release with one beats
        # a newer sdist, which may not build here (matplotlib's downloads
        # FreeType, which this machine cannot).
        ! free_threaded "$version" || args+=(--prefer-binary)
        for file in "$ROOT"/requirements/*.txt; do args+=(-r "$file"); done
        "$venv/bin/python" -m pip install --quiet "${args[@]}" >&2
        cat "$ROOT"/requirements/*.txt > "$stamp"
    fi
    local module_stamp_file="$venv/.module"
    local wanted
    wanted="$(module_stamp "$venv" "$version" "$@")"
    if [ "$(cat "$module_stamp_file" 2>/dev/null)" != "$wanted" ] \
        || ! "$venv/bin/python" -m pip show --quiet tarvek-recipes >/dev/null 2>&1; then
        rm -f "$module_stamp_file"
        local wheels="$venv/.wheel"
        rm -rf "$wheels"
        # The build folder per interpreter keeps rebuilds incremental.
        "$venv/bin/python" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "$wheels" \
            -Cbuild-dir="$BUILD_ROOT/$short" "$@" "$ROOT" >&2
        "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheels"/*.whl >&2
        echo "$wanted" > "$module_stamp_file"
    fi
}

# module_file VENV: the file of the module installed in VENV. Finding it
# imports its parent package, so the stand-in host's is put on the path.
module_file() {
    PYTHONPATH="$ROOT/tests/host" "$1/bin/python" -c \
        'import importlib.util as u; print(u.find_spec("tarvek.utils.recipes").origin)'
}
