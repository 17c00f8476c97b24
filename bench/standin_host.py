"""The host side of the benchmark: trivial host functions, a logger, the
recipes and their figures, so that what is timed is the store itself; and two
recipes that do a report's usual small work, for bench/threads.py."""
import math

import numpy as np
import matplotlib.pyplot as plt
from matplotlib.figure import Figure


def format_table(table, config, table_name=None):
    """A trivial format_table: the table itself."""
    return table


def image_path_to_template_var(path, config, width):
    """A trivial template image value: the path itself."""
    return path


def bind_host_functions(*modules):
    """Puts the trivial host functions in place of the host's in each store module."""
    for module in modules:
        module.format_table = format_table
        module.image_path_to_template_var = image_path_to_template_var


class Logger:
    def error(self, message):
        pass


def add(n1, n2):
    """The text recipe: two keyword arguments."""
    return n1 + n2


TABLE = object()


def table():
    return TABLE


def series(count):
    """Readings a recipe computes for itself, so that no two calls share them."""
    return [50.0 + 10.0 * math.sin(i / 3.0) for i in range(count)]


def summary(count, unit):
    """A text recipe: a few statistics of a series, as one sentence."""
    values = series(count)
    mean = sum(values) / len(values)
    spread = math.sqrt(sum((v - mean) ** 2 for v in values) / len(values))
    return "{} readings, mean {:.1f} {}, spread {:.1f} {}, peak {:.1f} {}".format(
        len(values), mean, unit, spread, unit, max(values), unit)


def rows(count, width):
    """A table recipe: the series in groups of `width`, one row per group
    (number, low, high, mean), as a list of rows, which a host's format_table
    takes as it takes a DataFrame."""
    values = series(count)
    table = [["group", "low", "high", "mean"]]
    for start in range(0, count, width):
        group = values[start:start + width]
        table.append([start // width + 1, round(min(group), 2), round(max(group), 2),
                      round(sum(group) / len(group), 2)])
    return table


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


def make_recipes(count):
    """The recipes mapping: the benchmark's recipes, and filler up to `count`.
    "real" gets its figure once the figure is drawn."""
    recipes = {
        "foo": [add, {"n1": 2, "n2": 5}],
        "table": [table, {}],
        "tiny": [tiny_chart, {}],
        "real": [None, {}],
    }
    for i in range(count - len(recipes)):
        recipes["filler_{}".format(i)] = [add, {"n1": i, "n2": 1}]
    return recipes
