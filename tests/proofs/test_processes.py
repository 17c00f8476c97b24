"""A host that outgrows one process renders in a pool of them: with
multiprocessing's fork and spawn, and with concurrent.futures. Every worker
has the module loaded once, all write charts into one images directory, and
after a few hundred reports every chart file is there, complete, under a name
of its own."""
import concurrent.futures
import multiprocessing
import os

import pytest

from support import pool_workers
from support.paths import HOST_DIR
from support.report_checks import check_charts

pytestmark = pytest.mark.everywhere

REPORTS = 120
WORKERS = 4


def run_pool(kind, images_dir):
    tasks = [(images_dir, index) for index in range(REPORTS)]
    if kind == "executor":
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(
            WORKERS, mp_context=context, initializer=pool_workers.add_to_path, initargs=(HOST_DIR,)
        ) as pool:
            return list(pool.map(pool_workers.render_report, *zip(*tasks)))
    context = multiprocessing.get_context(kind)
    with context.Pool(WORKERS, initializer=pool_workers.add_to_path, initargs=(HOST_DIR,)) as pool:
        return pool.starmap(pool_workers.render_report, tasks)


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

    names = check_charts([report["chart"] for report in reports], str(images))
    assert len(names) == REPORTS
    # Every chart is there, and nothing else is.
    assert sorted(os.listdir(str(images))) == sorted(names)
