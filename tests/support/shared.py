"""What many test files share: the module's functions, globals and texts, the
name of its chart files, the messages of its argument binding, and small
fakes of what a host hands the store."""
import contextlib
import os
import pickle
import re

import pytest

NAME = "tarvek.utils.recipes"

# The class's functions, in the order the class holds them, and each one's
# parameters after self; only the width has a default.
FUNCTIONS = ["__init__", "is_docx", "_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe",
             "_get_existing_plot_dict"]
PARAMS = {"__init__": ["recipes", "config", "logger"], "is_docx": [], "_run_recipe_by_name": ["name"],
          "text_recipe": ["name"], "table_recipe": ["name"], "chart_recipe": ["name"],
          "_get_existing_plot_dict": ["path", "desc", "width"]}
WIDTH = 180

# The module's globals, in the order its load binds them (the class last).
GLOBALS = ["os", "uuid", "plt", "OutputType", "image_path_to_template_var", "format_table"]

# The file name of the traceback entry each store method adds to an error
# that leaves it.
ENTRY_FILE = "<{}>".format(NAME)

# What chart_recipe and _get_existing_plot_dict give for a chart file that is not there.
PLACEHOLDER = "<<Image Not Available>>"

# A chart file's name: "chart_recipe_" + the text of uuid.uuid4() + ".png".
CHART_FILE = r"chart_recipe_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.png"
CHART_NAME = re.compile(CHART_FILE + r"\Z")

# The C accelerator and the pure-Python implementation resolve a dotted
# qualified name each in their own way (below protocol 4 through getattr on
# the class).
PICKLERS = {"C": (pickle.Pickler, pickle.Unpickler), "Python": (pickle._Pickler, pickle._Unpickler)}


def count_message(function, how, expected, given):
    """The TypeError of a call with the wrong number of positional arguments,
    as the interpreter words it for a Python function: how is "exactly",
    "at least" or "at most"."""
    return "{}() takes {} {} positional argument{} ({} given)".format(
        function, how, expected, "" if expected == 1 else "s", given)


def recipe_note(name):
    """The note (3.11 and later) that an error leaving a store method for the recipe `name` carries."""
    return "raised for Tarvek recipe '{}'".format(name)


def module_entries(error):
    """The names of the store methods in the error's traceback, outermost
    first. Read from the traceback's frames alone: the allocation-failure
    sweep judges by it, and must keep nothing (linecache would keep lines)."""
    names, tb = [], error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == ENTRY_FILE:
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@contextlib.contextmanager
def raises_message(error, pattern):
    """pytest.raises(error), whose message (str(error) alone) must match
    `pattern`: pytest's own match reads the error's notes too."""
    with pytest.raises(error) as caught:
        yield caught
    assert re.search(pattern, str(caught.value)), str(caught.value)


def multiple_message(function, key):
    return "{}() got multiple values for keyword argument '{}'".format(function, key)


def unexpected_message(function, key):
    return "{}() got an unexpected keyword argument '{}'".format(function, key)


class Boom(Exception):
    """An error a fake raises, to be seen reaching the caller."""


class Ran(Exception):
    """Raised by a probe once a body has run, with what it was given."""


def raising(error):
    """A callable that raises the one `error` object every time, with a
    fresh traceback each time (a kept one would grow with every raise)."""

    def call(*args, **kwargs):
        error.__traceback__ = None
        raise error

    return call


def listing(folder):
    """Every file and folder below `folder` (a pathlib.Path), by its path
    there, with the bytes of each file."""
    return {str(path.relative_to(folder)): path.read_bytes() if path.is_file() else None for path in folder.rglob("*")}


def new_charts(before, folder):
    """The files added below `folder` since `listing(folder)` gave `before`,
    sorted. No chart file is ever removed: every file of `before` must still
    be there with the same content."""
    after = listing(folder)
    assert {name: after.get(name) for name in before} == before
    return sorted(set(after) - set(before))


class Named:
    """A recipe name that is no str: format() gives what __format__ returns."""

    def __format__(self, code):
        return "named<{}>".format(code)


class StrSub(str):
    """A keyword that is a str, not the str type itself."""


class Figure:
    """What a chart recipe returns, to the store: writes a few bytes where it
    is told to save itself, or nothing (write=False). Without a file object,
    whose lock the allocation-failure sweep would fail to allocate
    differently from run to run."""

    def __init__(self, write=True):
        self.write = write

    def savefig(self, path):
        if self.write:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.write(fd, b"png")
            os.close(fd)


class RecordingLogger:
    """A logger that keeps what was passed to error()."""

    def __init__(self):
        self.errors = []

    def error(self, *args, **kwargs):
        self.errors.append((args, kwargs))


class DistinctLinesLogger:
    """Keeps each distinct line once, so that repeated calls do not pile up."""

    def __init__(self):
        self.lines = set()

    def error(self, line):
        self.lines.add(line)


class QuietLogger:
    """Keeps nothing: a recording logger would itself grow with every call."""

    def error(self, message):
        pass
