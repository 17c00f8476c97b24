"""The module's build as CMake configures it for macOS, on arm64 and x86_64:
configured here with clang++ aimed at an Apple target (cmake/macos-configure.cmake),
since no macOS SDK or linker is at hand to build it whole.

An extension on macOS links as a bundle whose interpreter symbols stay
undefined until the interpreter loads it (``-undefined dynamic_lookup``);
linked against libpython instead, it would load a second interpreter or none.
The C++ library there is libc++, which the clang++ legs build and test the
module against on Linux.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

from support.emulation import EMULATED, NO_BUILD_TOOLS
from support.paths import ROOT

pytestmark = pytest.mark.everywhere

BIN = os.path.dirname(sys.executable)
CMAKE = os.path.join(BIN, "cmake")
NINJA = os.path.join(BIN, "ninja")

needs_clang = pytest.mark.skipif(shutil.which("clang++") is None,
                                 reason="clang++ is not installed (scripts/clang-env.sh installs it)")
needs_build_tools = pytest.mark.skipif(EMULATED, reason=NO_BUILD_TOOLS)


def link_statement(build_ninja):
    """The variables of the statement that links the module's target."""
    with open(build_ninja) as f:
        text = f.read()
    statement = re.search(r"^build [^\n]*: CXX_MODULE_LIBRARY_LINKER__recipes_\S* [^\n]*\n((?:  [^\n]*\n)*)",
                          text, re.M)
    assert statement, "no link statement for the module in " + build_ninja
    return dict(line.strip().split(" = ", 1) for line in statement.group(1).splitlines() if " = " in line)


@pytest.mark.parametrize("arch", ["arm64", "x86_64"])
@needs_clang
@needs_build_tools
def test_macos_links_a_bundle_that_the_interpreter_resolves(arch, tmp_path):
    build = tmp_path / "build"
    subprocess.run(
        [CMAKE, "-S", ROOT, "-B", str(build), "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + NINJA,
         "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "macos-configure.cmake"),
         "-DCMAKE_OSX_ARCHITECTURES=" + arch, "-DRECIPES_WERROR=ON",
         "-DPython_EXECUTABLE=" + sys.executable, "-DPython_INCLUDE_DIR=" + sysconfig.get_paths()["include"]],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    link = link_statement(str(build / "build.ninja"))
    flags = link.get("LINK_FLAGS", "").replace("-Xlinker ", "-Wl,").split()
    assert "-bundle" in flags
    assert "-Wl,-undefined -Wl,dynamic_lookup" in " ".join(flags) or "-Wl,-undefined,dynamic_lookup" in flags
    assert "python" not in link.get("LINK_LIBRARIES", "").lower()
    with open(str(build / "build.ninja")) as f:
        compile_flags = re.findall(r"^  FLAGS = (.*)$", f.read(), re.M)
    # clang's warning flags and -Werror, as on Linux (AppleClang matches CMakeLists.txt's "GNU|Clang" too).
    assert compile_flags and all("-Wconversion" in line and "-Werror" in line.split() for line in compile_flags)
    with open(str(build / "CMakeFiles" / "rules.ninja")) as f:
        assert "--target={}-apple-macos11".format(arch) in f.read()


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is not installed")
def test_the_linux_module_leaves_interpreter_symbols_to_the_interpreter_as_well():
    # What a Linux linker can show of the same model: no libpython among the
    # libraries the module needs, its interpreter symbols undefined.
    import importlib.util
    module = importlib.util.find_spec("tarvek.utils.recipes").origin
    dynamic = subprocess.run(["readelf", "-d", "-W", module], check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout
    assert "NEEDED" in dynamic and "libpython" not in dynamic
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", module], check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout
    assert re.search(r"\bUND\s+PyObject_\w+", symbols)
