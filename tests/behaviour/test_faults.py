"""Faults in what the store calls: the caller gets the very exception that was
raised (or, for a chart that was not written, the placeholder text), and no
chart file in the images directory is ever removed."""
import os
import types

import matplotlib.pyplot as plt
import pytest

from support.report_checks import png_problem
from support.shared import PLACEHOLDER, Boom, raising
from standin import Config
from tarvek.base.enums import OutputType

pytestmark = pytest.mark.everywhere


def small_figure():
    return plt.figure(figsize=(1, 1), dpi=20)


@pytest.fixture
def images(tmp_path):
    """The images directory, already holding charts of earlier reports."""
    folder = tmp_path / "images"
    folder.mkdir()
    for name in ("chart_recipe_old.png", "other.txt"):
        (folder / name).write_bytes(b"kept")
    return folder


@pytest.fixture
def setup(RecipesStore, images, logger):
    """setup(recipe, images_dir=...) -> a store whose recipe "foo" is `recipe`."""

    def make(recipe, images_dir=None):
        folder = images if images_dir is None else images_dir
        config = Config(current_template_types=[OutputType.MD], images_dir=str(folder))
        return RecipesStore({"foo": [recipe, {}]}, config, logger)

    yield make
    plt.close("all")


def listing(folder):
    return {name: (folder / name).read_bytes() for name in os.listdir(str(folder))}


def new_charts(before, folder):
    """The chart files added since `before`; every file of `before` must
    still be there with the same content."""
    after = listing(folder)
    assert {name: after.get(name) for name in before} == before
    return sorted(set(after) - set(before))


# --------------------------------------------------------------------------- the very exception


@pytest.mark.parametrize("renderer", ["text_recipe", "table_recipe", "chart_recipe"])
def test_a_failing_recipe_reaches_the_caller_unchanged(setup, images, renderer):
    error = Boom("recipe")
    store = setup(raising(error))
    before = listing(images)
    with pytest.raises(Boom) as raised:
        getattr(store, renderer)("foo")
    assert raised.value is error
    assert new_charts(before, images) == []


@pytest.mark.parametrize("renderer", ["text_recipe", "table_recipe", "chart_recipe"])
def test_a_failing_logger_reaches_the_caller_unchanged(RecipesStore, config, images, renderer):
    error = Boom("logger")
    store = RecipesStore({"foo": [None, {}]}, config, types.SimpleNamespace(error=raising(error)))
    before = listing(images)
    with pytest.raises(Boom) as raised:
        getattr(store, renderer)("foo")
    assert raised.value is error
    assert new_charts(before, images) == []


def test_a_failing_format_table_reaches_the_caller_unchanged(setup, recipes, monkeypatch):
    error = Boom("format_table")
    monkeypatch.setattr(recipes, "format_table", raising(error))
    with pytest.raises(Boom) as raised:
        setup(lambda: "table").table_recipe("foo")
    assert raised.value is error


# --------------------------------------------------------------------------- charts


def saving_then(failure):
    """A recipe whose figure really saves itself and then raises `failure`."""

    def recipe():
        fig = small_figure()
        save = fig.savefig

        def savefig(path):
            save(path)
            raise failure

        fig.savefig = savefig
        return fig

    return recipe


def half_written(failure):
    """A figure that writes part of a file and then fails, as a full disk does."""

    def recipe():
        fig = small_figure()

        def savefig(path):
            with open(path, "wb") as out:
                out.write(b"\x89PNG\r\n")
            raise failure

        fig.savefig = savefig
        return fig

    return recipe


@pytest.mark.parametrize(
    "where, written",
    [("savefig-after-writing", "complete"), ("savefig-midway", "partial"), ("plt.close", "complete"),
     ("image_path_to_template_var", "complete")],
)
def test_a_failure_after_the_recipe_reaches_the_caller_and_the_file_stays(
    setup, images, recipes, monkeypatch, where, written
):
    error = Boom(where)
    recipe = small_figure
    if where == "savefig-after-writing":
        recipe = saving_then(error)
    elif where == "savefig-midway":
        recipe = half_written(error)
    elif where == "plt.close":
        monkeypatch.setattr(recipes, "plt", types.SimpleNamespace(close=raising(error)))
    else:
        monkeypatch.setattr(recipes, "image_path_to_template_var", raising(error))
    store = setup(recipe)
    before = listing(images)
    with pytest.raises(Boom) as raised:
        store.chart_recipe("foo")
    assert raised.value is error
    added = new_charts(before, images)
    assert len(added) == 1 and added[0].startswith("chart_recipe_")
    problem = png_problem(str(images / added[0]))
    assert (problem is None) == (written == "complete"), problem


def test_a_figure_that_writes_nothing_gives_the_placeholder(setup, images):
    def recipe():
        fig = small_figure()
        fig.savefig = lambda path: None
        return fig

    before = listing(images)
    assert setup(recipe).chart_recipe("foo") == PLACEHOLDER
    assert new_charts(before, images) == []


def test_a_missing_images_directory_is_the_savefig_error_and_nothing_is_made(setup, images, tmp_path):
    missing = tmp_path / "no-such-dir"
    figures = []

    def recipe():
        figures.append(small_figure())
        return figures[-1]

    with pytest.raises(FileNotFoundError):
        setup(recipe, images_dir=missing).chart_recipe("foo")
    assert not missing.exists()
    # The figure was not closed: the failed save left it open.
    assert plt.fignum_exists(figures[0].number)


def test_an_images_path_under_a_file_is_the_savefig_error(setup, images):
    # A directory nobody can write to, whoever runs the tests: a path under a file.
    (images / "a-file").write_bytes(b"")
    before = listing(images)
    with pytest.raises(NotADirectoryError):
        setup(small_figure, images_dir=images / "a-file").chart_recipe("foo")
    assert new_charts(before, images) == []


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root writes into read-only directories")
def test_a_read_only_images_directory_is_the_savefig_error(setup, images):
    before = listing(images)
    images.chmod(0o555)
    try:
        with pytest.raises(PermissionError):
            setup(small_figure).chart_recipe("foo")
    finally:
        images.chmod(0o755)
    assert new_charts(before, images) == []


def test_charts_accumulate_through_failures(setup, images, recipes, monkeypatch):
    # Good and failing calls in turn: every chart written stays, each complete.
    error = Boom()
    store = setup(small_figure)
    before = listing(images)
    for round_ in range(3):
        assert store.chart_recipe("foo").startswith("<image ")
        with monkeypatch.context() as patch:
            patch.setattr(recipes, "image_path_to_template_var", raising(error))
            with pytest.raises(Boom):
                store.chart_recipe("foo")
    added = new_charts(before, images)
    assert len(added) == 6
    assert [png_problem(str(images / name)) for name in added] == [None] * 6
    assert plt.get_fignums() == []
