"""Finds the module ``tarvek.utils.recipes`` for whatever package
``tarvek.utils`` turns out to be.

The compiled module lives in this folder because a ``tarvek/`` folder of its
own would be a namespace portion that hides a host installed in editable
mode. The proxy finder of ``tarvek_recipes.pth`` comes last on sys.meta_path
and imports this module only once the ordinary search has failed
(docs/host-guide.rst, "Installing beside a host").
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
