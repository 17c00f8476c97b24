# Sourced after lib.sh by the scripts that build with Debian's clang
# (clang.sh, tidy.sh): installs clang, clang-tidy and LLVM's C++ library,
# libc++, when they are missing (apt-get, as root), and points the build at
# clang++ with libc++ with virtual environments and build folders of its own
# (<venv root>-clang/, <build root>-clang/), beside the g++ ones. libc++ is
# the C++ library of macOS, where clang++ is the compiler: this build is
# macOS's toolchain as far as Linux has it; the g++ builds have libstdc++.
LIBCXX_HEADER=/usr/include/c++/v1/atomic
clang_missing() {
    ! command -v clang++ >/dev/null || ! command -v clang-tidy >/dev/null || [ ! -e "$LIBCXX_HEADER" ]
}
if clang_missing; then
    # Legs that start together (both clang legs of one CI run, or a second
    # run on the same machine) install one at a time, each asking again once
    # it holds the lock; apt's own lock is waited for, not failed on, when a
    # process outside this project holds it.
    exec {apt_lock}>"${TMPDIR:-/tmp}/recipes-apt.lock"
    flock "$apt_lock"
    if clang_missing; then
        echo "=== installing clang, clang-tidy and libc++ (apt-get) ===" >&2
        apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
            clang clang-tidy libc++-dev libc++abi-dev >&2
    fi
    exec {apt_lock}>&-
fi
VENV_ROOT="$VENV_ROOT-clang"
BUILD_ROOT="$BUILD_ROOT-clang"
# For the module's build and for the builds that tests make themselves
# (CMake takes its first flags from CXXFLAGS and LDFLAGS).
LIBCXX_FLAGS="-stdlib=libc++"
export CXX=clang++ CXXFLAGS="$LIBCXX_FLAGS" LDFLAGS="$LIBCXX_FLAGS"
# The module's build in these venvs: clang++ with libc++, its warnings as
# errors; unstripped, so that the compiler's name stays in its .comment
# section. The flags are given here too, so that the venv's module stamp
# (lib.sh) tells this build from one without them.
# shellcheck disable=SC2034  # for the scripts that source this file
CLANG_BUILD=(-Ccmake.define.CMAKE_CXX_COMPILER=clang++ -Ccmake.define.RECIPES_WERROR=ON -Cinstall.strip=false
             "-Ccmake.define.CMAKE_CXX_FLAGS=$LIBCXX_FLAGS" "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=$LIBCXX_FLAGS")
