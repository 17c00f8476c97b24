"""The recipe store written the way a Python developer would write it.

It does what the compiled `tarvek.utils.recipes.RecipesStore` does, in the same
order: the same attribute reads, the same calls with the same arguments, the
same results and the same exceptions from the code it calls. The benchmark
measures the compiled store against it. Where plain Python cannot help being
different it stays plain Python:

- a wrong call gets Python's own binding messages ("missing 1 required
  positional argument ..."), and `width`'s default is the function's
  `__defaults__`;
- `current_template_types[-1]` hands -1 itself to a user class's `__getitem__`
  (the compiled store asks such a class for `len() - 1`; lists and tuples, the
  documented form, behave the same in both).

`NaturalRecipesStore` is the same class with the call written as most Python
developers would write it, `recipe(**kwargs)`: the interpreter then builds the
recipe's dict itself, straight from a mapping. It differs from the compiled
store only where `dict()` and `**` differ: keyword arguments given as a list
of pairs (TypeError here), and the text of the TypeError for other objects
that are not mappings.
"""
import os
import uuid

import matplotlib.pyplot as plt
from tarvek.base.enums import OutputType
from tarvek.utils.utils import format_table, image_path_to_template_var


class RecipesStore:
    def __init__(self, recipes, config, logger):
        self.recipes = recipes
        self.logger = logger
        self.config = config

    def is_docx(self):
        return self.config.current_template_types[-1] == OutputType.DOC

    def _run_recipe_by_name(self, name):
        """Get recipe from recipes dict using name and execute with given kwargs."""
        recipe = self.recipes[name][0]
        kwargs = self.recipes[name][1]
        if recipe is None:
            # logger and its error method are found before the name is formatted.
            error = self.logger.error
            message = f"Couldn't find Tarvek recipe '{name}'"
            error(message)
            raise LookupError(message)
        if kwargs is None:
            raise TypeError("argument after ** must be a mapping, not NoneType")
        # A new dict every call: the recipe never sees the registered one, and
        # a list of pairs or any other mapping is accepted, as dict() accepts it.
        return recipe(**dict(kwargs))

    def text_recipe(self, name):
        """Run custom text recipe."""
        return self._run_recipe_by_name(name)

    def table_recipe(self, name):
        """Run custom table recipe."""
        df = self._run_recipe_by_name(name)
        return format_table(df, self.config, table_name="custom_recipe_table_{}".format(name))

    def chart_recipe(self, name):
        """Run custom chart recipe."""
        fig = self._run_recipe_by_name(name)
        chart_path = os.path.join(self.config.images_dir, f"chart_recipe_{uuid.uuid4()}.png")
        fig.savefig(chart_path)
        plt.close(fig)
        return self._get_existing_plot_dict(chart_path, desc="")[0]["rendered_image"]

    def _get_existing_plot_dict(self, path, desc, width=180):
        """Lookup plot based on absolute path, return tuple: (dict, bool)."""
        if not os.path.isabs(path):
            path = os.path.abspath(path)
        info_dict = {"desc": desc, "absolute_path": path, "rendered_image": "<<Image Not Available>>"}
        if os.path.exists(path):
            info_dict["rendered_image"] = image_path_to_template_var(path, self.config, width)
            return info_dict, True
        return info_dict, False


class NaturalRecipesStore(RecipesStore):
    # Written out in full rather than sharing the checks with the method it
    # overrides: a helper call would add its own cost to both timed stores.
    def _run_recipe_by_name(self, name):
        """Get recipe from recipes dict using name and execute with given kwargs."""
        recipe = self.recipes[name][0]
        kwargs = self.recipes[name][1]
        if recipe is None:
            error = self.logger.error
            message = f"Couldn't find Tarvek recipe '{name}'"
            error(message)
            raise LookupError(message)
        if kwargs is None:
            raise TypeError("argument after ** must be a mapping, not NoneType")
        return recipe(**kwargs)
