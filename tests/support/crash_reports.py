"""Reading how a child process crashed: AddressSanitizer's report in its
error output, gdb's backtrace of a run, and whether a stack of native frames
has one of the module's own on top or above a given function."""
import os
import re
import shutil
import subprocess
import sys

from support.paths import ROOT

# A frame of the module's own code, as gdb and ASan print it: its function
# (an unstripped build), its source file (a function of C linkage, such as
# function_vectorcall, has only that) or its shared object. Not merely a
# frame that names one of the module's objects among its arguments, as
# type_ready(type=<...function_type>) does.
MODULE_FRAME = re.compile(r" in recipes::|{}|_tarvek_recipes/recipes|tarvek/utils/recipes".format(
    re.escape(os.path.join(ROOT, "src") + os.sep)))


def asan_report(stderr):
    """The sanitizer's report in a process's error output, or ""."""
    start = stderr.find("ERROR: AddressSanitizer")
    return stderr[start:] if start >= 0 else ""


def native_frames(report):
    """The numbered frames (#0, #1, ...) of a sanitizer report or gdb backtrace."""
    return [line.strip() for line in report.splitlines() if line.strip().startswith("#")]


def module_on_top(report):
    """Whether one of the first two frames of a sanitizer report is the module's."""
    return any(MODULE_FRAME.search(line) for line in native_frames(report)[:2])


def module_above(frames, functions):
    """Whether `frames` hold one of `functions` with no frame of the module
    above (inside) it; None when none of them is there."""
    found = [i for i, line in enumerate(frames) if any(" {} ".format(f) in line for f in functions)][:1]
    if not found:
        return None
    return any(MODULE_FRAME.search(line) for line in frames[: found[0]])


def gdb_backtrace(code, env):
    """gdb's backtrace of `python -c code` where it crashed with SIGSEGV, or
    "" (no gdb, or no such crash)."""
    gdb = shutil.which("gdb")
    if not gdb:
        return ""
    out = subprocess.run([gdb, "-batch", "-ex", "run", "-ex", "bt 40", "--args", sys.executable, "-c", code],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True).stdout
    return out if "SIGSEGV" in out else ""


def opcache_double_free(stderr):
    """Whether the sanitizer's report is 3.8's own double free of a code
    object's opcache map: _PyCode_InitOpcache frees co_opcache_map when the
    allocation of co_opcache fails and leaves the pointer set, and
    code_dealloc frees it again when the code object dies (at exit, after the
    sweep's report is written). No frame of the module's is in it."""
    if "attempting double-free" not in stderr or "_PyCode_InitOpcache" not in stderr:
        return False
    return not MODULE_FRAME.search(asan_report(stderr) or stderr)
