"""Speed of the compiled recipe store against plain Python and the floor.

For every case it times three variants in the same process:

  (a) the compiled store, tarvek.utils.recipes.RecipesStore;
  (b) the same class in plain Python (bench/plain_store.py), exact to the
      compiled store down to its `recipe(**dict(kwargs))`;
  (n) the same plain class with the call as one would naturally write it,
      `recipe(**kwargs)` (for the cases that run a recipe);
  (c) the floor: the least any store has to do for that call, for
      text_recipe and _run_recipe_by_name `entry = recipes[name];
      entry[0](**entry[1])`;
  (d) for is_docx, _get_existing_plot_dict and chart_recipe: the same
      lookups and calls as the store's, made by a bare C function
      (bench/capi_floor.cpp, built here for the running interpreter): what
      any compiled store that looks everything up afresh has to pay.

Each call is made as Python code makes it (`store.text_recipe(name)` in a
loop), in batches. The variants take turns batch by batch, the order rotating
every round, and every figure is the median per call over all rounds. Then
it prints one table and a line per target: met or not met.

    python bench/run.py [--rounds N] [--quick]
"""
import argparse
import gc
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The stand-in host package (tarvek.base.enums, tarvek.utils.utils).
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
sys.path.insert(0, HERE)
os.environ.setdefault("MPLBACKEND", "Agg")
# One BLAS thread (numpy comes with matplotlib): idle workers only add noise.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import jinja2  # noqa: E402
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import plain_store  # noqa: E402
import tarvek.utils.recipes as compiled  # noqa: E402
from standin import Config  # noqa: E402
from tarvek.base.enums import OutputType  # noqa: E402


# --------------------------------------------------------------------------- host and recipes


def format_table(table, config, table_name=None):
    """A trivial format_table: the table itself."""
    return table


def image_path_to_template_var(path, config, width):
    """A trivial template image value: the path itself."""
    return path


class Logger:
    def error(self, message):
        pass


def add(n1, n2):
    """The text recipe: two keyword arguments."""
    return n1 + n2


TABLE = object()


def table():
    return TABLE


class TinyFigure(Figure):
    """A figure whose savefig writes a file of one byte."""

    def savefig(self, fname, *args, **kwargs):
        with open(fname, "wb") as file:
            file.write(b"x")


TINY = TinyFigure()


def tiny_chart():
    return TINY


def real_figure():
    """The chart of the doc text's example: a sine curve with labels, title and grid."""
    t = np.arange(0.0, 2.0, 0.01)
    s = 1 + np.sin(2 * np.pi * t)
    fig, ax = plt.subplots()
    ax.plot(t, s)
    ax.set(xlabel="time (s)", ylabel="voltage (mV)", title="About as simple as it gets, folks")
    ax.grid()
    return fig


def load_capi_floor():
    """Builds bench/capi_floor.cpp for this interpreter when its build is
    missing or older than the source, and imports it; None if it cannot."""
    source = os.path.join(HERE, "capi_floor.cpp")
    out_dir = os.path.join(ROOT, "build", "bench", sysconfig.get_config_var("SOABI") or platform.python_version())
    target = os.path.join(out_dir, "capi_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(out_dir, exist_ok=True)
        command = [
            os.environ.get("CXX", "g++"), "-O3", "-std=c++17", "-shared", "-fPIC", "-fno-exceptions",
            "-I", sysconfig.get_paths()["include"], "-I", os.path.join(ROOT, "src"), source, "-o", target,
        ]
        try:
            subprocess.run(command, check=True)
        except (OSError, subprocess.CalledProcessError) as error:
            print("(d) left out: cannot build {}: {}".format(source, error), file=sys.stderr)
            return None
    sys.path.insert(0, out_dir)
    import capi_floor

    return capi_floor


# --------------------------------------------------------------------------- timing


class Variant:
    """One timed statement. `env` names become locals of the timed function;
    `prepare()`, if given, runs before each batch, outside the timing."""

    def __init__(self, stmt, env, prepare=None):
        self.stmt = stmt
        self.env = env
        self.prepare = prepare
        setup = "\n".join("{0} = _env[{0!r}]".format(key) for key in env)
        self.timer = timeit.Timer(stmt, setup=setup, globals={"_env": env})
        self.samples = []

    def run(self, number):
        if self.prepare:
            self.prepare(number)
        gc.collect()
        self.samples.append(self.timer.timeit(number) / number)

    def median(self):
        return statistics.median(self.samples)


class Case:
    def __init__(self, title, variants, target_time=0.01):
        self.title = title
        self.variants = variants  # {"a": Variant, "b": ..., "c": ...}
        self.target_time = target_time
        self.number = 1

    def calibrate(self):
        # Enough calls per batch that the slowest variant takes target_time.
        # The time per call comes from a batch of at least a tenth of that:
        # a single call's time is mostly one-off costs (first-use work, a
        # cold cache), which would make the batches far too short.
        slowest = 0.0
        for variant in self.variants.values():
            number = 1
            while True:
                if variant.prepare:
                    variant.prepare(number)
                elapsed = variant.timer.timeit(number)
                if elapsed >= self.target_time / 10:
                    break
                number *= 2
            slowest = max(slowest, elapsed / number)
        self.number = max(1, int(self.target_time / max(slowest, 1e-9)))
        for variant in self.variants.values():
            variant.run(self.number)  # warm-up, discarded
            variant.samples.clear()

    def round(self, rotation):
        keys = list(self.variants)
        shift = rotation % len(keys)
        for key in keys[shift:] + keys[:shift]:
            self.variants[key].run(self.number)

    def median(self, key):
        return self.variants[key].median()


# --------------------------------------------------------------------------- the cases


def make_recipes(count):
    """The recipes mapping: the benchmark's recipes, and filler up to `count`."""
    recipes = {
        "foo": [add, {"n1": 2, "n2": 5}],
        "table": [table, {}],
        "tiny": [tiny_chart, {}],
        "real": [None, {}],
    }
    for i in range(count - len(recipes)):
        recipes["filler_{}".format(i)] = [add, {"n1": i, "n2": 1}]
    return recipes


def build_cases(images_dir, quick):
    for module in (compiled, plain_store):
        module.format_table = format_table
        module.image_path_to_template_var = image_path_to_template_var

    recipes = make_recipes(10)
    config = Config(recipes=recipes, current_template_types=[OutputType.MD, OutputType.DOC], images_dir=images_dir)
    logger = Logger()
    a = compiled.RecipesStore(recipes, config, logger)
    b = plain_store.RecipesStore(recipes, config, logger)
    n = plain_store.NaturalRecipesStore(recipes, config, logger)
    floor_c = load_capi_floor()
    if floor_c:
        floor_c.bind(vars(compiled))

    def with_d(variants, stmt, prepare=None, **names):
        # (d) runs on the compiled store, whose own methods it calls.
        if floor_c:
            variants["d"] = Variant(stmt, dict(names, store=a, floor_c=floor_c), prepare=prepare)
        return variants

    existing = os.path.join(images_dir, "existing.png")
    with open(existing, "wb") as file:
        file.write(b"x")
    missing = os.path.join(images_dir, "missing.png")

    def clear_charts(number):
        # The chart calls leave one file per call: start every batch afresh.
        for entry in os.scandir(images_dir):
            if entry.name.startswith(("chart_recipe_", "floor_")):
                os.unlink(entry.path)

    floor_paths = []

    def floor_chart_paths(number):
        clear_charts(number)
        floor_paths[:] = [os.path.join(images_dir, "floor_{}.png".format(i)) for i in range(number)]

    def env(store, **more):
        base = {"store": store, "name": "foo"}
        base.update(more)
        return base

    floor_env = {"recipes": recipes, "name": "foo"}
    floor = "entry = recipes[name]; entry[0](**entry[1])"
    cases = {}

    cases["text_recipe"] = Case(
        "text_recipe",
        {
            "a": Variant("store.text_recipe(name)", env(a)),
            "b": Variant("store.text_recipe(name)", env(b)),
            "n": Variant("store.text_recipe(name)", env(n)),
            "c": Variant(floor, floor_env),
        },
    )
    cases["_run_recipe_by_name"] = Case(
        "_run_recipe_by_name",
        {
            "a": Variant("store._run_recipe_by_name(name)", env(a)),
            "b": Variant("store._run_recipe_by_name(name)", env(b)),
            "n": Variant("store._run_recipe_by_name(name)", env(n)),
            "c": Variant(floor, floor_env),
        },
    )
    cases["table_recipe"] = Case(
        "table_recipe",
        {
            "a": Variant("store.table_recipe(name)", env(a, name="table")),
            "b": Variant("store.table_recipe(name)", env(b, name="table")),
            "n": Variant("store.table_recipe(name)", env(n, name="table")),
            "c": Variant(
                "entry = recipes[name]; format_table(entry[0](**entry[1]), config, table_name='custom_recipe_table_' + name)",
                {"recipes": recipes, "name": "table", "config": config, "format_table": format_table},
            ),
        },
    )
    cases["is_docx"] = Case(
        "is_docx",
        with_d(
            {
                "a": Variant("store.is_docx()", env(a)),
                "b": Variant("store.is_docx()", env(b)),
                "c": Variant("config.current_template_types[-1] == OutputType.DOC", {"config": config, "OutputType": OutputType}),
            },
            "floor_c.is_docx(store)",
        ),
    )
    for label, path in (("existing", existing), ("missing", missing)):
        cases["plot_dict_" + label] = Case(
            "_get_existing_plot_dict, {} file".format(label),
            with_d(
                {
                    "a": Variant("store._get_existing_plot_dict(path, '')", env(a, path=path)),
                    "b": Variant("store._get_existing_plot_dict(path, '')", env(b, path=path)),
                    "c": Variant("isabs(path); exists(path)", {"path": path, "isabs": os.path.isabs, "exists": os.path.exists}),
                },
                "floor_c.get_existing_plot_dict(store, path, '', 180)",
                path=path,
            ),
        )
    cases["chart_tiny"] = Case(
        "chart_recipe, tiny figure",
        with_d(
            {
                "a": Variant("store.chart_recipe(name)", env(a, name="tiny"), prepare=clear_charts),
                "b": Variant("store.chart_recipe(name)", env(b, name="tiny"), prepare=clear_charts),
                "n": Variant("store.chart_recipe(name)", env(n, name="tiny"), prepare=clear_charts),
                "c": Variant(
                    "entry = recipes[name]; fig = entry[0](**entry[1]); fig.savefig(next(paths)); close(fig)",
                    {"recipes": recipes, "name": "tiny", "close": plt.close, "paths": _Paths(floor_paths)},
                    prepare=floor_chart_paths,
                ),
            },
            "floor_c.chart_recipe(store, name)",
            prepare=clear_charts,
            name="tiny",
        ),
    )
    # A real figure, drawn once: every call saves it again, so what is timed
    # is the store around one real savefig. (c') is savefig and close alone.
    figure = real_figure()
    recipes["real"] = [lambda: figure, {}]
    cases["chart_real"] = Case(
        "chart_recipe, real figure",
        {
            "a": Variant("store.chart_recipe(name)", env(a, name="real"), prepare=clear_charts),
            "b": Variant("store.chart_recipe(name)", env(b, name="real"), prepare=clear_charts),
            "n": Variant("store.chart_recipe(name)", env(n, name="real"), prepare=clear_charts),
            "c": Variant(
                "fig.savefig(next(paths)); close(fig)",
                {"fig": figure, "close": plt.close, "paths": _Paths(floor_paths)},
                prepare=floor_chart_paths,
            ),
        },
        target_time=0.1 if not quick else 0.03,
    )

    template_a = jinja2.Environment().from_string("{{ recipes.text_recipe('foo') }}\n" * 1000)
    template_c = jinja2.Environment().from_string(
        "{% set entry = recipes['foo'] %}{{ entry[0](**entry[1]) }}\n" * 1000
    )
    cases["jinja2"] = Case(
        "Jinja2, 1,000 text_recipe",
        {
            "a": Variant("template.render(recipes=store)", {"template": template_a, "store": a}),
            "b": Variant("template.render(recipes=store)", {"template": template_a, "store": b}),
            "n": Variant("template.render(recipes=store)", {"template": template_a, "store": n}),
            "c": Variant("template.render(recipes=recipes)", {"template": template_c, "recipes": recipes}),
        },
        target_time=0.03,
    )

    # Flat cost: the same call with 10 and with 100,000 registered recipes.
    big = make_recipes(100_000)
    a_big = compiled.RecipesStore(big, config, logger)
    b_big = plain_store.RecipesStore(big, config, logger)
    n_big = plain_store.NaturalRecipesStore(big, config, logger)
    cases["flat"] = Case(
        "text_recipe, 100,000 recipes",
        {
            "a": Variant("store.text_recipe(name)", env(a_big)),
            "b": Variant("store.text_recipe(name)", env(b_big)),
            "n": Variant("store.text_recipe(name)", env(n_big)),
            "c": Variant(floor, {"recipes": big, "name": "foo"}),
            # The 10-recipe store once more, in the same rounds.
            "a10": Variant("store.text_recipe(name)", env(a)),
        },
    )
    return cases


class _Paths:
    """next(paths) gives the next path of the current batch's list."""

    def __init__(self, paths):
        self.paths = paths
        self.index = 0

    def __next__(self):
        path = self.paths[self.index % len(self.paths)]
        self.index += 1
        return path


# --------------------------------------------------------------------------- report


def fmt_time(seconds):
    if seconds >= 1e-3:
        return "{:.3f} ms".format(seconds * 1e3)
    if seconds >= 1e-6:
        return "{:.3f} us".format(seconds * 1e6)
    return "{:.1f} ns".format(seconds * 1e9)


def report(cases, rounds):
    """The table, a line per target, and whether all were met."""
    version = platform.python_version()
    lines = []
    lines.append("CPython {} ({}), {} rounds, median per call".format(version, platform.machine(), rounds))
    header = "{:<36} {:>11} {:>11} {:>11} {:>11} {:>7} {:>7} {:>11} {:>11}".format(
        "case", "(a) store", "(b) plain", "(n) natural", "(c) floor", "a/b", "a/n", "(a-c)/(b-c)", "(a-c)/(n-c)"
    )
    lines.append(header)
    lines.append("-" * len(header))
    m = {key: {v: case.median(v) for v in case.variants} for key, case in cases.items()}
    def overhead_ratio(a, plain, c):
        return "{:.2f}".format((a - c) / (plain - c)) if plain != c else "-"

    for key, case in cases.items():
        a, b, c = m[key]["a"], m[key]["b"], m[key]["c"]
        n = m[key].get("n")
        lines.append(
            "{:<36} {:>11} {:>11} {:>11} {:>11} {:>7.2f} {:>7} {:>11} {:>11}".format(
                case.title, fmt_time(a), fmt_time(b), fmt_time(n) if n else "", fmt_time(c), a / b,
                "{:.2f}".format(a / n) if n else "", overhead_ratio(a, b, c), overhead_ratio(a, n, c) if n else "",
            )
        )
    lines.append("")
    with_d = [key for key in cases if "d" in m[key]]
    if with_d:
        lines.append("(d) the same lookups and calls as (a) in a bare C function: no binding, no recursion guard")
        header_d = "{:<36} {:>11} {:>11} {:>7} {:>7}".format("case", "(d) C API", "(b) plain", "d/b", "a/d")
        lines.append(header_d)
        lines.append("-" * len(header_d))
        for key in with_d:
            a, b, d = m[key]["a"], m[key]["b"], m[key]["d"]
            lines.append(
                "{:<36} {:>11} {:>11} {:>7.2f} {:>7.2f}".format(cases[key].title, fmt_time(d), fmt_time(b), d / b, a / d)
            )
        lines.append("")

    targets = []

    def target(text, met, detail):
        targets.append(met)
        lines.append("[{}] {}: {}".format("met" if met else "NOT MET", text, detail))

    a, n, c = m["text_recipe"]["a"], m["text_recipe"]["n"], m["text_recipe"]["c"]
    lines.append(
        "[info] text_recipe overhead against the natural plain store, recipe(**kwargs): "
        "{} vs {}, {} of its".format(fmt_time(a - c), fmt_time(n - c), overhead_ratio(a, n, c))
    )
    old = sys.version_info[:2] == (3, 8)
    for key in ("text_recipe", "_run_recipe_by_name"):
        a, b, c = m[key]["a"], m[key]["b"], m[key]["c"]
        share = (a - c) / (b - c)
        target(
            "{} overhead (a-c) <= (b-c)/3".format(key),
            share <= 1 / 3,
            "{} vs {}, {:.2f} of plain Python's".format(fmt_time(a - c), fmt_time(b - c), share),
        )
    for key in ("is_docx", "table_recipe", "plot_dict_existing", "plot_dict_missing", "chart_tiny"):
        a, b = m[key]["a"], m[key]["b"]
        limit = 0.7 if old and key in ("is_docx", "table_recipe") else 1.0
        detail = "a/b = {:.2f}".format(a / b)
        if "d" in m[key]:
            detail += " (the C-API calls alone: d/b = {:.2f})".format(m[key]["d"] / b)
        target("{} (a) <= {} x (b)".format(cases[key].title, limit), a <= limit * b, detail)
    # What the store adds to a chart is the same whatever savefig does: the
    # tiny figure measures it exactly, (a) - (c) with savefig and close in
    # both. Against one real savefig+close, (c'), that is the share the store
    # adds. The direct (a) - (c') of the real figure is shown too, but at
    # tens of milliseconds per save its noise is larger than the share itself.
    real = cases["chart_real"].variants
    c_real = m["chart_real"]["c"]
    own = m["chart_tiny"]["a"] - m["chart_tiny"]["c"]
    paired = statistics.median(x - y for x, y in zip(real["a"].samples, real["c"].samples))
    target(
        "real figure: store adds < 1% to savefig+close",
        own / c_real < 0.01,
        "{} / {} = {:+.2%} (direct (a-c')/c': {:+.2%} paired per round, {:+.2%} of medians)".format(
            fmt_time(own), fmt_time(c_real), own / c_real, paired / c_real, (m["chart_real"]["a"] - c_real) / c_real
        ),
    )
    small, large = m["flat"]["a10"], m["flat"]["a"]
    # The flat-cost row's ratios compare against its own (b) and (c).
    target(
        "flat: text_recipe with 100,000 recipes within 10% of 10",
        abs(large / small - 1) <= 0.10,
        "{} vs {} ({:+.1%})".format(fmt_time(large), fmt_time(small), large / small - 1),
    )
    jinja = m["jinja2"]
    lines.append(
        "Jinja2: {} per placement (a), {} (b), {} (c)".format(
            fmt_time(jinja["a"] / 1000), fmt_time(jinja["b"] / 1000), fmt_time(jinja["c"] / 1000)
        )
    )
    return "\n".join(lines), all(targets)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter batches (a smoke run)")
    args = parser.parse_args()
    rounds = 5 if args.quick else args.rounds

    # The chart files go to memory where the machine has a tmpfs: every
    # variant writes the same files, and a virtual disk's delays would only
    # blur the difference between them.
    shm = "/dev/shm"
    memory = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    images_dir = tempfile.mkdtemp(prefix="recipes-bench-", dir=memory)
    try:
        cases = build_cases(images_dir, args.quick)
        if args.quick:
            for case in cases.values():
                case.target_time /= 5
        for case in cases.values():
            case.calibrate()
        for r in range(rounds):
            for case in cases.values():
                case.round(r)
        text, all_met = report(cases, rounds)
        print(text)
    finally:
        shutil.rmtree(images_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
