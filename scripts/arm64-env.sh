# Sourced after lib.sh by the scripts that build and test the module for
# 64-bit Arm Linux on this machine (arm64.sh, wheels.sh --arch aarch64):
# Debian's CPython 3.13 of arm64, run under qemu's user-mode emulation
# (scripts/debian-python.sh --arch arm64 says how), and the module
# cross-compiled for it with Debian's GNU cross compiler.
#
# The module is cross-compiled on this machine, not compiled under emulation:
# the same GCC release emits the same aarch64 code either way, and an
# emulated compiler (and CMake, and Ninja) would take many times as long.
# The build is the project's own through scikit-build-core, as `pip wheel`
# runs it with build isolation, by this machine's CPython of the same minor
# (which names the wheel's cpXY tags); what the target decides comes from
# its interpreter: the extension suffix and SOABI (SETUPTOOLS_EXT_SUFFIX,
# Python_SOABI), the platform tag (_PYTHON_HOST_PLATFORM), its headers
# (Python_INCLUDE_DIR) and, from its multiarch triplet, the cross compiler's
# package and CMake toolchain file (cmake/<triplet>.cmake).
#
# The dependencies are resolved and downloaded by this machine's pip for the
# platform tags that the emulated pip accepts (a resolution under emulation
# takes minutes), then installed by the emulated pip from those files alone,
# which evaluates every marker as that interpreter does and fails on a
# wheel that the download left out.
ARM64_MINOR=3.13
ARM64_DEBIAN_ARCH=arm64
ARM64_PYTHON="$(bash "$DEBIAN_PYTHON" --arch "$ARM64_DEBIAN_ARCH" --which "$ARM64_MINOR")"
# The venv and build folder of the emulated interpreter, beside the others.
ARM64_NAME="$ARM64_DEBIAN_ARCH-$ARM64_MINOR"
ARM64_VENV="$VENV_ROOT/$ARM64_NAME"
ARM64_BUILD="$BUILD_ROOT/$ARM64_NAME"

# What the build takes from the target interpreter, asked once (each start
# under emulation is slow): extension suffix, SOABI, platform, headers,
# multiarch triplet, and its wheel tags (python, abi).
# shellcheck disable=SC2034  # some for the scripts that source this file
read -r ARM64_EXT_SUFFIX ARM64_SOABI ARM64_PLATFORM ARM64_INCLUDE ARM64_TRIPLET ARM64_PYTHON_TAG ARM64_ABI_TAG \
    < <("$ARM64_PYTHON" -c '
import sys, sysconfig
tag = "cp%d%d" % sys.version_info[:2]
print(sysconfig.get_config_var("EXT_SUFFIX"), sysconfig.get_config_var("SOABI"), sysconfig.get_platform(),
      sysconfig.get_paths()["include"], sysconfig.get_config_var("MULTIARCH"), tag, tag + sys.abiflags)')
[ -n "$ARM64_ABI_TAG" ] || die "cannot ask $ARM64_PYTHON for its build configuration"
ARM64_TOOLCHAIN="$ROOT/cmake/$ARM64_TRIPLET.cmake"
[ -e "$ARM64_TOOLCHAIN" ] || die "no CMake toolchain file for $ARM64_TRIPLET: $ARM64_TOOLCHAIN"

# The cross compiler, installed with apt-get when missing (root only).
ARM64_CXX="$ARM64_TRIPLET-g++"
arm64_cxx_missing() { ! command -v "$ARM64_CXX" >/dev/null; }
source "$ROOT/scripts/apt-install.sh"
apt_install arm64_cxx_missing "g++-$ARM64_TRIPLET"

# The project's normal build, with its warnings as errors; the cross build's
# own settings follow from the target above.
ARM64_BUILD_ARGS=("${PLAIN_BUILD[@]}" "-Ccmake.define.CMAKE_TOOLCHAIN_FILE=$ARM64_TOOLCHAIN"
                  "-Ccmake.define.Python_INCLUDE_DIR=$ARM64_INCLUDE" "-Ccmake.define.Python_SOABI=$ARM64_SOABI")

# arm64_builder: a venv of this machine's CPython of the same minor, whose
# pip runs the build (with isolation, as a user's does).
arm64_builder() {
    local builder="$ARM64_BUILD/builder"
    [ -x "$builder/bin/python" ] || make_venv "$(resolve_python "$ARM64_MINOR")" "$builder" >&2
    echo "$builder"
}

# arm64_wheel FOLDER: the module's wheel for the target, cross-built into
# FOLDER (emptied first); prints its path after checking that its module is
# the target's: named with its extension suffix and an ELF file of its
# machine.
arm64_wheel() {
    local folder="$1" builder wheels
    builder="$(arm64_builder)"
    rm -rf "$folder"
    SETUPTOOLS_EXT_SUFFIX="$ARM64_EXT_SUFFIX" _PYTHON_HOST_PLATFORM="$ARM64_PLATFORM" \
        "$builder/bin/python" -m pip wheel --quiet --disable-pip-version-check --no-deps --wheel-dir "$folder" \
        "${ARM64_BUILD_ARGS[@]}" "$ROOT" >&2
    wheels=("$folder"/*.whl)
    [ "${#wheels[@]}" = 1 ] && [ -e "${wheels[0]}" ] || die "the cross build made no single wheel in $folder"
    # The module's machine, as the ELF header names it, against the one the
    # target interpreter's own binary names.
    local unpacked="$folder/unpacked" module machine wanted
    "$builder/bin/python" -m zipfile -e "${wheels[0]}" "$unpacked"
    module="$(compgen -G "$unpacked/_tarvek_recipes/recipes$ARM64_EXT_SUFFIX" || true)"
    [ -n "$module" ] || die "${wheels[0]##*/} holds no _tarvek_recipes/recipes$ARM64_EXT_SUFFIX"
    machine="$(readelf -h "$module" | awk -F: '$1 ~ /Machine/ { gsub(/^ +/, "", $2); print $2 }')"
    wanted="$(readelf -h "$(dirname "$ARM64_INCLUDE")/../bin/python$ARM64_MINOR" \
        | awk -F: '$1 ~ /Machine/ { gsub(/^ +/, "", $2); print $2 }')"
    [ "$machine" = "$wanted" ] || die "${wheels[0]##*/}: its module is for $machine, the interpreter for $wanted"
    rm -rf "$unpacked"
    echo "${wheels[0]}"
}

# The emulated runs write the bytecode of what they import, whatever the
# caller's PYTHONDONTWRITEBYTECODE says (the venvs' dependencies come
# uncompiled, see arm64_requirements): compiled again by every emulated
# process, the suite's imports would take most of its time. The caches lie
# in the venvs, and in the clone's git-ignored __pycache__ folders.
unset PYTHONDONTWRITEBYTECODE

# arm64_wheelhouse VENV FOLDER REQUIREMENT...: the wheels of the
# requirements (pip's arguments: names, -r FILE) and their dependencies, for
# the emulated pip of VENV, downloaded into FOLDER (emptied first) by this
# machine's pip (see the header).
arm64_wheelhouse() {
    local venv="$1" wheelhouse="$2"
    shift 2
    local host_python platforms
    host_python="$(python_binary "$(resolve_python "$ARM64_MINOR")")"
    # The platform tags that the emulated pip accepts, most specific first.
    mapfile -t platforms < <("$venv/bin/python" -c '
from pip._vendor.packaging.tags import sys_tags
seen = []
for tag in sys_tags():
    if tag.platform not in seen and tag.platform != "any":
        seen.append(tag.platform)
print("\n".join(seen))')
    [ "${#platforms[@]}" -gt 0 ] || die "the emulated pip in $venv names no platform tags"
    rm -rf "$wheelhouse"
    # shellcheck disable=SC2046
    "$host_python" -m pip download --quiet --disable-pip-version-check --dest "$wheelhouse" --only-binary=:all: \
        --python-version "$ARM64_MINOR" --implementation cp --abi "$ARM64_ABI_TAG" --abi abi3 --abi none \
        $(printf -- '--platform %s ' "${platforms[@]}") "$@" >&2
}

# arm64_requirements VENV FILE...: the requirement files installed into the
# emulated VENV (see the header).
arm64_requirements() {
    local venv="$1"
    shift
    local args=() file
    for file in "$@"; do args+=(-r "$file"); done
    local wheelhouse="$ARM64_BUILD/wheelhouse"
    arm64_wheelhouse "$venv" "$wheelhouse" "${args[@]}"
    # Not compiled here: compiling all of it under emulation takes most of
    # the install's time, and the suite imports a small part of it, which
    # the emulated runs compile as they import it (see PYTHONDONTWRITEBYTECODE above).
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-index --find-links "$wheelhouse" \
        --no-compile "${args[@]}" >&2
    rm -rf "$wheelhouse"
}

# arm64_venv_for: like venv_for (lib.sh), for the emulated interpreter:
# prints its venv, made and filled with every requirements file on first use,
# with the module's cross-built wheel (kept in <venv>/.wheel/ for the tests
# that install it elsewhere) installed again whenever the build's inputs
# changed.
arm64_venv_for() {
    mkdir -p "$VENV_ROOT"
    with_lock "$ARM64_VENV.lock" arm64_fill_venv
    echo "$ARM64_VENV"
}
# arm64_fill_venv: arm64_venv_for's work, under the venv's lock.
arm64_fill_venv() {
    local venv="$ARM64_VENV"
    if [ ! -x "$venv/bin/python" ]; then
        bash "$DEBIAN_PYTHON" --arch "$ARM64_DEBIAN_ARCH" --venv "$ARM64_MINOR" "$venv" >&2
    fi
    local stamp="$venv/.requirements"
    if ! cat "$ROOT"/requirements/*.txt | cmp -s - "$stamp" 2>/dev/null; then
        arm64_requirements "$venv" "$ROOT"/requirements/*.txt
        cat "$ROOT"/requirements/*.txt > "$stamp"
    fi
    local module_stamp_file="$venv/.module" wanted
    wanted="$(module_stamp "$venv" "$ARM64_NAME" "${ARM64_BUILD_ARGS[@]}" "$ARM64_CXX" "$("$ARM64_CXX" --version | head -n 1)")"
    if [ "$(cat "$module_stamp_file" 2>/dev/null)" != "$wanted" ] \
        || ! "$venv/bin/python" -m pip show --quiet tarvek-recipes >/dev/null 2>&1; then
        rm -f "$module_stamp_file"
        local wheel
        wheel="$(arm64_wheel "$venv/.wheel")"
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --force-reinstall --no-deps "$wheel" >&2
        echo "$wanted" > "$module_stamp_file"
    fi
}
