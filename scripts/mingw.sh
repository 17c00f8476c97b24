#!/usr/bin/env bash
# Cross-builds the module for 64-bit Windows with Debian's MinGW-w64, through
# the project's own CMakeLists.txt (cmake/x86_64-w64-mingw32.cmake: GCC's
# win32 thread model, which that file says why), with its warning flags and
# -Werror, against CPython 3.13's headers and its Windows configuration header.
# Prints two lines: the module (recipes.cp313-win_amd64.pyd) and the import
# library it was linked against; tests/packaging/test_windows_build.py checks
# what the module exports and imports.
#
# The interpreter's side, under <build root>/mingw/python3.13/ (include/,
# libs/, as a Windows installation lays them out), comes from the upstream
# tarball of Debian's python3.13 source package, fetched and checked against
# its .dsc by free-threaded-python.sh --source: Include/, and PC/pyconfig.h.in
# as include/pyconfig.h, the header of the GIL build (python313.dll). No
# python313.dll is at hand to take its export list from, so the import
# library is made from the headers: every PyAPI_FUNC and PyAPI_DATA that an
# extension module sees there (python_dll_def.py), through dlltool. A name the
# module uses that is not declared there is an undefined reference and fails
# the link, as it would against the real DLL.
#
# Installs the cross compiler, CMake and Ninja with apt-get when missing
# (root only), under the same lock as scripts/clang-env.sh.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$ROOT/scripts/apt-install.sh"

MINOR=3.13
DLL=python${MINOR/./}.dll
SOABI=cp${MINOR/./}-win_amd64
TRIPLET=x86_64-w64-mingw32
CC_WINDOWS=$TRIPLET-gcc-win32
DLLTOOL=$TRIPLET-dlltool
# Debian's, not a pip-installed one that the PATH may put first.
CMAKE=/usr/bin/cmake
NINJA=/usr/bin/ninja
PACKAGES=(g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 cmake ninja-build)

[ "$#" -eq 0 ] || die "takes no arguments; the build goes to ${BUILD_ROOT}/mingw/"

tools_missing() {
    local tool
    for tool in "$TRIPLET-g++-win32" "$CC_WINDOWS" "$DLLTOOL" "$CMAKE" "$NINJA"; do
        command -v "$tool" >/dev/null || return 0
    done
    return 1
}
apt_install tools_missing "${PACKAGES[@]}"
command -v python3 >/dev/null || die "needs a python3 on PATH to write the import library's definition"

tarball="$(bash "$ROOT/scripts/free-threaded-python.sh" --source "$MINOR")"

out="$BUILD_ROOT/mingw"
mkdir -p "$out"
# One build at a time in this folder: the suite's legs may run it together.
exec {lock}>"$out.lock"
flock "$lock"

# The interpreter's side, made anew when the tarball, the compiler or the
# definition's writer changed.
python_dir="$out/python$MINOR"
import_library="$python_dir/libs/python${MINOR/./}.lib"
wanted="$({ basename "$tarball"; "$CC_WINDOWS" --version | head -n 1; sha256sum < "$ROOT/scripts/python_dll_def.py"; } | sha256sum)"
if [ "$(cat "$python_dir/.stamp" 2>/dev/null)" != "$wanted" ]; then
    rm -rf "$python_dir" "$out/build"
    work="$(mktemp -d "$out/.python.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    tar -xf "$tarball" -C "$work" --strip-components=1 --wildcards '*/Include/*' '*/PC/pyconfig.h.in'
    mkdir -p "$work/stage/include" "$work/stage/libs"
    cp -R "$work/Include/." "$work/stage/include/"
    config="$work/stage/include/pyconfig.h"
    cp "$work/PC/pyconfig.h.in" "$config"
    # The Windows build system fills in nothing but the free-threaded
    # build's define, which stays a comment here: this is python313.dll's
    # header, not python313t.dll's. A placeholder of any other kind would
    # be a header that still needs filling in.
    ! grep -nE '@[A-Za-z_]+@' "$config" >&2 \
        || die "PC/pyconfig.h.in of $(basename "$tarball") has placeholders that this script does not fill"
    grep -qF '/* #define Py_GIL_DISABLED 1 */' "$config" \
        || die "PC/pyconfig.h.in of $(basename "$tarball") no longer has the free-threaded build's define as a comment"
    # Python.h, then every public header that builds on its own after it
    # (frameobject.h, marshal.h: not in Python.h; py_curses.h and pyexpat.h
    # need curses' and expat's headers and declare nothing of the DLL's).
    probe="$work/probe.c"
    echo '#include <Python.h>' > "$probe"
    for header in "$work/stage/include"/*.h; do
        name="$(basename "$header")"
        if printf '#include <Python.h>\n#include <%s>\n' "$name" \
            | "$CC_WINDOWS" -fsyntax-only -I"$work/stage/include" -x c - 2>/dev/null; then
            echo "#include <$name>" >> "$probe"
        fi
    done
    "$CC_WINDOWS" -E -I"$work/stage/include" "$probe" -o "$work/probe.i"
    python3 "$ROOT/scripts/python_dll_def.py" "$work/probe.i" "$work/stage/include" "$DLL" > "$work/stage/libs/${DLL%.dll}.def"
    "$DLLTOOL" --input-def "$work/stage/libs/${DLL%.dll}.def" --dllname "$DLL" \
        --output-lib "$work/stage/libs/$(basename "$import_library")"
    echo "$wanted" > "$work/stage/.stamp"
    mv "$work/stage" "$python_dir"
    rm -rf "$work"
    trap - EXIT
fi

# The flags and compiler that the environment gives are the build machine's
# (the clang legs' -stdlib=libc++): the cross compiler takes only the
# project's and the toolchain file's.
unset CXX CXXFLAGS CPPFLAGS LDFLAGS
"$CMAKE" -S "$ROOT" -B "$out/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$TRIPLET.cmake" -DCMAKE_BUILD_TYPE=Release -DRECIPES_WERROR=ON \
    -DPython_INCLUDE_DIR="$python_dir/include" -DPython_LIBRARY="$import_library" -DPython_SOABI="$SOABI" >&2
"$CMAKE" --build "$out/build" >&2
module="$out/build/recipes.$SOABI.pyd"
[ -e "$module" ] || die "the build made no $module"
echo "$module"
echo "$import_library"
