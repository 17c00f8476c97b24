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
makes are other modules'), also when it is imported from inside another
module's import, and so is everything that runs after the imports: every
call into the module.

What this check can and cannot see, and why it is enough:
- It reports every block that nothing live points to any more: a C++ object
  or buffer the module lost, and a Python object whose last reference was
  dropped by everyone but the module (PYTHONMALLOC=malloc puts every object
  into malloc, where LeakSanitizer sees it). Running it before teardown
  hides none of these: a lost block is as unreachable at atexit as it is
  after finalization; what is still reachable then (the module's state, its
  interned names, the caches of the libraries) is legitimately alive.
- An object the garbage collector tracks stays linked into the collector's
  lists even when it is leaked, so it looks reachable here. Those leaks are
  what tests/proofs/test_refcounts.py and tests/proofs/test_long_run.py count (reference
  counts that come back, tracked objects that do not grow).
- Blocks allocated during other modules' imports are not reported, and are
  scanned as roots; module code that ran inside another module's import (a
  test module calling the store at import time) would be left out. The tests
  call the module only from test functions.
- A process that ends with os._exit (a worker forked by multiprocessing)
  skips atexit and is not checked; spawned workers and every interpreter
  that the tests start with sys.executable are.
There are no suppressions: nothing the interpreter allocates at start-up is
reported this way, so none is needed.
"""
import _thread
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
    # LeakSanitizer's switch is a counter per thread; this one mirrors it, so
    # that the recipes module's load is checked even when it happens inside
    # another module's import (the tests' conftest.py imports it).
    imports = _thread._local()

    def find_and_load_untracked(name, *args, **kwargs):
        depth = getattr(imports, "depth", 0)
        if name == _OURS:
            if not depth:
                return find_and_load(name, *args, **kwargs)
            for _ in range(depth):
                enable()
            imports.depth = 0
            try:
                return find_and_load(name, *args, **kwargs)
            finally:
                imports.depth = depth
                for _ in range(depth):
                    disable()
        disable()
        imports.depth = depth + 1
        try:
            return find_and_load(name, *args, **kwargs)
        finally:
            imports.depth = depth
            enable()

    bootstrap._find_and_load = find_and_load_untracked

    @atexit.register
    def check_for_leaks():
        # A worker of a process pool may end with its standard streams closed
        # (or None): the check must run all the same.
        for stream in (sys.stdout, sys.stderr):
            if stream is not None and not stream.closed:
                stream.flush()
        if check():
            os._exit(23)


# Inert in an interpreter started without the sanitizer runtime (pip, for one).
if hasattr(_lsan, "__lsan_do_recoverable_leak_check") and os.environ.get("PYTHONMALLOC") == "malloc":
    _install()
