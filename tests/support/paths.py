"""Where things are: the repository, the stand-in host and these support
modules, which a fresh interpreter finds through its path."""
import os

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(SUPPORT_DIR)
ROOT = os.path.dirname(TESTS_DIR)
HOST_DIR = os.path.join(TESTS_DIR, "host")
EXAMPLES = os.path.join(ROOT, "examples")
BENCH_DIR = os.path.join(ROOT, "bench")
