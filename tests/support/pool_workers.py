"""The work that process pools and Dask workers run in the tests
(test_processes, test_distributed): module-level functions, so that a
spawned worker finds each by its name in this module."""
import os

_worker_stores = {}


def add_to_path(folder):
    """Pool initializer: the stand-in host on sys.path of a spawned worker."""
    import sys

    if folder not in sys.path:
        sys.path.insert(0, folder)


def small_chart(title):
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
            "chart": [small_chart, {"title": "t"}],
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


# Recipes of examples/render_many.py's runs that go wrong on purpose (its
# text recipe takes n1 and n2).

def hangs(n1, n2, marker=None):
    """A recipe that a run can only stop by ending its worker; it makes the
    file `marker` first, to say that a worker has reached it."""
    import time

    if marker is not None:
        open(marker, "a").close()
    time.sleep(3600)


def kills_its_worker(n1, n2):
    import signal

    os.kill(os.getpid(), signal.SIGKILL)


def kills_its_worker_once(n1, n2, marker):
    """Kills its worker the first time only: `marker` is the file that says
    it did."""
    try:
        open(marker, "x").close()
    except FileExistsError:
        return n1 + n2
    kills_its_worker(n1, n2)


def with_text_recipe(function, reports=None, **arguments):
    """A register() for render_many that gives the reports whose images
    folder ends with one of `reports` (all when None) `function` as their
    text recipe, with these arguments besides n1 and n2."""
    import example_recipes

    def register(config):
        config = example_recipes.register(config)
        if reports is None or config.images_dir.endswith(tuple(reports)):
            config.recipes["sum"] = [function, dict(config.recipes["sum"][1], **arguments)]
        return config

    return register
