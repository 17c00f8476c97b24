#!/usr/bin/env bash
# Runs clang-tidy (Debian's; checks in .clang-tidy) over the module's sources,
# as compiled for CPython 3.8 (the target) and for the newest 3.x that pyenv
# holds (--python VERSION, --all: as test.sh): the version shims differ
# between them. Any finding fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$ROOT/scripts/clang-env.sh"
parse_options "$@"

tidy() {
    local venv build version
    version="$(resolve_python "$1")"
    # The clang leg's venv, for its cmake and ninja (and a build that passes).
    venv="$(venv_for "$version" "${CLANG_BUILD[@]}")"
    # A configure step of its own (no build) for the compile commands alone.
    build="$BUILD_ROOT/tidy-$(short_version "$version")"
    "$venv/bin/cmake" -S "$ROOT" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
        -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=$LIBCXX_FLAGS" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
    # Its count of the warnings it suppressed in the interpreter's headers is noise.
    (cd "$ROOT" && clang-tidy --quiet -p "$build" src/*.cpp 2> >(grep -v ' warnings generated\.$' >&2))
}
for_each_python clang-tidy tidy
