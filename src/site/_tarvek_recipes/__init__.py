"""Finds the module ``tarvek.utils.recipes`` for whatever package
``tarvek.utils`` turns out to be.

The wheel puts the compiled module in this folder, not in a ``tarvek/``
folder of its own: any folder named ``tarvek`` on sys.path is a namespace
portion, and the import system takes a namespace it found on sys.path before
it asks the finders that come after the path-based one. A host installed by
setuptools in editable mode is reached only through such a finder, so a
``tarvek/`` of ours would hide the host's whole package.

The finder on sys.meta_path is the one-line proxy in ``tarvek_recipes.pth``,
the last finder there: the ordinary search of ``tarvek.utils.__path__`` comes
first, so a build that a host or a test puts into ``tarvek/utils/`` on
sys.path is the one loaded. Only when that search has failed for
``tarvek.utils.recipes`` does the proxy import this module and call
``find_spec``; interpreter start-up imports nothing for it.
"""
from importlib.machinery import PathFinder

NAME = "tarvek.utils.recipes"
_FOLDER = __path__[0]


def find_spec(fullname, path=None, target=None):
    """The ordinary spec of the extension module file in this folder (an
    ExtensionFileLoader, spec name ``tarvek.utils.recipes``), or None for any
    other name."""
    if fullname != NAME:
        return None
    return PathFinder.find_spec(fullname, [_FOLDER])
