"""The interpreter's and matplotlib's own faults under allocation failure,
shown with plain Python, without this module: run
`python tests/proofs/oom_interpreter_faults.py NAME` with NAME one of the commands
below (each ends in the failure it shows, or prints what it measured, and
says so). tests/proofs/test_oom.py keeps exactly these cases out of its assertions.

- frame-teardown (3.11 to 3.13; none on 3.14 and 3.15): an exception leaving a Python frame, when
  the caller's frame object cannot be allocated, is cleared by the
  interpreter (Python/frame.c, take_ownership: "Nothing we can do about it"),
  and the caller then sees SystemError "error return without exception set".
- savefig-one (3.8, 3.13): one failed allocation inside matplotlib's savefig
  makes the process crash later, in numpy (3.8, double_negative) or while the
  collector frees the frames of the failed call (3.13, an ExitStack of
  print_figure freed twice).
- savefig-from (3.8, 3.13, 3.14, 3.15): with every allocation failing from k
  on, 3.8 aborts with "Cannot recover from MemoryErrors while normalizing
  exceptions" (what CPython's own test_recursion_normalizing_with_no_memory
  expects), 3.13 loops in its exception unwinding, and 3.14 and 3.15 crash
  (SIGSEGV, at k = 199 and 202 here).
- savefig-errors [START] (3.9 and others): one failed allocation inside
  matplotlib's savefig (with plt.close after it, as the module does) raises,
  beside MemoryError, errors that matplotlib's own code makes of it: its
  compiled path converters' ValueError "Invalid codes array" and "Invalid
  vertices array" in place of numpy's MemoryError, the Agg rasterizer's
  OverflowError, cbook._setattr_cm's AttributeError, and on 3.15 image.imsave's
  NotImplementedError "multi-dimensional sub-views are not implemented" (from
  START 400). Each is printed once,
  with the innermost frame of its traceback (matplotlib's); the sweep runs
  from START (default 200) until a crash (savefig-one) or k = START + 2000.
  From some k on, every savefig raises the OverflowError: the renderer the
  canvas keeps for the figure keeps what a draw that failed left in it.
- chart-leak [FIRST LAST] (3.13, under the sanitizer build: scripts/sanitize.sh
  --python 3.13 --exec tests/proofs/oom_interpreter_faults.py chart-leak): the
  real-chart sweep of tests/proofs/test_oom.py, with the plain-Python store
  (bench/plain_store.py) in the module's place, resumed from each start in
  FIRST..LAST (default 930..960) in a child of its own; prints what
  LeakSanitizer finds lost in each. Some starts lose objects in matplotlib's
  code, as the module's sweep does (test_oom.LOST_BY_MATPLOTLIB): from 940,
  the Agg renderer's argument tuple (3, 3, 10) and an empty dict, after a
  MemoryError from Figure.set_canvas printed without a header. Which start
  meets it depends on the process's whole history, so a range is swept;
  with LSAN_OPTIONS=fast_unwind_on_malloc=0 the child's error output (kept
  only while it runs) has the full allocation stacks.
- type-creation (3.13.0; none on 3.14 and 3.15): type() of a namespace like
  the module's class, with allocation k failing alone, k = 0..1999, crashes
  inside type_new (dictresize of a dict a failed resize left broken).
- extension-load-blocks (every version): CPython's own _testmultiphase,
  loaded through _imp with every allocation from k on failing, k = 0, 1, ...
  until it loads, five times over: prints the failed loads so far and the
  blocks the interpreter keeps of them (tests/proofs/test_oom.py
  BLOCKS_PER_FAILED_LOAD).
"""
import atexit
import gc
import os
import shutil
import sys
import tempfile

import _testcapi


def attempt(call, start, stop, own_frame=True):
    if own_frame:
        sys._getframe()
    gc.collect()
    _testcapi.set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        return error
    _testcapi.remove_mem_hooks()
    return result


def frame_teardown():
    # A lambda frame between the caller and the failing call, as a test
    # harness might have: int() raises, the lambda's frame is popped.
    for k in range(200):
        outcome = attempt(lambda: int("x"), k, k + 1, own_frame=False)
        if isinstance(outcome, SystemError):
            print("k={}: {!r}".format(k, outcome))
            return
    print("no SystemError")


def use_support_modules():
    """The tests' folder, which holds the support package, and the stand-in
    host on sys.path; test_oom is in this script's folder."""
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from support.paths import HOST_DIR

    sys.path.insert(0, HOST_DIR)


def chart_path():
    """A chart file in a folder of its own, removed when the script ends
    normally (a crash, which these commands may end in, leaves it)."""
    folder = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, folder, True)
    return os.path.join(folder, "chart.png")


def savefig(mode):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = plt.figure(figsize=(0.3, 0.3), dpi=10)
    path = chart_path()
    call = lambda: figure.savefig(path)  # noqa: E731
    call()
    gc.collect()
    gc.freeze()
    k = 0
    while True:
        print(mode, k, flush=True)
        outcome = attempt(call, k, k + 1 if mode == "one" else 0)
        if outcome is None and k > 2000:
            print("no crash")
            return
        k += 1


def savefig_errors(start):
    import traceback

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = plt.figure(figsize=(0.3, 0.3), dpi=10)
    path = chart_path()

    def call():
        figure.savefig(path)
        plt.close(figure)

    call()
    gc.collect()
    gc.freeze()
    seen = set()
    for k in range(start, start + 2000):
        outcome = attempt(call, k, k + 1)
        if not isinstance(outcome, BaseException) or type(outcome) is MemoryError:
            continue
        kind = (type(outcome).__name__, str(outcome).split("\n")[0])
        if kind not in seen:
            seen.add(kind)
            innermost = traceback.extract_tb(outcome.__traceback__)[-1]
            print("k={}: {}: {} (raised in {}:{} {})".format(k, *kind, innermost.filename, innermost.lineno,
                                                             innermost.name), flush=True)


def extension_load_blocks():
    import _imp
    import importlib.machinery
    import importlib.util

    import _testmultiphase

    loader = importlib.machinery.ExtensionFileLoader("_testmultiphase", _testmultiphase.__file__)
    spec = importlib.util.spec_from_file_location("_testmultiphase", _testmultiphase.__file__, loader=loader)

    def load():
        _imp.exec_dynamic(_imp.create_dynamic(spec))

    load()
    gc.collect()
    gc.freeze()
    blocks, failed, kept = sys.getallocatedblocks(), 0, []
    for _ in range(5):
        k = 0
        while True:
            outcome = attempt(load, k, 0)
            if not isinstance(outcome, BaseException) and k > 50:  # an early success is a cache it went without
                break
            failed += isinstance(outcome, BaseException)
            del outcome
            k += 1
        gc.collect()
        kept.append((failed, sys.getallocatedblocks() - blocks))
    print("(failed loads, blocks kept):", kept)


def chart_leak(first=930, last=960):
    if not os.environ.get("RECIPES_SANITIZED"):
        sys.exit("chart-leak runs under the sanitizer build: scripts/sanitize.sh --python VERSION --exec " + __file__)
    use_support_modules()
    from support.allocation_failure_sweep import run_scenario
    from support.child_runner import ChildDied, in_child
    from test_oom import REAL_CHART, REAL_CHART_STRIDE

    for start in range(first, last + 1):
        with tempfile.TemporaryDirectory() as folder:
            images = os.path.join(folder, "images")
            os.mkdir(images)
            try:
                report = in_child(run_scenario, REAL_CHART, images, REAL_CHART_STRIDE, start, folder=folder,
                                  report_leaks=True, store="plain")
            except ChildDied as died:
                print("start {}: the child crashed during {} (savefig-one)".format(start, died.attempt), flush=True)
                continue
            print("start {}: {}".format(start, report["leaks"] or "nothing lost"), flush=True)


def type_creation():
    # The class statement's own call: type(name, bases, namespace) with a
    # namespace like the module's (module and qualified names, seven functions).
    def function():
        pass

    use_support_modules()
    from support.shared import FUNCTIONS, NAME

    for k in range(2000):
        namespace = {"__module__": NAME, "__qualname__": "RecipesStore"}
        namespace.update((name, function) for name in FUNCTIONS)
        print(k, flush=True)
        attempt(lambda: type("RecipesStore", (), namespace), k, k + 1)
    print("no crash")


COMMANDS = {
    "frame-teardown": frame_teardown,
    "savefig-one": lambda: savefig("one"),
    "savefig-from": lambda: savefig("from"),
    "savefig-errors": lambda start="200": savefig_errors(int(start)),
    "extension-load-blocks": extension_load_blocks,
    "type-creation": type_creation,
    "chart-leak": lambda *bounds: chart_leak(*map(int, bounds)),
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit("usage: {} {{{}}} [ARGS]".format(sys.argv[0], ",".join(COMMANDS)))
    COMMANDS[sys.argv[1]](*sys.argv[2:])

