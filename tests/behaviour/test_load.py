"""Loading the module: the create and exec steps, failed loads, re-imports,
a second interpreter and the version check. Each test loads the module in a
fresh interpreter, since a process loads it once, with an empty stand-in for
matplotlib.pyplot: the load binds it as plt and does nothing else with it,
and importing the real one would cost each interpreter most of its time.
Every other test file loads the module beside the real one."""
import concurrent.futures
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import tarvek.utils.recipes as installed
from support.emulation import EMULATED, NO_BUILD_TOOLS
from support.paths import ROOT
from support.process_probes import describe_exit

pytestmark = pytest.mark.everywhere


GOOD_ENUMS = "import enum\nclass OutputType(enum.Enum):\n    DOC = 'docx'\n    MD = 'md'\n"
GOOD_UTILS = "def format_table(t, c, table_name=None): return t\ndef image_path_to_template_var(p, c, w): return p\n"


@pytest.fixture
def host(tmp_path):
    """host(enums=..., utils=...) writes a host package of its own, found before
    the stand-in, and returns the folder to put on sys.path."""

    def make(enums=GOOD_ENUMS, utils=GOOD_UTILS):
        for relative, source in (("tarvek/base/enums.py", enums), ("tarvek/utils/utils.py", utils)):
            path = tmp_path / "host" / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source))
        return tmp_path / "host"

    return make


@pytest.fixture(scope="module")
def standin_pyplot(tmp_path_factory):
    folder = tmp_path_factory.mktemp("standin")
    (folder / "matplotlib").mkdir()
    for name in ("__init__.py", "pyplot.py"):
        (folder / "matplotlib" / name).write_text("")
    return folder


@pytest.fixture
def python(python, standin_pyplot):
    """The fresh interpreter of tests/conftest.py, finding the stand-in pyplot
    after the test's own `path` and before the installed matplotlib."""

    def run(code, *, path=(), **kwargs):
        return python(code, path=[*path, standin_pyplot], **kwargs)

    return run


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------- a normal load


def test_imports_are_made_in_order_each_bound_right_after_it(python, host):
    # The host's modules look at the module's namespace while they are imported.
    peek = (
        "import sys\n"
        "SEEN = [k for k in ('os', 'uuid', 'plt', 'OutputType', 'image_path_to_template_var', 'format_table')"
        " if k in vars(sys.modules['tarvek.utils.recipes'])]\n"
    )
    folder = host(enums=peek + GOOD_ENUMS, utils=peek + GOOD_UTILS)
    proc = python(
        """
        import builtins, json, sys
        asked = []
        real_import = builtins.__import__
        def recording_import(name, *args, **kwargs):
            asked.append(name)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = recording_import
        import tarvek.utils.recipes as m
        builtins.__import__ = real_import
        import tarvek.base.enums as e, tarvek.utils.utils as u
        print(json.dumps({"enums": e.SEEN, "utils": u.SEEN, "asked": asked,
                          "matplotlib_bound": "matplotlib" in vars(m)}))
        """,
        path=[folder],
    )
    seen = last_json(proc)
    assert seen["enums"] == ["os", "uuid", "plt"]
    assert seen["utils"] == ["os", "uuid", "plt", "OutputType"]
    assert not seen["matplotlib_bound"]
    # Only the import statement itself went through builtins.__import__ (and
    # whatever the imported modules import themselves); none of the module's own.
    assert seen["asked"][0] == "tarvek.utils.recipes"
    assert "tarvek.base.enums" not in seen["asked"] and "tarvek.utils.utils" not in seen["asked"]


def test_module_attributes_come_from_the_spec(python):
    proc = python(
        """
        import json, tarvek.utils.recipes as m
        print(json.dumps({"file": m.__file__, "origin": m.__spec__.origin, "package": m.__package__,
                          "loader": m.__loader__ is m.__spec__.loader, "path": hasattr(m, "__path__"),
                          "doc": m.__doc__}))
        """
    )
    seen = last_json(proc)
    assert seen == {"file": seen["origin"], "origin": seen["origin"], "package": "tarvek.utils", "loader": True,
                    "path": False, "doc": None}


def test_create_step_copies_search_locations_and_passes_on_spec_failures(python):
    proc = python(
        """
        import _imp, json, tarvek.utils as pkg, importlib.util
        real = importlib.util.find_spec("tarvek.utils.recipes")

        class Spec:
            name = "probe.recipes"  # the entry point is found by the last part
            origin = real.origin
            submodule_search_locations = ["somewhere"]
            # no loader, no parent: skipped

        class Failing(Spec):
            @property
            def parent(self):
                raise ValueError("parent failed")

        module = _imp.create_dynamic(Spec())
        out = {"name": module.__name__, "path": module.__path__, "package": module.__package__,
               "loader": module.__loader__}
        try:
            _imp.create_dynamic(Failing())
        except ValueError as e:
            out["error"] = str(e)
        print(json.dumps(out))
        """
    )
    assert last_json(proc) == {"name": "probe.recipes", "path": ["somewhere"], "package": None, "loader": None,
                               "error": "parent failed"}


# --------------------------------------------------------------------------- loading again


def test_importing_again_and_reloading_give_the_same_object_and_run_nothing(python):
    proc = python(
        """
        import importlib, json, sys
        import tarvek.utils.recipes as first
        first.format_table = "rebound"
        del sys.modules["tarvek.utils.recipes"]
        del sys.modules["tarvek.utils.utils"]
        import tarvek.utils.recipes as second
        third = importlib.reload(second)
        print(json.dumps({"same": first is second is third, "rebound": third.format_table,
                          "utils_imported_again": "tarvek.utils.utils" in sys.modules,
                          "registered": sys.modules["tarvek.utils.recipes"] is first}))
        """
    )
    assert last_json(proc) == {"same": True, "rebound": "rebound", "utils_imported_again": False,
                               "registered": True}


def test_a_second_module_object_is_refused(python):
    proc = python(
        """
        import importlib.util, json
        spec = importlib.util.find_spec("tarvek.utils.recipes")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            error = None
        except RuntimeError as e:
            error = str(e)
        print(json.dumps({"error": error, "distinct": first is not second,
                          "first_ok": hasattr(first, "RecipesStore"),
                          "second_empty": not hasattr(second, "RecipesStore")}))
        """
    )
    assert last_json(proc) == {
        "error": "Module 'recipes' has already been imported. Re-initialisation is not supported.",
        "distinct": True,
        "first_ok": True,
        "second_empty": True,
    }


# --------------------------------------------------------------------------- threads

THREADED_LOADS = """
    import importlib, importlib.util, json, sys, threading
    NAME = "tarvek.utils.recipes"
    spec = importlib.util.find_spec(NAME)
    THREADS = 8
    start = threading.Barrier(THREADS)
    loaded, refused = [], []

    def load(i):
        start.wait()
        try:
            if i % 2:
                module = importlib.import_module(NAME)
            else:
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
            loaded.append(module)
        except RuntimeError as e:
            refused.append(str(e))

    threads = [threading.Thread(target=load, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # An import after them gives the module that was loaded, registered or
    # not: every import_module thread may have lost the load to an
    # exec_module one and been refused, leaving nothing in sys.modules.
    module = importlib.import_module(NAME)

    # Then re-imports beside calls of the loaded module's store.
    store = module.RecipesStore({"foo": [lambda n: n, {"n": 1}]}, None, None)
    results, reimported = [], []
    start = threading.Barrier(5)

    def call():
        start.wait()
        results.append(sum(store.text_recipe("foo") for _ in range(2000)))

    def reimport():
        start.wait()
        for _ in range(200):
            del sys.modules[NAME]
            reimported.append(importlib.import_module(NAME) is module)

    threads = [threading.Thread(target=call) for _ in range(4)] + [threading.Thread(target=reimport)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps({"loaded_objects": len({id(m) for m in loaded}), "loaded_is_registered": loaded[0] is module,
                      "refused": sorted(set(refused)), "whole": len(loaded) + len(refused),
                      "results": results, "reimports_same": reimported == [True] * 200}))
"""


def test_loads_at_once_give_one_module_and_reimports_beside_calls_give_it_again(python):
    # Several processes: in each, the threads meet the first load at another point.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda _: last_json(python(THREADED_LOADS)), range(4)))
    for out in outs:
        assert out["loaded_objects"] == 1 and out["loaded_is_registered"] and out["whole"] == 8
        assert set(out["refused"]) <= {
            "Module 'recipes' has already been imported. Re-initialisation is not supported."}
        assert out["results"] == [2000] * 4 and out["reimports_same"]


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded build")
def test_a_free_threaded_interpreter_keeps_the_gil_off_when_it_loads(python):
    # The stand-in host and pyplot are pure Python, which needs no GIL; an
    # empty PYTHON_GIL is an unset one, whatever the suite runs with.
    proc = python(
        """
        import json, sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tarvek.utils.recipes
        print(json.dumps({"gil": sys._is_gil_enabled(), "warnings": [str(w.message) for w in caught]}))
        """,
        env={"PYTHON_GIL": ""},
    )
    assert last_json(proc) == {"gil": False, "warnings": []}


# --------------------------------------------------------------------------- failed loads

RETRY = """
    import importlib, json, sys
    out = {}
    try:
        import tarvek.utils.recipes
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    out["left_behind"] = "tarvek.utils.recipes" in sys.modules
    # The host gets fixed; a later import starts afresh on a new module object.
    for name in ("tarvek.base.enums", "tarvek.utils.utils"):
        sys.modules.pop(name, None)
    with open(FIX, "w") as f:
        f.write(GOOD)
    importlib.invalidate_caches()
    import tarvek.utils.recipes as m
    out["loaded"] = sorted(k for k in vars(m) if not k.startswith("__"))
    print(json.dumps(out))
"""


@pytest.mark.parametrize(
    "broken, enums, utils, error",
    [
        ("utils", GOOD_ENUMS, "def image_path_to_template_var(p, c, w): pass\n",
         ["ImportError", "cannot import name format_table"]),
        ("utils", GOOD_ENUMS, "def format_table(t, c, table_name=None): pass\n",
         ["ImportError", "cannot import name image_path_to_template_var"]),
        ("enums", "X = 1\n", GOOD_UTILS, ["ImportError", "cannot import name OutputType"]),
        ("enums",
         "def __getattr__(name):\n"
         "    raise (ValueError if name == 'OutputType' else AttributeError)('no ' + name)\n",
         GOOD_UTILS,
         ["ValueError", "no OutputType"]),
        ("enums", "raise KeyError('broken host')\n", GOOD_UTILS, ["KeyError", "'broken host'"]),
    ],
    ids=["no format_table", "no image_path_to_template_var", "no OutputType", "attribute read raises",
         "host module raises"],
)
def test_a_failed_load_leaves_nothing_and_a_later_import_succeeds(python, host, broken, enums, utils, error):
    folder = host(enums=enums, utils=utils)
    fix = folder / "tarvek" / ("base/enums.py" if broken == "enums" else "utils/utils.py")
    good = GOOD_ENUMS if broken == "enums" else GOOD_UTILS
    code = "FIX = {!r}\nGOOD = {!r}\n".format(str(fix), good) + textwrap.dedent(RETRY)
    out = last_json(python(code, path=[folder], env={"PYTHONDONTWRITEBYTECODE": "1"}))
    assert out["error"] == error
    assert out["left_behind"] is False
    assert out["loaded"] == ["OutputType", "RecipesStore", "format_table", "image_path_to_template_var", "os",
                             "plt", "uuid"]


@pytest.mark.parametrize("name", ["os", "uuid", "matplotlib.pyplot"])
def test_a_failed_import_of_the_standard_modules_fails_the_load(python, name):
    proc = python(
        """
        import json, sys
        import matplotlib.pyplot  # loaded whole first: only the module's own import of it fails
        sys.modules[{name!r}] = None  # the import system refuses it from now on
        try:
            import tarvek.utils.recipes
        except ImportError as e:
            error = str(e)
        print(json.dumps({{"error": error, "left": "tarvek.utils.recipes" in sys.modules}}))
        """.format(name=name)
    )
    assert last_json(proc) == {"error": "import of {} halted; None in sys.modules".format(name), "left": False}


# The interpreter's extension loading keeps blocks over a process's first
# failed loads, as for CPython's own test modules (test_oom.py
# BLOCKS_PER_FAILED_LOAD), fewer and fewer: from run to run, over the first
# 100, 80 on 3.9 and up to 300 on 3.11 and 3.12; over 300 to 800, at most
# about 100 on every version from 3.8 to 3.15. So the count starts once they
# have settled. A free-threaded build's allocator keeps about 220 over 500
# failed loads after those, and about 70 over 2000: the count is taken over
# 2000, where a block lost per load would show as 2000.
FAILED_LOADS_TO_SETTLE = 300
FAILED_LOADS_MEASURED = 2000


def test_a_failed_load_many_times_over_keeps_what_it_holds_balanced(python, host):
    # Each load remembers the builtins module and binds the host's names
    # before it fails; whatever it took must be given back every time.
    folder = host(utils="def image_path_to_template_var(p, c, w): pass\n")
    proc = python(
        """
        import builtins, gc, json, sys, uuid
        import matplotlib.pyplot as plt
        import tarvek.base.enums as enums, tarvek.utils.utils as utils

        def load():
            try:
                import tarvek.utils.recipes
            except ImportError:
                pass

        kept = [builtins, uuid, plt, enums.OutputType, utils.image_path_to_template_var]
        for _ in range(WARM_UP):
            load()
        gc.collect()
        before = [sys.getrefcount(obj) for obj in kept], sys.getallocatedblocks()
        for _ in range(MEASURED):
            load()
        gc.collect()
        after = [sys.getrefcount(obj) for obj in kept], sys.getallocatedblocks()
        print(json.dumps({"refs": [a - b for a, b in zip(after[0], before[0])], "blocks": after[1] - before[1],
                          "left": "tarvek.utils.recipes" in sys.modules}))
        """.replace("WARM_UP", str(FAILED_LOADS_TO_SETTLE)).replace("MEASURED", str(FAILED_LOADS_MEASURED)),
        path=[folder],
    )
    out = last_json(proc)
    assert out["refs"] == [0, 0, 0, 0, 0] and out["left"] is False
    # A block the module lost per load would be one per measured load.
    assert out["blocks"] < FAILED_LOADS_MEASURED // 2


@pytest.mark.parametrize(
    "utils, error, entry",
    [
        (GOOD_UTILS, None, "the module"),
        ("X = 1\n", "cannot import name image_path_to_template_var", None),
        # The host's own entry under the full name stays: the failed load
        # takes back only what it put there.
        ("import sys\nsys.modules['tarvek.utils.recipes'] = 'own'\n", "cannot import name image_path_to_template_var",
         "own"),
    ],
    ids=["loads", "fails", "fails after the host took the name"],
)
def test_a_load_under_another_name_registers_the_full_name_while_it_holds(python, host, utils, error, entry):
    folder = host(utils=utils)
    proc = python(
        """
        import importlib.util, json, sys
        origin = importlib.util.find_spec("tarvek.utils.recipes").origin
        spec = importlib.util.spec_from_file_location("recipes", origin)
        module = importlib.util.module_from_spec(spec)
        error = None
        try:
            spec.loader.exec_module(module)
        except ImportError as e:
            error = str(e)
        entry = sys.modules.get("tarvek.utils.recipes")
        print(json.dumps({"error": error, "entry": "the module" if entry is module else entry}))
        """,
        path=[folder],
    )
    assert last_json(proc) == {"error": error, "entry": entry}


FIRST_LOAD_SHORT_OF_ONE_ALLOCATION = """
    import gc
    import _imp, _testcapi, importlib.util, os, uuid
    import matplotlib.pyplot, tarvek.base.enums, tarvek.utils.utils
    spec = importlib.util.find_spec("tarvek.utils.recipes")
    gc.collect()
    _testcapi.set_nomemory({k}, {k} + 1)
    try:
        _imp.exec_dynamic(_imp.create_dynamic(spec))
        outcome = "loaded"
    except BaseException as error:
        outcome = repr(error)
    _testcapi.remove_mem_hooks()
    print(outcome)
"""

# The sweep is over once this many loads in a row succeed: the failed
# allocation then comes after the load. A failure that the interpreter
# absorbs lets a load succeed now and then before that.
LOADS_IN_A_ROW = 50
MOST_ATTEMPTS = 3000
# 3.13.0 crashes in type creation once a dict resize has failed
# (tests/proofs/oom_interpreter_faults.py type-creation); tests/proofs/test_oom.py tells
# those crashes from the module's.
CRASHES_IN_TYPE_CREATION = sys.version_info[:3] == (3, 13, 0)


def test_a_first_load_short_of_memory_fails_with_memory_error_only(python):
    # The k-th allocation of the first load in a process fails, k = 0, 1, ...,
    # each in a fresh interpreter: also where the from-lists are made, which a
    # retry in one process has already made once.
    pytest.importorskip("_testcapi")

    def attempt(k):
        proc = python(FIRST_LOAD_SHORT_OF_ONE_ALLOCATION.format(k=k), check=False)
        if proc.returncode != 0:
            return "{}: {}".format(describe_exit(proc.returncode), proc.stderr[-2000:])
        return proc.stdout.strip()

    def is_fault(outcome):
        crashed = outcome.startswith("killed by")
        return outcome not in ("loaded", "MemoryError()") and not (crashed and CRASHES_IN_TYPE_CREATION)

    outcomes = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        while outcomes[-LOADS_IN_A_ROW:] != ["loaded"] * LOADS_IN_A_ROW:
            assert len(outcomes) < MOST_ATTEMPTS, "no load succeeded {} times in a row".format(LOADS_IN_A_ROW)
            outcomes += pool.map(attempt, range(len(outcomes), len(outcomes) + LOADS_IN_A_ROW))
    assert [(k, outcome) for k, outcome in enumerate(outcomes) if is_fault(outcome)] == []


# --------------------------------------------------------------------------- one interpreter only

SUBINTERPRETER = """
    import json, os, sys, tempfile
    try:
        import _interpreters as interpreters          # 3.13
        def make():
            return interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters     # 3.8 to 3.12
        def make():
            try:
                return interpreters.create(isolated=False)
            except TypeError:
                return interpreters.create()
    out = {}
    try:
        import tarvek.utils.recipes
        out["main"] = "loaded"
    except ImportError as e:
        out["main"] = str(e)
    with tempfile.TemporaryDirectory() as folder:
        result = os.path.join(folder, "result")
        code = (
            "try:\\n"
            "    import tarvek.utils.recipes\\n"
            "    message = 'loaded'\\n"
            "except ImportError as e:\\n"
            "    message = str(e)\\n"
            "open(%r, 'w').write(message)\\n" % result
        )
        interp = make()
        interpreters.run_string(interp, code)
        out["sub"] = open(result).read()
    print(json.dumps(out))
"""


@pytest.mark.parametrize("first_load", ["succeeds", "fails"])
def test_a_second_interpreter_is_refused(python, host, first_load):
    folder = host() if first_load == "succeeds" else host(utils="X = 1\n")
    code = SUBINTERPRETER
    out = last_json(python(code, path=[folder]))
    assert out["main"] == ("loaded" if first_load == "succeeds" else "cannot import name image_path_to_template_var")
    assert out["sub"] == ("Interpreter change detected - this module can only be loaded into one interpreter "
                          "per process.")


# --------------------------------------------------------------------------- the version check


@pytest.fixture(scope="session")
def declared_version_build(tmp_path_factory):
    """The module built as if for CPython 3.1: a site folder holding it."""
    if EMULATED:
        pytest.skip(NO_BUILD_TOOLS)
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
    if not cmake:
        pytest.skip("cmake is not installed")
    base = tmp_path_factory.mktemp("declared")
    build = base / "build"
    args = [cmake, "-S", ROOT, "-B", str(build), "-DCMAKE_BUILD_TYPE=Debug", "-DRECIPES_DECLARED_VERSION=3.1",
            "-DPython_EXECUTABLE=" + sys.executable]
    ninja = shutil.which("ninja", path=os.path.dirname(sys.executable))
    if ninja:
        args += ["-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build), "--parallel"], check=True, stdout=subprocess.DEVNULL)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    (built,) = glob.glob(str(build / ("recipes" + suffix)))
    site = base / "site"
    (site / "tarvek" / "utils").mkdir(parents=True)
    shutil.copy(built, str(site / "tarvek" / "utils"))
    return site


VERSION_PROBE = """
    import json, sys, warnings
    # Loaded first: only the module's own warnings are under test, not those
    # that matplotlib's dependencies issue on some interpreter versions.
    import matplotlib.pyplot
    out = {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error")
        try:
            import tarvek.utils.recipes
        except RuntimeWarning as e:
            out["as_error"] = [type(e).__name__, str(e)]
        out["left_behind"] = "tarvek.utils.recipes" in sys.modules
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import tarvek.utils.recipes as m
        out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    out["file"] = m.__file__
    out["loaded"] = hasattr(m, "RecipesStore")
    print(json.dumps(out))
"""


def test_a_version_mismatch_warns_and_loading_completes(python, declared_version_build):
    out = last_json(python(VERSION_PROBE, path=[declared_version_build]))
    running = "{}.{}".format(*sys.version_info[:2])
    message = "compiletime version 3.1 of module 'tarvek.utils.recipes' does not match runtime version " + running
    assert out["file"].startswith(str(declared_version_build))
    assert out["as_error"] == ["RuntimeWarning", message]
    assert out["left_behind"] is False
    assert out["warnings"] == [["RuntimeWarning", message]]
    assert out["loaded"] is True


def test_the_matching_version_loads_silently_even_with_warnings_as_errors(python):
    out = last_json(python(VERSION_PROBE))
    assert out["file"] == installed.__file__
    assert "as_error" not in out and out["warnings"] == [] and out["loaded"] is True


def test_importing_again_many_times_allocates_nothing_that_stays(python):
    # Each re-import makes the interpreter hand the module a new state marker;
    # the one before it must not be lost.
    proc = python(
        """
        import gc, sys
        import tarvek.utils.recipes

        def reimport():
            del sys.modules["tarvek.utils.recipes"]
            import tarvek.utils.recipes

        for _ in range(100):
            reimport()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            reimport()
        gc.collect()
        print(sys.getallocatedblocks() - before)
        """
    )
    assert int(proc.stdout.split()[-1]) < 200


def test_a_marker_the_interpreter_leaves_in_place_is_never_freed(python):
    # An interpreter that kept the module's state pointer when the create step
    # hands the module back would go on using the marker; emulated here by
    # writing the pointer back after the create step. Freeing it anyway shows
    # under the debug allocator as a fatal error at the second free; a marker
    # replaced by the ordinary re-import afterwards is freed once.
    allocator = "malloc_debug" if os.environ.get("PYTHONMALLOC") == "malloc" else "debug"
    proc = python(
        """
        import _imp, ctypes, gc, importlib.util, json, sys
        import tarvek.utils.recipes as module

        get_state = ctypes.pythonapi.PyModule_GetState
        get_state.restype, get_state.argtypes = ctypes.c_void_p, [ctypes.py_object]
        # The module object's one word that holds the state pointer, found by
        # its value: where it lies is the interpreter's own business.
        marker, word = get_state(module), ctypes.sizeof(ctypes.c_void_p)
        (slot,) = [s for s in (ctypes.c_void_p.from_address(id(module) + offset)
                               for offset in range(object.__basicsize__, type(module).__basicsize__, word))
                   if s.value == marker]
        assert marker

        def reimport_keeping_the_pointer():
            marker = slot.value
            spec = importlib.util.find_spec("tarvek.utils.recipes")
            assert _imp.create_dynamic(spec) is module
            reset = slot.value is None
            slot.value = marker
            _imp.exec_dynamic(module)  # a module with a state pointer is not executed again
            return reset

        resets = [reimport_keeping_the_pointer() for _ in range(3)]
        kept = get_state(module)
        del sys.modules["tarvek.utils.recipes"]
        import tarvek.utils.recipes
        replaced = get_state(module) != kept
        gc.collect()
        print(json.dumps({"resets": resets, "replaced": replaced, "same": tarvek.utils.recipes is module}))
        """,
        env={"PYTHONMALLOC": allocator},
    )
    assert last_json(proc) == {"resets": [True, True, True], "replaced": True, "same": True}
