"""Small helpers shared by the load, fault, process and function object tests."""
import os
import signal
import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def rss_bytes():
    """The resident set size of this process, from /proc."""
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def tp_clear_of(cls):
    """The tp_clear slot of the type `cls`, callable on one of its objects as
    the garbage collector calls it. Found by the layout of PyTypeObject, whose
    fields are pointer sized from the head on, tp_clear the 25th; two fields
    that Python also shows tell that the layout is the one assumed."""
    import ctypes

    words = (ctypes.c_ssize_t * 25).from_address(id(cls))
    assert words[4] == cls.__basicsize__ and words[21] == cls.__flags__
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(words[24])


def png_problem(path):
    """None for a complete PNG file: signature, then chunks whose CRCs check,
    IHDR first and IEND last. Otherwise what is wrong with it."""
    with open(path, "rb") as png:
        data = png.read()
    if not data.startswith(PNG_SIGNATURE):
        return "no PNG signature ({} bytes)".format(len(data))
    at, kinds = len(PNG_SIGNATURE), []
    while at < len(data):
        if at + 8 > len(data):
            return "truncated chunk header at {}".format(at)
        length, kind = struct.unpack(">I4s", data[at : at + 8])
        end = at + 8 + length + 4
        if end > len(data):
            return "truncated {} chunk".format(kind)
        body = data[at + 4 : at + 8 + length]
        (crc,) = struct.unpack(">I", data[end - 4 : end])
        if zlib.crc32(body) & 0xFFFFFFFF != crc:
            return "bad CRC in {} chunk".format(kind)
        kinds.append(kind)
        at = end
    if not kinds or kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        return "chunks {}".format(kinds)
    return None


def describe_exit(returncode):
    """'exit 3' or 'killed by SIGSEGV'."""
    if returncode < 0:
        try:
            return "killed by " + signal.Signals(-returncode).name
        except ValueError:
            return "killed by signal {}".format(-returncode)
    return "exit {}".format(returncode)


# --------------------------------------------------------------------------- process-pool workers
# Module-level, so that spawned workers can find them by name.

_worker_stores = {}


def add_to_path(folder):
    """Pool initializer: the stand-in host on sys.path of a spawned worker."""
    import sys

    if folder not in sys.path:
        sys.path.insert(0, folder)


def _small_chart(title):
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(1.2, 1), dpi=30)
    fig.gca().plot([0, 1, 2], [0, 1, 0])
    fig.gca().set_title(title)
    return fig


def render_report(images_dir, index):
    """One report in a worker: a text, a table and a chart through one store
    per worker and images dir. Returns what a host would check afterwards."""
    import tarvek.utils.recipes as recipes
    from standin import Config
    from tarvek.base.enums import OutputType

    store = _worker_stores.get(images_dir)
    if store is None:
        config = Config(current_template_types=[OutputType.MD], images_dir=images_dir)
        mapping = {
            "text": [numbered_text, {}],
            "table": [numbered_table, {}],
            "chart": [_small_chart, {"title": "t"}],
        }
        store = _worker_stores[images_dir] = recipes.RecipesStore(mapping, config, None)
    store.recipes["text"][1]["number"] = index
    store.recipes["table"][1]["number"] = index
    return {
        "pid": os.getpid(),
        "module": id(recipes),
        "class": id(recipes.RecipesStore),
        "text": store.text_recipe("text"),
        "table": store.table_recipe("table"),
        "chart": store.chart_recipe("chart"),
    }


def numbered_text(number):
    """A text recipe, found by name in a worker."""
    return "report {}".format(number)


def numbered_table(number):
    return [["n", number]]


def where_loaded(store):
    """In a worker: its pid, the module it has loaded, and whether the store it
    was handed is an instance of that module's class."""
    import sys

    module = sys.modules["tarvek.utils.recipes"]
    return os.getpid(), id(module), type(store) is module.RecipesStore


def open_figures():
    """In a worker: the numbers of the pyplot figures still open."""
    import matplotlib.pyplot as plt

    return plt.get_fignums()
