"""Speed of the compiled recipe store against plain Python and the floor.

For every case it times these variants in the same process:

  (a) the compiled store, tarvek.utils.recipes.RecipesStore;
  (b) the same class in plain Python (bench/plain_store.py), exact to the
      compiled store down to its `recipe(**dict(kwargs))`;
  (n) the same plain class with the call as one would naturally write it,
      `recipe(**kwargs)` (for the cases that run a recipe);
  (c) the floor: the least any store has to do for that call, for
      text_recipe and _run_recipe_by_name `entry = recipes[name];
      entry[0](**entry[1])`;
  (d) for is_docx, _get_existing_plot_dict and chart_recipe: the same
      lookups and calls as the store's, made by a bare C function
      (bench/capi_floor.cpp, built here for the running interpreter): what
      any compiled store that looks everything up afresh has to pay.

Each call is made as Python code makes it (`store.text_recipe(name)` in a
loop), in batches. The variants take turns batch by batch, the order rotating
every round, and every figure is the median per call over all rounds. Then
it prints one table and a line per target: met or not met.

The stand-in host is standin_host.py, the cases cases.py, the timing
timing.py and the report report.py.

    python bench/run.py [--rounds N] [--quick]
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The stand-in host package (tarvek.base.enums, tarvek.utils.utils).
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
sys.path.insert(0, HERE)
os.environ.setdefault("MPLBACKEND", "Agg")
# One BLAS thread (numpy comes with matplotlib): idle workers only add noise.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import matplotlib  # noqa: E402

matplotlib.use("Agg")

from cases import build_cases  # noqa: E402
from report import report  # noqa: E402
from timing import run_all  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--quick", action="store_true", help="fewer rounds and shorter batches (a smoke run)")
    args = parser.parse_args()
    rounds = 5 if args.quick else args.rounds

    # The chart files go to memory where the machine has a tmpfs: every
    # variant writes the same files, and a virtual disk's delays would only
    # blur the difference between them.
    shm = "/dev/shm"
    memory = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    images_dir = tempfile.mkdtemp(prefix="recipes-bench-", dir=memory)
    try:
        cases = build_cases(images_dir, args.quick)
        if args.quick:
            for case in cases.values():
                case.target_time /= 5
        run_all(cases, rounds)
        text, all_met = report(cases, rounds)
        print(text)
    finally:
        shutil.rmtree(images_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
