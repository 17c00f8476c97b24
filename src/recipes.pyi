# Types of the compiled module tarvek.utils.recipes, for type checkers and IDEs.
#
# Installed as tarvek-stubs/utils/recipes.pyi, a partial stub-only package.
# The parameters are the documented ones: a recipes mapping from recipe
# names to [callable, keyword arguments] entries, the host's configuration
# object and its logger. What recipes and the host helpers return is the
# host's business, so the renderers give Any.
import os
from typing import Any, Dict, Mapping, Protocol, Sequence, Tuple, Union

# Element 0 of an entry is the recipe callable (or None: the store logs the
# name and raises LookupError); element 1 its keyword arguments, a dict or
# anything dict() accepts.
_RecipeEntry = Sequence[Any]
_Recipes = Mapping[str, _RecipeEntry]

class _Logger(Protocol):
    # The store calls error() with the message alone; logging.Logger fits.
    def error(self, msg: str, /) -> object: ...

class RecipesStore:
    recipes: _Recipes
    # The host's configuration object: current_template_types and images_dir
    # are read from it, and it is handed whole to the host's format_table and
    # image_path_to_template_var.
    config: Any
    logger: _Logger
    def __init__(self, recipes: _Recipes, config: Any, logger: _Logger) -> None: ...
    def is_docx(self) -> bool: ...
    def _run_recipe_by_name(self, name: str) -> Any: ...
    def text_recipe(self, name: str) -> Any: ...
    def table_recipe(self, name: str) -> Any: ...
    def chart_recipe(self, name: str) -> Any: ...
    def _get_existing_plot_dict(
        self, path: Union[str, os.PathLike[str]], desc: object, width: object = 180
    ) -> Tuple[Dict[str, Any], bool]: ...
