"""A host that outgrows one process renders in a pool of them: with
multiprocessing's fork and spawn, and with concurrent.futures. Every worker
has the module loaded once, all write charts into one images directory, and
after a few hundred reports every chart file is there, complete, under a name
of its own."""
import concurrent.futures
import multiprocessing
import os
import re

import pytest

import proof_helpers
from paths import HOST_DIR
from proof_helpers import png_problem

REPORTS = 120
WORKERS = 4
IMAGE_VALUE = re.compile(r"^<image (.*) width=180>$")
CHART_NAME = re.compile(r"^chart_recipe_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.png$")


def run_pool(kind, images_dir):
    tasks = [(images_dir, index) for index in range(REPORTS)]
    if kind == "executor":
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(
            WORKERS, mp_context=context, initializer=proof_helpers.add_to_path, initargs=(HOST_DIR,)
        ) as pool:
            return list(pool.map(proof_helpers.render_report, *zip(*tasks)))
    context = multiprocessing.get_context(kind)
    with context.Pool(WORKERS, initializer=proof_helpers.add_to_path, initargs=(HOST_DIR,)) as pool:
        return pool.starmap(proof_helpers.render_report, tasks)


@pytest.mark.parametrize("kind", ["fork", "spawn", "executor"])
def test_a_pool_of_workers_writes_every_chart_whole(kind, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    reports = run_pool(kind, str(images))

    assert [report["text"] for report in reports] == ["report {}".format(index) for index in range(REPORTS)]
    assert all(report["table"].startswith("<table custom_recipe_table_table of ") for report in reports)
    # One module object and one class per worker, whatever it rendered.
    loaded = {}
    for report in reports:
        loaded.setdefault(report["pid"], set()).add((report["module"], report["class"]))
    assert all(len(objects) == 1 for objects in loaded.values())
    assert 1 <= len(loaded) <= WORKERS
    if kind == "fork":
        assert os.getpid() not in loaded

    paths = [IMAGE_VALUE.match(report["chart"]).group(1) for report in reports]
    names = [os.path.basename(path) for path in paths]
    assert len(set(names)) == REPORTS
    assert all(CHART_NAME.match(name) for name in names)
    assert all(os.path.dirname(path) == str(images) for path in paths)
    # Every chart is there, and nothing else is.
    assert sorted(os.listdir(str(images))) == sorted(names)
    assert [png_problem(path) for path in paths] == [None] * REPORTS
