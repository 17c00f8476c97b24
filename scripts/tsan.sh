#!/usr/bin/env bash
# Builds the module with ThreadSanitizer against the TSan build of the
# free-threaded interpreter (3.13t-tsan, from scripts/free-threaded-python.sh,
# which builds it on first use) and runs the thread tests under it with the
# GIL off: the races of callers against changers over every shared read, the
# sixteen threads on one store, and the loads at once in fresh interpreters.
# With --python X.Yt-tsan, on that build. Extra arguments go to pytest; a
# test file or folder among them replaces the thread tests.
#
# Fails when the tests fail or when any report of ThreadSanitizer has a frame
# in the module (its file, src/, recipes::), printing those reports whole;
# the reports in the interpreter's or a third-party library's frames alone
# are counted by kind and top frame, and do not fail it
# (scripts/tsan_reports.py sorts them). Every report of the run is kept in
# <build root>/<version>-reports/report.<pid>, one file per process, the
# interpreters that the tests start included: they inherit TSAN_OPTIONS.
#
# For a maintainer, not CI: from nothing it takes some 11 minutes on 2 cores
# (the interpreter's TSan build about 6, the venv's installs, which run under
# TSan, almost 5): as much as CI's runs have left of their budget there, or
# more. Once those are made, a run takes about half a minute.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FREE_THREADED="$ROOT/scripts/free-threaded-python.sh"
DEFAULT_PYTHONS=none
parse_options "$@"
[ "${#PYTHONS[@]}" -gt 0 ] || PYTHONS=(3.13t-tsan)

THREAD_TESTS=(
    tests/behaviour/test_thread_races.py tests/behaviour/test_threads.py
    tests/behaviour/test_load.py::test_loads_at_once_give_one_module_and_reimports_beside_calls_give_it_again
)
# What the thread tests, the conftest and the stand-in host import, and what
# builds the module without build isolation, with the floors that
# requirements/test.txt gives them; no thread test needs the rest of it.
REQUIREMENTS=(scikit-build-core cmake ninja pytest matplotlib numpy)

# tsan_env REPORTS: the environment of every interpreter started from here,
# its children included. CPython's own suppressions and
# scripts/tsan-suppressions.txt hide the interpreter's known races, and
# print_suppressions=1 has each process list how often each one matched, so
# that those are counted. exitcode=0: a report fails nothing by itself
# (tsan_reports.py decides), and halt_on_error=0 lets a process go on past
# it. history_size=7, the most, keeps enough of each thread's past accesses
# that the earlier access of a race has its stack (with the default, one
# report in four here had none). Each process writes to REPORTS.<pid>.
tsan_env() {
    echo "TSAN_OPTIONS=suppressions=$SUPPRESSIONS:exitcode=0:halt_on_error=0:history_size=7:print_suppressions=1:log_path=$1"
}

# tsan_fill_venv VERSION VENV: the venv of the TSan interpreter, its
# requirements and the module built with TSan, under the venv's lock.
tsan_fill_venv() {
    local version="$1" venv="$2"
    if [ ! -x "$venv/bin/python" ]; then
        bash "$FREE_THREADED" --venv "$version" "$venv" >&2
    fi
    # Binary wheels only: a package built from source here would be built by
    # and for the TSan interpreter, slowly, and uninstrumented all the same.
    local wanted stamp="$venv/.requirements"
    wanted="$(grep -E "^($(IFS='|'; echo "${REQUIREMENTS[*]}"))([^a-z0-9_-]|$)" "$ROOT/requirements/test.txt")"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
        local specs
        mapfile -t specs <<<"$wanted"
        "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
        "$venv/bin/python" -m pip install --quiet --only-binary=:all: "${specs[@]}" >&2
        echo "$wanted" > "$stamp"
    fi
    # Unstripped, so that reports name the module's own functions and lines.
    local build=("${PLAIN_BUILD[@]}" -Ccmake.define.RECIPES_TSAN=ON -Cinstall.strip=false)
    local module_stamp_file="$venv/.module" module_wanted
    module_wanted="$(module_stamp "$venv" "$version" "${build[@]}")"
    if [ "$(cat "$module_stamp_file" 2>/dev/null)" != "$module_wanted" ] \
        || ! "$venv/bin/python" -m pip show --quiet tarvek-recipes >/dev/null 2>&1; then
        rm -f "$module_stamp_file"
        rm -rf "$venv/.wheel"
        "$venv/bin/python" -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir "$venv/.wheel" \
            -Cbuild-dir="$BUILD_ROOT/$version" "${build[@]}" "$ROOT" >&2
        "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$venv/.wheel"/*.whl >&2
        echo "$module_wanted" > "$module_stamp_file"
    fi
}

tsan_run() {
    local version="$1" python venv reports
    [[ "$version" == *t-tsan ]] || die "--python takes a ThreadSanitizer build (e.g. 3.13t-tsan), not $version"
    python="$(bash "$FREE_THREADED" --which "$version")"
    local cpython_suppressions
    cpython_suppressions="$(bash "$FREE_THREADED" --suppressions "$version")"
    [ -e "$cpython_suppressions" ] || die "$cpython_suppressions (CPython's suppressions for $version) is missing"
    venv="$VENV_ROOT/$version"
    reports="$BUILD_ROOT/$version-reports"
    local setup_reports="$BUILD_ROOT/$version-setup-reports"
    rm -rf "$setup_reports"
    mkdir -p "$VENV_ROOT" "$BUILD_ROOT" "$setup_reports"
    # TSAN_OPTIONS takes one suppressions file.
    SUPPRESSIONS="$BUILD_ROOT/$version-suppressions.txt"
    cat "$cpython_suppressions" "$ROOT/scripts/tsan-suppressions.txt" > "$SUPPRESSIONS"
    # pip, CMake's probe of the interpreter and the stamps run on the TSan
    # interpreter too; their reports go aside, unread.
    export "$(tsan_env "$setup_reports/report")"
    # No numpy thread pool: its threads are not built with TSan.
    export OPENBLAS_NUM_THREADS=1

    with_lock "$venv.lock" tsan_fill_venv "$version" "$venv"

    local module libtsan_module libtsan_python
    module="$(module_file "$venv")"
    # One TSan runtime in the process: the module must link the very
    # library that the interpreter links, or it is not a TSan build at all.
    libtsan_module="$(ldd "$module" | awk '$1 ~ /^libtsan\.so/ { print $3 }')"
    libtsan_python="$(ldd "$python" | awk '$1 ~ /^libtsan\.so/ { print $3 }')"
    [ -n "$libtsan_python" ] || die "$python is not linked against libtsan: not a TSan build"
    [ -n "$libtsan_module" ] || die "$module is not linked against libtsan: not a TSan build"
    [ "$(readlink -f "$libtsan_module")" = "$(readlink -f "$libtsan_python")" ] \
        || die "$module links $libtsan_module, $python links $libtsan_python: not the same TSan runtime"

    local targets=("${THREAD_TESTS[@]}") arg
    for arg in "${ARGS[@]}"; do
        if [ -e "$ROOT/${arg%%::*}" ]; then
            targets=()
        fi
    done
    rm -rf "$reports"
    mkdir -p "$reports"
    local status=0 pid
    (
        cd "$ROOT" || exit
        export "$(tsan_env "$reports/report")"
        # Off whatever the module declares, so that the threads run at once.
        export PYTHON_GIL=0
        # The module built here loads only into a TSan interpreter: no
        # test gets its wheel for a fresh venv.
        # Taken by shellcheck for a use of run_pytest's (lib.sh), which sets
        # them in a subshell of its own.
        # shellcheck disable=SC2031
        export RECIPES_WHEEL="" RECIPES_BASE_VENV="$venv-base"
        exec "$venv/bin/python" -m pytest -p no:cacheprovider "${ARGS[@]}" "${targets[@]}"
    ) &
    pid=$!
    wait "$pid" || status=$?
    "$venv/bin/python" "$ROOT/scripts/tsan_reports.py" "$reports" "$module" "$ROOT/src" "$pid" || status=1
    echo "reports: $reports/"
    return "$status"
}
for_each_python "the thread tests under ThreadSanitizer" tsan_run
