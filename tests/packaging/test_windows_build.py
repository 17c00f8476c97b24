"""The module cross-built for 64-bit Windows with MinGW-w64 (scripts/mingw.sh:
CMakeLists.txt's flags with -Werror, CPython 3.13's headers and Windows
configuration header, an import library of python313.dll made from them).

What a Windows interpreter would refuse or miss: a file that is no 64-bit
DLL, an entry point that is not exported (or the module's other names
exported with it), and a DLL it needs that no Windows machine has, GCC's
runtime libraries among them. And the import library must keep what the DLL
does not export out of the link, or a module that links here could fail to
load there.
"""
import os
import re
import shutil
import subprocess

import pytest

from support.paths import ROOT

SCRIPT = os.path.join(ROOT, "scripts", "mingw.sh")
COMPILER = "x86_64-w64-mingw32-g++-win32"
OBJDUMP = "x86_64-w64-mingw32-objdump"
IMAGE_FILE_DLL = 0x2000
# The interpreter's DLL, and the DLLs of Windows itself: the kernel and the C
# runtime, the old one (msvcrt.dll) that MinGW-w64 links by default or the
# Universal CRT that CPython's own build links.
SYSTEM_DLL = re.compile(r"(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z]+-l1-1-0)\.dll$", re.I)

pytestmark = [
    pytest.mark.tool, pytest.mark.target_and_newest,
    pytest.mark.skipif(
        shutil.which(COMPILER) is None and os.geteuid() != 0,
        reason="MinGW-w64 is not installed and only root can install it (apt-get install g++-mingw-w64-x86-64-win32)"),
]


@pytest.fixture(scope="module")
def build():
    """(the .pyd, the import library), as scripts/mingw.sh made them."""
    proc = subprocess.run(["bash", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    module, import_library = proc.stdout.splitlines()
    return module, import_library


@pytest.fixture(scope="module")
def headers(build):
    """What objdump -p reads of the .pyd's PE headers and tables."""
    return subprocess.run([OBJDUMP, "-p", build[0]], check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


def test_the_module_is_a_64_bit_windows_dll_named_for_cpython_3_13(build, headers):
    assert os.path.basename(build[0]) == "recipes.cp313-win_amd64.pyd"
    assert "file format pei-x86-64" in headers
    assert re.search(r"^Magic\s+020b\s+\(PE32\+\)$", headers, re.M)
    characteristics = re.search(r"^Characteristics\s+0x([0-9a-f]+)$", headers, re.M)
    assert characteristics and int(characteristics.group(1), 16) & IMAGE_FILE_DLL


def test_the_module_exports_its_entry_point_alone(headers):
    table = headers.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    assert re.findall(r"\[\s*\d+\]\s+(\S+)", table) == ["PyInit_recipes"]


def test_the_module_needs_only_the_interpreter_and_windows_itself(headers):
    dlls = re.findall(r"^\s*DLL Name: (\S+)$", headers, re.M)
    assert "python313.dll" in dlls
    assert [dll for dll in dlls if dll != "python313.dll" and not SYSTEM_DLL.match(dll)] == []


# _PyObject_GetMethod is the interpreter's own (Include/internal/), which
# python313.dll does not export: a module that declared it itself would link
# against an import library of every name, and fail to load.
@pytest.mark.parametrize("body, links", [
    ("return PyObject_GetAttr(Py_None, PyExc_TypeError);", True),
    ("PyObject* method; _PyObject_GetMethod(Py_None, Py_None, &method); return method;", False),
], ids=["exported function and data", "unexported function"])
def test_the_import_library_links_only_what_the_dll_exports(build, body, links, tmp_path):
    import_library = build[1]
    include = os.path.join(os.path.dirname(os.path.dirname(import_library)), "include")
    source = tmp_path / "probe.cpp"
    source.write_text(
        "#include <Python.h>\n"
        'extern "C" __declspec(dllimport) int _PyObject_GetMethod(PyObject*, PyObject*, PyObject**);\n'
        "PyMODINIT_FUNC PyInit_probe(void) {{ {} }}\n".format(body))
    proc = subprocess.run([COMPILER, "-shared", "-I" + include, str(source), import_library,
                           "-o", str(tmp_path / "probe.pyd")],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if links:
        assert proc.returncode == 0, proc.stdout
    else:
        assert proc.returncode != 0
        assert "undefined reference to `__imp__PyObject_GetMethod'" in proc.stdout
