"""Leak check for every interpreter of a sanitizer run (scripts/sanitize.sh
puts this module and a .pth file that imports it into the sanitizer's own
virtual environment; it is never installed anywhere else).

LeakSanitizer's own check at process exit runs after the interpreter has torn
itself down, when much of what the interpreter and every extension module
hold has been dropped without being freed: it reports the interpreter's
finalization, not leaks. So sanitize.sh turns that check off
(leak_check_at_exit=0) and this module runs it from an atexit handler
instead, while the interpreter and every loaded module are still whole; a
process with a leak then exits with 23, as LeakSanitizer's own check would
have made it.

Allocations made while another module imports itself are left out of the
check: the Cython-generated modules of numpy and pandas (which matplotlib and
the tests import) lose objects they make while they load on 3.8, and no test
can change that. The recipes module's own load is checked (the imports it
makes are other modules'), and so is everything that runs after the imports:
every call into the module.
"""
import atexit
import ctypes
import os
import sys

_lsan = ctypes.CDLL(None)
_OURS = "tarvek.utils.recipes"


def _install():
    bootstrap = sys.modules["_frozen_importlib"]  # the import system itself
    find_and_load = bootstrap._find_and_load
    disable, enable, check = _lsan.__lsan_disable, _lsan.__lsan_enable, _lsan.__lsan_do_recoverable_leak_check

    # The import system looks this up in its module at every import, so the
    # wrapper is what every import statement, importlib.import_module and the
    # C API's PyImport_ImportModuleLevelObject go through.
    def find_and_load_untracked(name, *args, **kwargs):
        if name == _OURS:
            return find_and_load(name, *args, **kwargs)
        disable()
        try:
            return find_and_load(name, *args, **kwargs)
        finally:
            enable()

    bootstrap._find_and_load = find_and_load_untracked

    @atexit.register
    def check_for_leaks():
        sys.stdout.flush()
        sys.stderr.flush()
        if check():
            os._exit(23)


# Inert in an interpreter started without the sanitizer runtime (pip, for one).
if hasattr(_lsan, "__lsan_do_recoverable_leak_check") and os.environ.get("PYTHONMALLOC") == "malloc":
    _install()
