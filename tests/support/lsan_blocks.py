"""LeakSanitizer's findings in a running process, described by the objects
in the lost blocks."""
import ctypes
import os
import re

_report_start = []

# The built-in types whose objects a description shows by repr.
SHOWN_TYPES = (tuple, dict, list, str, bytes, int, float)


def leaked_objects(stderr_path):
    """LeakSanitizer's check, run now, as the check at exit would run it
    (its report goes to the process's error output, `stderr_path`); each
    block it reports lost, described: the object in it by type and repr when
    it is one of SHOWN_TYPES, else by its size. LSAN_OPTIONS report_objects=1
    lists the blocks' addresses; nothing has freed them, so what they hold
    is whole."""
    # Where the report will start, kept in a list, not in a local: an object
    # that only a running frame holds lives in the thread's frame stack,
    # memory LeakSanitizer does not scan, and would itself be reported lost
    # (an int above 256, the file's size, is an object of its own).
    _report_start[:] = [os.path.getsize(stderr_path)]
    if not ctypes.CDLL(None).__lsan_do_recoverable_leak_check():
        return []
    with open(stderr_path) as report:
        report.seek(_report_start.pop())
        blocks = re.findall(r"^(0x[0-9a-f]+) \((\d+) bytes\)$", report.read(), re.M)
    known = {id(kind) for kind in SHOWN_TYPES}
    word = ctypes.sizeof(ctypes.c_void_p)
    described = []
    for address, size in blocks:
        address, size = int(address, 16), int(size)
        described.append("{} bytes".format(size))
        # An object that the collector tracks lies behind its two-word header.
        for header in (2 * word, 0):
            where = address + header
            if size >= header + 2 * word and \
                    ctypes.c_void_p.from_address(where + ctypes.sizeof(ctypes.c_ssize_t)).value in known:
                found = ctypes.cast(where, ctypes.py_object).value
                described[-1] = "{} {!r}".format(type(found).__name__, found)[:1000]
                break
    return described
