"""The module's first load swept with _testcapi.set_nomemory, in a fresh
interpreter per sweep (tests/proofs/test_oom.py): the create and exec steps as the
import system calls them, each failed load retried in the same process, so
that every load after the first is a second import after a failed one."""
import json
import textwrap

from support.crash_reports import asan_report, gdb_backtrace, module_above, native_frames
from support.fresh_interpreter import python_env, run_python
from support.process_probes import describe_exit

LOAD_SWEEP = """
    import gc, json, os, sys
    import _testcapi
    # What the module imports is there already: the sweep is of the module's
    # own load (create and exec steps, each of its imports, the class).
    import _imp, builtins, importlib.util, uuid, matplotlib.pyplot
    import tarvek.base.enums, tarvek.utils.utils
    import tarvek.utils as package

    NAME = "tarvek.utils.recipes"
    START, MODE = {start}, {mode!r}
    kept = [builtins, os, uuid, matplotlib.pyplot, tarvek.base.enums.OutputType,
            tarvek.utils.utils.format_table, tarvek.utils.utils.image_path_to_template_var]
    # Both readings through one function: what sys.getrefcount sees of the
    # caller's own references depends on how the caller holds the object.
    def counts():
        return [sys.getrefcount(obj) for obj in kept]
    refs = counts()
    gc.collect()
    gc.freeze()
    blocks = sys.getallocatedblocks()

    spec = importlib.util.find_spec(NAME)

    # The create and exec steps as the import system calls them, without its
    # Python code around them (its own frames give out under (k, 0) before
    # the module's code is reached: see oom_interpreter_faults.py).
    def attempt(start, stop):
        frame = sys._getframe()
        gc.collect()
        _testcapi.set_nomemory(start, stop)
        try:
            module = _imp.create_dynamic(spec)
            _imp.exec_dynamic(module)
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            return False, error
        _testcapi.remove_mem_hooks()
        return True, module

    faults, k = [], START
    while True:
        print(k, file=sys.stderr, flush=True)
        ok, value = attempt(k, k + 1 if MODE == "one" else 0)
        if ok:
            break
        if type(value) is not MemoryError:
            faults.append([k, repr(value)])
        if NAME in sys.modules:
            faults.append([k, "half-loaded module left behind"])
            break
        del ok, value
        k += 1
    # The module registers itself while it loads; the import statement then
    # finds it there.
    import tarvek.utils.recipes as module
    store = module.RecipesStore({{"foo": [lambda: 5, {{}}]}}, None, None)
    whole = [store.text_recipe("foo"), sorted(k for k in vars(module) if not k.startswith("__"))]
    del store
    gc.collect()
    print(json.dumps({{"loaded_at": k, "faults": faults, "whole": whole,
                      "refs": [after - before for after, before in zip(counts(), refs)],
                      "blocks": sys.getallocatedblocks() - blocks}}))
"""

LOADED = [5, ["OutputType", "RecipesStore", "format_table", "image_path_to_template_var", "os", "plt", "uuid"]]


def load_sweep(mode, start):
    """The sweep from `start` in a fresh interpreter; its report, or
    ("crash", k, how, stderr) when it died at k."""
    proc = run_python(LOAD_SWEEP.format(start=start, mode=mode), check=False)
    if proc.returncode != 0:
        started = [line for line in proc.stderr.splitlines() if line.isdigit()]
        assert started, proc.stderr[-3000:]
        how = "{}:\n{}".format(describe_exit(proc.returncode), proc.stderr[-2000:])
        return "crash", int(started[-1]), how, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


TYPE_SETUP = ("type_new", "type_new_impl", "type_ready", "PyType_Ready")
# The collector's walk of a dict, where a dict that a failed resize left
# broken, and the failed load then dropped, is met by the next collection.
DICT_WALK = ("dict_traverse",)


def crashed_in_type_creation(mode, start, stderr):
    """Whether the sweep from `start` crashed inside type() or PyType_Ready,
    or in the collector walking a dict, with no frame of the module above
    them: 3.13.0's dict is left broken by a failed resize, and type() from
    plain Python crashes on it the same way (oom_interpreter_faults.py
    type-creation); readying the module's function type after a failed
    resize in the same step meets that dict, and so does the collection
    after a load that failed there. The sanitizer's report has the frames;
    otherwise the sweep runs once more under gdb for them."""
    report = asan_report(stderr) or gdb_backtrace(textwrap.dedent(LOAD_SWEEP.format(start=start, mode=mode)),
                                                  python_env())
    return module_above(native_frames(report), TYPE_SETUP + DICT_WALK) is False


def swept(mode, start, type_creation_crashes):
    """load_sweep() from `start`, going on past crashes of the interpreter's
    own in type creation where `type_creation_crashes` (see
    crashed_in_type_creation); any other crash fails."""
    crashes = []
    while True:
        out = load_sweep(mode, start)
        if not isinstance(out, tuple):
            return out
        assert type_creation_crashes and crashed_in_type_creation(mode, start, out[3]), out[2]
        crashes.append(out[1])
        assert len(crashes) < 10, crashes
        start = out[1] + 1
