"""Finds the module ``tarvek.utils.recipes`` for whatever package
``tarvek.utils`` turns out to be.

The wheel puts the compiled module in this folder, not in a ``tarvek/``
folder of its own: any folder named ``tarvek`` on sys.path is a namespace
portion, and the import system takes a namespace it found on sys.path before
it asks the finders that come after the path-based one. A host installed by
setuptools in editable mode is reached only through such a finder, so a
``tarvek/`` of ours would hide the host's whole package.

``tarvek_recipes.pth`` calls ``install()`` at interpreter start-up; the
finder is then the last one on sys.meta_path. The ordinary search of
``tarvek.utils.__path__`` still comes first, so a build that a host or a
test puts into ``tarvek/utils/`` on sys.path is the one loaded. Nothing else
is imported at start-up: importlib.machinery only when the module is asked
for, and by then the import system has loaded it anyway.
"""
import sys

_NAME = "tarvek.utils.recipes"
_FOLDER = __path__[0]


class RecipesFinder:
    """A meta path finder for the one name ``tarvek.utils.recipes``: the
    spec is the ordinary one of the extension module file in this folder
    (an ExtensionFileLoader, spec name ``tarvek.utils.recipes``)."""

    @staticmethod
    def find_spec(fullname, path=None, target=None):
        if fullname != _NAME:
            return None
        from importlib.machinery import PathFinder

        return PathFinder.find_spec(fullname, [_FOLDER])


def install():
    if RecipesFinder not in sys.meta_path:
        sys.meta_path.append(RecipesFinder)
