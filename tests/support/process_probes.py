"""Readings of a process: its resident size, how a child ended, and a type's
tp_clear slot as the garbage collector calls it."""
import os
import signal


def rss_bytes():
    """The resident set size of this process, from /proc."""
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def describe_exit(returncode):
    """'exit 3' or 'killed by SIGSEGV'."""
    if returncode < 0:
        try:
            return "killed by " + signal.Signals(-returncode).name
        except ValueError:
            return "killed by signal {}".format(-returncode)
    return "exit {}".format(returncode)


def tp_clear_of(cls):
    """The tp_clear slot of the type `cls`, callable on one of its objects as
    the garbage collector calls it. Found by the layout of PyTypeObject, whose
    fields are pointer sized from the head on, tp_name right after the
    variable-size object head (longer on a free-threaded build, whose object
    head is object's whole size), tp_clear 21 fields later; two fields that
    Python also shows tell that the layout is the one assumed."""
    import ctypes

    name = object.__basicsize__ // ctypes.sizeof(ctypes.c_void_p) + 1  # past ob_size
    words = (ctypes.c_ssize_t * (name + 22)).from_address(id(cls))
    assert words[name + 1] == cls.__basicsize__ and words[name + 18] == cls.__flags__
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(words[name + 21])
