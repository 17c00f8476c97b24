"""The example report's recipes, registered the way the store documents them."""
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd


def my_custom_function(n1, n2):
    return n1 + n2


def my_custom_table_recipe(n_top):
    # A small table of people with their ages
    people = pd.DataFrame({"Name": ["Alice", "Bob", "Carol"], "Age": [34, 27, 45]})
    # Only the first n_top rows go into the report
    return people.head(n_top)


def my_custom_chart_recipe(start, stop, interval):
    # One sine period per second, sampled every `interval` seconds
    t = np.arange(start, stop, interval)
    s = np.sin(2 * np.pi * t)
    # The store saves the figure and closes it
    fig, ax = plt.subplots()
    ax.plot(t, s)
    ax.set(xlabel="time (s)", ylabel="voltage (V)", title="A sine wave")
    ax.grid()
    return fig


def register(config):
    """Sets the example's recipes on the host configuration."""
    config.recipes = {
        "sum": [my_custom_function, {"n1": 2, "n2": 5}],
        "people": [my_custom_table_recipe, dict(n_top=2)],
        "sine": [my_custom_chart_recipe, dict(start=0.0, stop=2.0, interval=0.01)],
    }
    return config
