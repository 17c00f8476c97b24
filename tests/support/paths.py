"""Where things are: the repository, the stand-in host and the tests' folder,
which a fresh interpreter needs on its path to import this package."""
import os

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TESTS_DIR)
HOST_DIR = os.path.join(TESTS_DIR, "host")
EXAMPLES = os.path.join(ROOT, "examples")
BENCH_DIR = os.path.join(ROOT, "bench")
