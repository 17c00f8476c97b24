"""The benchmark's cases, one row each: the statement every store variant
runs, the floor (c) and, where it applies, the bare C-API function (d)."""
import collections
import os

import jinja2
import matplotlib.pyplot as plt

import plain_store
import standin_host
import tarvek.utils.recipes as compiled
from capi_floor_build import load_capi_floor
from standin import Config
from tarvek.base.enums import OutputType
from timing import Case, Variant

# stmt runs on each store (a), (b) and, with natural, (n), with `store`, `name`
# ("foo" unless `names` says otherwise) and `names` as locals. floor/floor_env
# is (c); capi, if given, is (d), run on the compiled store with `names`.
# `stores` replaces the three stores; `extra` adds variants after the others.
Row = collections.namedtuple(
    "Row",
    "key title stmt names natural floor floor_env capi prepare floor_prepare target_time stores extra",
)
Row.__new__.__defaults__ = (None, None, None, None, 0.01, None, None)

FLOOR = "entry = recipes[name]; entry[0](**entry[1])"
FLOOR_TABLE = (
    "entry = recipes[name]; format_table(entry[0](**entry[1]), config, table_name='custom_recipe_table_' + name)"
)
FLOOR_CHART = "entry = recipes[name]; fig = entry[0](**entry[1]); fig.savefig(next(paths)); close(fig)"
TEMPLATE_A = "{{ recipes.text_recipe('foo') }}\n" * 1000
TEMPLATE_C = "{% set entry = recipes['foo'] %}{{ entry[0](**entry[1]) }}\n" * 1000


class Paths:
    """next(paths) gives the next path of the current batch's list."""

    def __init__(self, paths):
        self.paths = paths
        self.index = 0

    def __next__(self):
        path = self.paths[self.index % len(self.paths)]
        self.index += 1
        return path


class ChartFiles:
    """The chart files of one images folder: each batch starts afresh."""

    def __init__(self, images_dir):
        self.images_dir = images_dir
        self.floor_paths = []

    def clear(self, number):
        # The chart calls leave one file per call.
        for entry in os.scandir(self.images_dir):
            if entry.name.startswith(("chart_recipe_", "floor_")):
                os.unlink(entry.path)

    def floor(self, number):
        """Clears, then lists the paths the floor's batch of `number` saves to."""
        self.clear(number)
        self.floor_paths[:] = [os.path.join(self.images_dir, "floor_{}.png".format(i)) for i in range(number)]


def stores(recipes, config, logger):
    return {
        "a": compiled.RecipesStore(recipes, config, logger),
        "b": plain_store.RecipesStore(recipes, config, logger),
        "n": plain_store.NaturalRecipesStore(recipes, config, logger),
    }


def rows(images_dir, quick, recipes, config, logger, main):
    existing = os.path.join(images_dir, "existing.png")
    with open(existing, "wb") as file:
        file.write(b"x")
    missing = os.path.join(images_dir, "missing.png")
    charts = ChartFiles(images_dir)
    # A real figure, drawn once: every call saves it again, so what is timed
    # is the store around one real savefig. Its (c) is savefig and close alone.
    figure = standin_host.real_figure()
    recipes["real"] = [lambda: figure, {}]
    big = standin_host.make_recipes(100_000)
    floor_env = {"recipes": recipes, "name": "foo"}
    path_tests = {"isabs": os.path.isabs, "exists": os.path.exists}
    template_a = jinja2.Environment().from_string(TEMPLATE_A)
    template_c = jinja2.Environment().from_string(TEMPLATE_C)
    return [
        Row("text_recipe", "text_recipe", "store.text_recipe(name)", {}, True, FLOOR, floor_env),
        Row("_run_recipe_by_name", "_run_recipe_by_name", "store._run_recipe_by_name(name)", {}, True, FLOOR,
            floor_env),
        Row("table_recipe", "table_recipe", "store.table_recipe(name)", {"name": "table"}, True, FLOOR_TABLE,
            {"recipes": recipes, "name": "table", "config": config, "format_table": standin_host.format_table}),
        Row("is_docx", "is_docx", "store.is_docx()", {}, False,
            "config.current_template_types[-1] == OutputType.DOC", {"config": config, "OutputType": OutputType},
            capi="floor_c.is_docx(store)"),
        Row("plot_dict_existing", "_get_existing_plot_dict, existing file", "store._get_existing_plot_dict(path, '')",
            {"path": existing}, False, "isabs(path); exists(path)", dict(path_tests, path=existing),
            capi="floor_c.get_existing_plot_dict(store, path, '', 180)"),
        Row("plot_dict_missing", "_get_existing_plot_dict, missing file", "store._get_existing_plot_dict(path, '')",
            {"path": missing}, False, "isabs(path); exists(path)", dict(path_tests, path=missing),
            capi="floor_c.get_existing_plot_dict(store, path, '', 180)"),
        Row("chart_tiny", "chart_recipe, tiny figure", "store.chart_recipe(name)", {"name": "tiny"}, True,
            FLOOR_CHART, {"recipes": recipes, "name": "tiny", "close": plt.close, "paths": Paths(charts.floor_paths)},
            capi="floor_c.chart_recipe(store, name)", prepare=charts.clear, floor_prepare=charts.floor),
        Row("chart_real", "chart_recipe, real figure", "store.chart_recipe(name)", {"name": "real"}, True,
            "fig.savefig(next(paths)); close(fig)",
            {"fig": figure, "close": plt.close, "paths": Paths(charts.floor_paths)},
            prepare=charts.clear, floor_prepare=charts.floor, target_time=0.03 if quick else 0.1),
        Row("jinja2", "Jinja2, 1,000 text_recipe", "template.render(recipes=store)", {"template": template_a}, True,
            "template.render(recipes=recipes)", {"template": template_c, "recipes": recipes}, target_time=0.03),
        # Flat cost: the same call with 100,000 registered recipes, and with
        # the 10 of the other rows once more in the same rounds.
        Row("flat", "text_recipe, 100,000 recipes", "store.text_recipe(name)", {}, True, FLOOR,
            {"recipes": big, "name": "foo"}, stores=stores(big, config, logger),
            extra={"a10": ("store.text_recipe(name)", {"store": main["a"], "name": "foo"})}),
    ]


def case_of(row, main, floor_c):
    variants = {}
    for label, store in (row.stores or main).items():
        if label != "n" or row.natural:
            variants[label] = Variant(row.stmt, dict({"store": store, "name": "foo"}, **row.names),
                                      prepare=row.prepare)
    variants["c"] = Variant(row.floor, row.floor_env, prepare=row.floor_prepare)
    if row.capi and floor_c:
        # (d) runs on the compiled store, whose own methods it calls.
        variants["d"] = Variant(row.capi, dict(row.names, store=main["a"], floor_c=floor_c), prepare=row.prepare)
    for label, (stmt, env) in (row.extra or {}).items():
        variants[label] = Variant(stmt, env)
    return Case(row.title, variants, target_time=row.target_time)


def build_cases(images_dir, quick):
    """{row key: Case}, in the table's order."""
    standin_host.bind_host_functions(compiled, plain_store)
    recipes = standin_host.make_recipes(10)
    config = Config(recipes=recipes, current_template_types=[OutputType.MD, OutputType.DOC], images_dir=images_dir)
    logger = standin_host.Logger()
    main = stores(recipes, config, logger)
    floor_c = load_capi_floor()
    if floor_c:
        floor_c.bind(vars(compiled))
    return {row.key: case_of(row, main, floor_c) for row in rows(images_dir, quick, recipes, config, logger, main)}
