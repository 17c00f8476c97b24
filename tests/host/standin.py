"""The host's configuration object and logger, as the store sees them."""
import logging


class Config:
    """A host configuration object: the store reads only these attributes."""

    def __init__(self, recipes=None, current_template_types=None, images_dir="."):
        self.recipes = {} if recipes is None else recipes
        self.current_template_types = [] if current_template_types is None else current_template_types
        self.images_dir = images_dir


def make_logger(name="tarvek"):
    return logging.getLogger(name)
