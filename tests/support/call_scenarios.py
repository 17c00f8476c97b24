"""The call scenarios that the reference-count, allocation-failure and
reference-leak checks run: every function's success path and each of its
error rows, the binding error texts, pickling and copying, weak references,
function attributes, the load and a failed load.

A scenario is built on an Env and gives a Case: its calls (label -> a call
expression over the Case's names), the outcome of an untouched call, and the
objects whose reference counts must come back. The expressions are compiled
into the checks' own frames (make_call), so that no Python frame of the
harness lies between a check and the module.

This is the suite's one table of paths. tests/behaviour/test_call_scenarios.py
calls every scenario once; tests/proofs/test_refcounts.py and
tests/proofs/test_refleaks.py run every scenario; tests/proofs/test_memory.py
and tests/proofs/test_long_run.py run those whose blocks come back
(blocks=True), outside a fresh interpreter; tests/proofs/test_oom.py sweeps
those registered with swept=True."""
import copy
import functools
import importlib.util
import io
import os
import pickle
import sys
import types
import typing
import weakref

from support.shared import (FUNCTIONS, GLOBALS, NAME, PARAMS, PICKLERS, PLACEHOLDER, Boom, DistinctLinesLogger, Figure,
                    StrSub, count_message, raising)
from standin import Config
from tarvek.base.enums import OutputType

try:
    import _testcapi
except ImportError:  # pragma: no cover - a build without the test module
    _testcapi = None

HAS_VECTORCALL = _testcapi is not None and hasattr(_testcapi, "pyobject_vectorcall")

ONE, FROM = "one", "from"  # allocation k failing alone (k, k + 1), every one from k on (k, 0)


# --------------------------------------------------------------------------- what the scenarios work on


def rendered(path, config, width):
    return ("image", path, width)


class Env:
    """A store over a few recipes, the module with its globals, and the names
    the calls use. `patch` (a pytest MonkeyPatch) rebinds the module's
    globals; in-process checks undo it after the test, a child never does."""

    def __init__(self, module, images, patch):
        self.module = module
        self.images = images
        self.patch = patch
        self.RecipesStore = module.RecipesStore
        self.result = object()
        self.kwargs = {"a": 1, "b": 2}
        self.recipe = lambda a, b: self.result
        self.logger = DistinctLinesLogger()
        self.config = Config(current_template_types=[OutputType.MD, OutputType.DOC], images_dir=images)
        self.mapping = {"foo": [self.recipe, self.kwargs], "missing": [None, {}], "none": [self.recipe, None]}
        self.store = self.new_store()
        present = os.path.join(images, "present.png")
        with open(present, "wb") as out:
            out.write(b"png")
        patch.setattr(module, "plt", types.SimpleNamespace(close=lambda figure: None))
        patch.setattr(module, "image_path_to_template_var", rendered)
        self.names = {
            "store": self.store, "S": self.RecipesStore, "name": "foo", "missing": "missing", "none": "none",
            "unknown": "unknown", "absent": os.path.join(images, "absent.png"), "present": present,
            "relative": "not-there.png", "desc": "d", "width": 9, "mapping": self.mapping, "config": self.config,
            "logger": self.logger,
        }
        if HAS_VECTORCALL:
            self.names["vectorcall"] = _testcapi.pyobject_vectorcall

    def new_store(self, mapping=None, config=None, logger=None, **attrs):
        store = self.RecipesStore(self.mapping if mapping is None else mapping,
                                  self.config if config is None else config,
                                  self.logger if logger is None else logger)
        vars(store).update(attrs)
        return store

    def set_global(self, name, value):
        self.patch.setattr(self.module, name, value)

    def del_global(self, name):
        self.patch.delattr(self.module, name)

    def watched(self):
        """The objects every scenario shares: the environment's, the class's
        functions and the module's globals."""
        functions = [vars(self.RecipesStore)[name] for name in FUNCTIONS]
        globals_ = [getattr(self.module, name) for name in GLOBALS if hasattr(self.module, name)]
        return [self.store, self.RecipesStore, self.result, self.kwargs, self.recipe, self.logger, self.config,
                self.mapping, *self.mapping.values(), "foo", OutputType.DOC, OutputType.MD, *functions, *globals_]


# --------------------------------------------------------------------------- outcomes


class Returns:
    """The call returns a result for which check(result) is true."""

    def __init__(self, check):
        self.check = check

    def untouched(self, ok, value):
        return ok and bool(self.check(value))


class Raises:
    """The call raises `type` with exactly `message`."""

    def __init__(self, type, message):
        self.type, self.message = type, message

    def untouched(self, ok, value):
        return not ok and type(value) is self.type and str(value) == self.message

    def __repr__(self):
        return "Raises({}, {!r})".format(self.type.__name__, self.message)


class RaisesSame:
    """The call raises the very object `error` that the code it called raised."""

    def __init__(self, error):
        self.error = error

    def untouched(self, ok, value):
        return not ok and value is self.error


def raised_by(call):
    """Raises() of what `call`, plain Python code, raises: the error the module
    passes on unchanged, with the text this interpreter gives it."""
    try:
        call()
    except Exception as error:
        return Raises(type(error), str(error))
    raise AssertionError("{} did not raise".format(call))


# --------------------------------------------------------------------------- cases and the registry


class Case:
    """A built scenario. calls: label -> expression over `names` (the Env's
    names, updated with the Case's own); expected: Returns, Raises or
    RaisesSame; watched: objects beyond Env.watched() whose reference counts
    must come back; logged: the logger's lines after the calls; before: run
    before each attempt of a sweep, outside the failing allocations."""

    def __init__(self, calls, expected, watched=(), names=None, logged=(), before=None):
        # None (a default left unset) is shared by everything: not watched.
        self.calls, self.expected, self.watched = calls, expected, [obj for obj in watched if obj is not None]
        self.names, self.logged, self.before = dict(names or {}), sorted(logged), before


class Scenario:
    """swept: tests/proofs/test_oom.py sweeps it; modes: the sweep's modes;
    calls: about how many calls a round of the reference-count check makes;
    blocks, objects: whether that check holds sys.getallocatedblocks() and
    the number of objects the collector tracks to come back;
    fresh: it runs in a fresh interpreter, before the module is loaded;
    baseline: for the leak hunt, where the interpreter (or matplotlib) itself
    keeps something per call, the same calls without the module
    (PLAIN_STORE, or a builder of a Case of plain Python), whose growth
    the module's is measured against; hunt_calls: how many times a round of
    the leak hunt calls every form; size_calls: how many calls in all the
    process-size proof (tests/proofs/test_memory.py) makes."""

    def __init__(self, name, build, swept, modes, calls, blocks, objects, fresh, baseline, hunt_calls,
                 size_calls):
        self.name, self.build, self.swept, self.modes, self.calls = name, build, swept, modes, calls
        self.blocks, self.objects, self.fresh, self.baseline = blocks, objects, fresh, baseline
        self.hunt_calls, self.size_calls = hunt_calls, size_calls


SCENARIOS = {}


# The scenario's own build, on an Env over bench/plain_store.py: the same
# calls in plain Python.
PLAIN_STORE = "plain store"


def scenario(name, swept=False, modes=(FROM, ONE), calls=200, blocks=True, objects=True, fresh=False,
             baseline=None, hunt_calls=1, size_calls=100_000):
    def register(build):
        assert name not in SCENARIOS, name
        SCENARIOS[name] = Scenario(name, build, swept, modes, calls, blocks, objects, fresh, baseline, hunt_calls,
                                   size_calls)
        return build

    return register


def forms(function, *args, store="store", only=None):
    """The ways of calling `function` with the named arguments `args` (names
    of the Case): through a store, through the class, by keyword, and through
    pyobject_vectorcall with the later half by keyword."""
    params = PARAMS[function][: len(args)]
    keywords = ", ".join("{}={}".format(p, a) for p, a in zip(params, args))
    split = len(args) // 2
    calls = {
        "instance": "{}.{}({})".format(store, function, ", ".join(args)),
        "class": "S.{}({})".format(function, ", ".join([store, *args])),
        "keywords": "S.{}({})".format(function, ", ".join(["self=" + store, keywords]) if keywords else
                                      "self=" + store),
    }
    if HAS_VECTORCALL:
        kwnames = tuple(params[split:]) or None
        calls["vectorcall"] = "vectorcall(S.{}, ({},), {!r})".format(function, ", ".join([store, *args]), kwnames)
    return {label: call for label, call in calls.items() if only is None or label in only}


def make_call(expression, names, prologue=""):
    """A function of no arguments that evaluates `expression` over `names`
    and returns (True, result) or (False, error). `prologue` runs first,
    inside the same frame."""
    namespace = dict(names)
    exec("def call():\n{}    try:\n        return True, {}\n    except BaseException as error:\n"
         "        return False, error\n".format(prologue, expression), namespace)
    return namespace["call"]


# --------------------------------------------------------------------------- __init__


@scenario("init", swept=True)
def _(env):
    return Case(forms("__init__", "mapping", "config", "logger"), Returns(lambda r: r is None))


@scenario("init-self-without-attributes")
def _(env):
    plain = object()
    return Case({"class": "S.__init__(plain, mapping, config, logger)"},
                raised_by(lambda: setattr(object(), "recipes", None)), [plain], {"plain": plain})


@scenario("init-setattr-raises")
def _(env):
    error = Boom()

    class Refusing(env.RecipesStore):
        def __setattr__(self, name, value):
            if name == "logger":
                error.__traceback__ = None
                raise error
            object.__setattr__(self, name, value)

    store = Refusing.__new__(Refusing)
    return Case(forms("__init__", "mapping", "config", "logger", store="refusing"), RaisesSame(error),
                [store, Refusing, error], {"refusing": store})


# --------------------------------------------------------------------------- is_docx


@scenario("is_docx", swept=True)
def _(env):
    return Case(forms("is_docx"), Returns(lambda r: r is True), [env.config.current_template_types])


def _is_docx(env, expected, config=None, watched=(), **attrs):
    store = env.new_store(config=config, **attrs)
    return Case(forms("is_docx", store="docx"), expected, [store, config, *watched], {"docx": store})


@scenario("is_docx-odd-eq-result")
def _(env):
    answer = object()

    class Odd:
        def __eq__(self, other):
            return answer

    odd = Odd()
    return _is_docx(env, Returns(lambda r: r is answer), Config(current_template_types=(odd,)), [odd, answer])


@scenario("is_docx-sequence-class")
def _(env):
    class Types:
        def __len__(self):
            return 3

        def __getitem__(self, index):
            return OutputType.DOC if index == 2 else None

    types_ = Types()
    return _is_docx(env, Returns(lambda r: r is True), Config(current_template_types=types_), [types_])


@scenario("is_docx-no-config")
def _(env):
    case = _is_docx(env, Raises(AttributeError, "'RecipesStore' object has no attribute 'config'"))
    del case.names["docx"].config
    return case


@scenario("is_docx-no-types")
def _(env):
    config = types.SimpleNamespace()
    return _is_docx(env, raised_by(lambda: config.current_template_types), config)


@scenario("is_docx-empty-types")
def _(env):
    return _is_docx(env, raised_by(lambda: [][-1]), Config(current_template_types=[]))


@scenario("is_docx-types-not-indexable")
def _(env):
    types_ = object()
    return _is_docx(env, raised_by(lambda: types_[-1]), Config(current_template_types=types_))


@scenario("is_docx-no-OutputType", swept=True)
def _(env):
    env.del_global("OutputType")
    return Case(forms("is_docx"), Raises(NameError, "name 'OutputType' is not defined"))


@scenario("is_docx-no-DOC")
def _(env):
    output_type = types.SimpleNamespace()
    env.set_global("OutputType", output_type)
    return Case(forms("is_docx"), raised_by(lambda: output_type.DOC))


def _class_with_getattr_hook(answer=None, error=None):
    def __getattr__(cls, name):
        if error is not None:
            error.__traceback__ = None
            raise error
        return answer

    meta = type("Meta", (type,), {"__getattr__": __getattr__})
    return meta("OT", (), {}), [meta, __getattr__]


@scenario("is_docx-DOC-from-metaclass-hook")
def _(env):
    cls, held = _class_with_getattr_hook(answer=OutputType.DOC)
    env.set_global("OutputType", cls)
    return Case(forms("is_docx"), Returns(lambda r: r is True), [cls, *held])


@scenario("is_docx-metaclass-hook-raises")
def _(env):
    error = Boom()
    cls, held = _class_with_getattr_hook(error=error)
    env.set_global("OutputType", cls)
    return Case(forms("is_docx"), RaisesSame(error), [cls, *held, error])


@scenario("is_docx-eq-raises")
def _(env):
    error = Boom()

    class Bad:
        __eq__ = raising(error)

    bad = Bad()
    return _is_docx(env, RaisesSame(error), Config(current_template_types=[bad]), [bad, error])


# --------------------------------------------------------------------------- _run_recipe_by_name


@scenario("run", swept=True)
def _(env):
    return Case(forms("_run_recipe_by_name", "name"), Returns(lambda r: r is env.result))


def _run(env, entry, expected, watched=(), key="foo", **store_args):
    store = env.new_store(mapping={key: entry}, **store_args)
    return Case(forms("_run_recipe_by_name", "key", store="runner"), expected, [store, entry, key, *watched],
                {"runner": store, "key": key})


@scenario("run-fresh-keyword-values")
def _(env):
    # Keys and values of their own (not small ints or interned names, which
    # are shared so widely that one reference more or less never shows), on
    # the keyword stack the store hands to a recipe.
    keys = ["".join(["key", str(i)]) for i in range(3)]
    values = [object(), [1, 2], 10 ** 30]
    kwargs = dict(zip(keys, values))
    return _run(env, [lambda **given: env.result, kwargs], Returns(lambda r: r is env.result), [kwargs, *keys, *values])


@scenario("run-many-keywords")
def _(env):
    # More keywords than a call's small stack holds.
    def recipe(**given):
        return given

    kwargs = {"".join(["k", str(i)]): i for i in range(40)}
    return _run(env, [recipe, kwargs], Returns(lambda r: r == kwargs and r is not kwargs), [recipe, kwargs])


@scenario("run-str-subclass-key")
def _(env):
    def recipe(**given):
        return given

    key = StrSub("a")
    return _run(env, [recipe, {key: 1}], Returns(lambda r: r == {"a": 1}), [recipe, key])


@scenario("run-kwargs-key-not-str")
def _(env):
    def recipe(**given):
        return given

    return _run(env, [recipe, {1: 2}], raised_by(lambda: recipe(**{1: 2})), [recipe])


@scenario("run-pairs-and-tuple-entry")
def _(env):
    pairs = [("a", 1), ("b", 2)]
    return _run(env, (env.recipe, pairs), Returns(lambda r: r is env.result), [pairs])


@scenario("run-dict-subclass-kwargs")
def _(env):
    class Kwargs(dict):
        pass

    kwargs = Kwargs(a=1, b=2)
    return _run(env, [env.recipe, kwargs], Returns(lambda r: r is env.result), [kwargs])


@scenario("run-no-recipes")
def _(env):
    case = _run(env, [env.recipe, {}], Raises(AttributeError, "'RecipesStore' object has no attribute 'recipes'"))
    del case.names["runner"].recipes
    return case


@scenario("run-unknown-name")
def _(env):
    return Case(forms("_run_recipe_by_name", "nope"), Raises(KeyError, "'nope'"), names={"nope": "nope"})


@scenario("run-entry-not-indexable")
def _(env):
    # An int of its own: a small one is shared too widely to watch.
    return _run(env, 10 ** 30, Raises(TypeError, "'int' object is not subscriptable"))


@scenario("run-entry-too-short")
def _(env):
    return _run(env, [env.recipe], raised_by(lambda: [env.recipe][1]))


@scenario("run-missing-recipe", swept=True)
def _(env):
    return Case(forms("_run_recipe_by_name", "missing"), Raises(LookupError, "Couldn't find Tarvek recipe 'missing'"),
                logged=["Couldn't find Tarvek recipe 'missing'"])


@scenario("run-missing-recipe-odd-name")
def _(env):
    class Name:
        def __format__(self, spec):
            return "odd"

    case = _run(env, [None, None], Raises(LookupError, "Couldn't find Tarvek recipe 'odd'"), key=Name())
    case.logged = ["Couldn't find Tarvek recipe 'odd'"]
    return case


@scenario("run-missing-recipe-no-error-method")
def _(env):
    logger = object()
    return _run(env, [None, {}], Raises(AttributeError, "'object' object has no attribute 'error'"), [logger],
                logger=logger)


@scenario("run-missing-recipe-format-raises")
def _(env):
    error = Boom()

    class Name:
        __format__ = raising(error)

    return _run(env, [None, {}], RaisesSame(error), [error], key=Name())


@scenario("run-missing-recipe-error-raises")
def _(env):
    error = Boom()
    logger = types.SimpleNamespace(error=raising(error))
    return _run(env, [None, {}], RaisesSame(error), [logger, error], logger=logger)


@scenario("run-kwargs-none", swept=True)
def _(env):
    return Case(forms("_run_recipe_by_name", "none"), Raises(TypeError, "argument after ** must be a mapping, "
                                                                        "not NoneType"))


@scenario("run-kwargs-refused-by-dict")
def _(env):
    return _run(env, [env.recipe, 5], raised_by(lambda: dict(5)))


@scenario("run-recipe-raises")
def _(env):
    error = Boom()
    recipe = raising(error)
    return _run(env, [recipe, env.kwargs], RaisesSame(error), [recipe, error])


@scenario("run-recipe-not-callable")
def _(env):
    # An int of its own: a small one is shared too widely to watch.
    recipe = 10 ** 30
    return _run(env, [recipe, {}], raised_by(lambda: recipe()))


@scenario("run-recipe-refuses-keyword")
def _(env):
    def recipe():
        pass

    return _run(env, [recipe, {"zzz": 1}], raised_by(lambda: recipe(zzz=1)), [recipe])


# --------------------------------------------------------------------------- text_recipe, table_recipe


@scenario("text", swept=True)
def _(env):
    return Case(forms("text_recipe", "name"), Returns(lambda r: r is env.result))


@scenario("text-missing-recipe", swept=True)
def _(env):
    return Case(forms("text_recipe", "missing"), Raises(LookupError, "Couldn't find Tarvek recipe 'missing'"),
                logged=["Couldn't find Tarvek recipe 'missing'"])


@scenario("text-unknown-name", swept=True)
def _(env):
    return Case(forms("text_recipe", "unknown"), Raises(KeyError, "'unknown'"))


@scenario("text-no-runner")
def _(env):
    other = types.SimpleNamespace()
    return Case({"class": "S.text_recipe(other, name)"}, raised_by(lambda: other._run_recipe_by_name), [other],
                {"other": other})


@scenario("text-runner-raises")
def _(env):
    error = Boom()
    store = env.new_store(_run_recipe_by_name=raising(error))
    return Case(forms("text_recipe", "name", store="runner"), RaisesSame(error), [store, error], {"runner": store})


@scenario("table", swept=True)
def _(env):
    env.set_global("format_table", lambda table, config, table_name: (table, table_name))
    return Case(forms("table_recipe", "name"), Returns(lambda r: r == (env.result, "custom_recipe_table_foo")))


@scenario("table-no-format_table", swept=True)
def _(env):
    env.del_global("format_table")
    return Case(forms("table_recipe", "name"), Raises(NameError, "name 'format_table' is not defined"))


@scenario("table-no-config")
def _(env):
    env.set_global("format_table", lambda table, config, table_name: (table, table_name))
    store = env.new_store()
    del store.config
    return Case(forms("table_recipe", "name", store="bare"), Raises(
        AttributeError, "'RecipesStore' object has no attribute 'config'"), [store], {"bare": store})


@scenario("table-name-format-raises")
def _(env):
    error = Boom()

    class Name:
        def __hash__(self):
            return 1

        __format__ = raising(error)

    name = Name()
    store = env.new_store(mapping={name: env.mapping["foo"]})
    return Case(forms("table_recipe", "odd", store="odd_store"), RaisesSame(error), [store, name, error],
                {"odd_store": store, "odd": name})


@scenario("table-format_table-raises")
def _(env):
    error = Boom()
    env.set_global("format_table", raising(error))
    return Case(forms("table_recipe", "name"), RaisesSame(error), [error])


# --------------------------------------------------------------------------- chart_recipe


def _chart(env, fig, expected, watched=(), config=None, **attrs):
    """A store whose recipe "fig" returns `fig`."""
    env.mapping["fig"] = entry = [lambda: fig, {}]
    store = env.new_store(config=config, **attrs)
    return Case(forms("chart_recipe", "fig", store="charts"), expected, [store, fig, entry, config, *watched],
                {"charts": store, "fig": "fig"})


@scenario("chart", swept=True)
def _(env):
    return _chart(env, Figure(), Returns(lambda r: r[0] == "image" and r[2] == 180))


@scenario("chart-missing-file", swept=True)
def _(env):
    # The placeholder is the one text object every time.
    placeholder = env.store._get_existing_plot_dict(env.names["absent"], "")[0]["rendered_image"]
    assert placeholder == PLACEHOLDER
    return _chart(env, Figure(write=False), Returns(lambda r: r is placeholder), [placeholder])


# matplotlib keeps about 180 references and 10 blocks more with every figure
# made and saved, and about 120 and 8 with every save of one figure, for as
# long as the leak hunt runs, as much for the plain store (PLAIN_STORE).
@scenario("chart-real-figure", calls=20, blocks=False, baseline=PLAIN_STORE)
def _(env):
    # A new figure per call, closed by the store. matplotlib's own caches keep
    # growing for a while with every real figure drawn (as much when the
    # figure is saved from Python): held to the reference counts and the
    # tracked objects only.
    import matplotlib.pyplot as plt

    def recipe():
        return plt.figure(figsize=(1, 1), dpi=10)

    env.set_global("plt", plt)
    env.set_global("image_path_to_template_var", env.module.image_path_to_template_var)
    store = env.new_store(mapping={"foo": [recipe, {}]})
    return Case({"instance": "real.chart_recipe(name) if not plt.get_fignums() else 'a figure left open'"},
                Returns(lambda r: r[0] == "image"), [store, recipe], {"real": store, "plt": plt})


@scenario("chart-real-figure-saved-again", swept=True, modes=(ONE,), calls=20, blocks=False, baseline=PLAIN_STORE)
def _(env):
    # With every allocation failing from k on, deep inside matplotlib's Python
    # code, the interpreter itself gives up: 3.8 aborts ("Cannot recover from
    # MemoryErrors while normalizing exceptions", once its 16 spare
    # MemoryError objects are in use: CPython's own
    # test_recursion_normalizing_with_no_memory expects that abort), 3.13.0
    # loops in its exception unwinding, 3.14 and 3.15 crash (SIGSEGV); plain
    # Python's savefig does the same (oom_interpreter_faults.py savefig-from).
    # So the sweep takes (k, k + 1) only: the module's own code meets (k, 0)
    # in the chart scenarios with a figure written in Python.
    import matplotlib.pyplot as plt
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    figure = plt.figure(figsize=(0.3, 0.3), dpi=10)
    env.set_global("plt", plt)

    def fresh_renderer():
        # The Agg renderer that the canvas keeps for the figure keeps what a
        # draw that failed midway left in it, and from some failed
        # allocation on, every later savefig raises OverflowError ("Exceeded
        # cell block limit in Agg"), untouched or not (plain Python's savefig
        # does the same: oom_interpreter_faults.py savefig-errors). Each
        # attempt draws on a new canvas and renderer, made before the hooks
        # go in (plt.close leaves some versions' figure a canvas without one).
        FigureCanvasAgg(figure).get_renderer()

    case = _chart(env, figure, Returns(lambda r: r[0] == "image"))
    # One form only: it is by far the longest sweep, and the form changes
    # nothing past the binding, which the other scenarios sweep.
    case.calls = {"instance": case.calls["instance"]}
    case.before = fresh_renderer
    # After failed draws matplotlib keeps references to the figure of its own
    # (3.11, 3.12: 12 -> 16); the figures written in Python of the other
    # chart scenarios hold the module's chart path to the figure's count.
    case.watched.remove(figure)
    return case


@scenario("chart-recipe-returns-none")
def _(env):
    return _chart(env, None, Raises(AttributeError, "'NoneType' object has no attribute 'savefig'"))


@scenario("chart-no-os", swept=True)
def _(env):
    env.del_global("os")
    return Case(forms("chart_recipe", "name"), Raises(NameError, "name 'os' is not defined"))


@scenario("chart-no-images-dir")
def _(env):
    config = types.SimpleNamespace()
    return _chart(env, Figure(), raised_by(lambda: config.images_dir), config=config)


@scenario("chart-no-uuid")
def _(env):
    env.del_global("uuid")
    return _chart(env, Figure(), Raises(NameError, "name 'uuid' is not defined"))


@scenario("chart-uuid4-raises")
def _(env):
    error = Boom()
    env.set_global("uuid", types.SimpleNamespace(uuid4=raising(error)))
    return _chart(env, Figure(), RaisesSame(error), [error])


@scenario("chart-uuid-format-raises")
def _(env):
    error = Boom()

    class Value:
        __format__ = raising(error)

    value = Value()
    env.set_global("uuid", types.SimpleNamespace(uuid4=lambda: value))
    return _chart(env, Figure(), RaisesSame(error), [error, value])


@scenario("chart-join-refuses-images-dir")
def _(env):
    return _chart(env, Figure(), raised_by(lambda: os.path.join(5, "chart.png")), config=Config(images_dir=5))


@scenario("chart-savefig-raises")
def _(env):
    error = Boom()
    return _chart(env, types.SimpleNamespace(savefig=raising(error)), RaisesSame(error), [error])


@scenario("chart-close-raises")
def _(env):
    error = Boom()
    env.set_global("plt", types.SimpleNamespace(close=raising(error)))
    return _chart(env, Figure(), RaisesSame(error), [error])


@scenario("chart-lookup-raises")
def _(env):
    error = Boom()
    return _chart(env, Figure(), RaisesSame(error), [error], _get_existing_plot_dict=raising(error))


for _label, _result, _error in [("not-subscriptable", 5, "'int' object is not subscriptable"),
                                ("empty", (), "tuple index out of range"),
                                ("no-rendered-image", ({},), "'rendered_image'")]:

    def _build(env, result=_result, message=_error):
        error = raised_by(lambda: result[0]["rendered_image"])
        assert error.message == message
        return _chart(env, Figure(), error, _get_existing_plot_dict=lambda path, desc: result)

    scenario("chart-lookup-result-" + _label)(_build)


# --------------------------------------------------------------------------- what an error carries
#
# Errors made afresh by each call, so that every call adds the module's
# traceback entries and (3.11 and later) the recipe's note to a new error.


def _fresh_errors(text):
    def recipe():
        raise Boom(text)

    return recipe


@scenario("context-fresh-error", swept=True)
def _(env):
    return _run(env, [_fresh_errors("fresh"), {}], Raises(Boom, "fresh"))


@scenario("context-recipe-renders-a-failing-recipe", swept=True)
def _(env):
    # Two recipes' notes and four entries on one error.
    store = env.new_store(mapping={})
    store.recipes.update(outer=[lambda: store.text_recipe("inner"), {}], inner=[_fresh_errors("inner"), {}])
    return Case(forms("text_recipe", "outer_name", store="nesting"), Raises(Boom, "inner"), [store],
                {"nesting": store, "outer_name": "outer"})


@scenario("context-notes-not-a-list", swept=True)
def _(env):
    # add_note refuses the error: it goes on without the note.
    def recipe():
        error = Boom("odd notes")
        error.__notes__ = ()
        raise error

    return _run(env, [recipe, {}], Raises(Boom, "odd notes"), [recipe])


# --------------------------------------------------------------------------- _get_existing_plot_dict


@scenario("plot-dict-missing-file", swept=True)
def _(env):
    return Case(forms("_get_existing_plot_dict", "absent", "desc"), Returns(
        lambda r: r == ({"desc": "d", "absolute_path": env.names["absent"], "rendered_image": PLACEHOLDER}, False)))


@scenario("plot-dict-relative", swept=True)
def _(env):
    return Case(forms("_get_existing_plot_dict", "relative", "desc", "width"), Returns(
        lambda r: r[1] is False and r[0]["absolute_path"] == os.path.abspath("not-there.png")))


@scenario("plot-dict-exists", swept=True)
def _(env):
    desc, width = object(), object()
    return Case(forms("_get_existing_plot_dict", "present", "own_desc", "own_width"), Returns(
        lambda r: r[1] is True and r[0]["rendered_image"] == ("image", env.names["present"], width)
        and r[0]["absolute_path"] is env.names["present"] and r[0]["desc"] is desc),
        [desc, width, env.names["present"]], {"own_desc": desc, "own_width": width})


@scenario("plot-dict-missing-relative-no-config")
def _(env):
    store = env.new_store()
    del store.config
    return Case(forms("_get_existing_plot_dict", "relative", "desc", store="bare"), Returns(
        lambda r: r[1] is False and r[0]["rendered_image"] == PLACEHOLDER), [store], {"bare": store})


@scenario("plot-dict-exists-no-config")
def _(env):
    store = env.new_store()
    del store.config
    return Case(forms("_get_existing_plot_dict", "present", "desc", store="bare"), Raises(
        AttributeError, "'RecipesStore' object has no attribute 'config'"), [store], {"bare": store})


@scenario("plot-dict-no-host-function", swept=True)
def _(env):
    env.del_global("image_path_to_template_var")
    return Case(forms("_get_existing_plot_dict", "present", "desc"),
                Raises(NameError, "name 'image_path_to_template_var' is not defined"))


@scenario("plot-dict-path-refused")
def _(env):
    return Case(forms("_get_existing_plot_dict", "five", "desc"), raised_by(lambda: os.path.isabs(5)),
                names={"five": 5})


@scenario("plot-dict-truth-raises")
def _(env):
    error = Boom()

    class Bad:
        __bool__ = raising(error)

    bad = Bad()
    env.set_global("os", types.SimpleNamespace(path=types.SimpleNamespace(isabs=lambda path: bad)))
    return Case(forms("_get_existing_plot_dict", "present", "desc"), RaisesSame(error), [bad, error])


@scenario("plot-dict-host-raises")
def _(env):
    error = Boom()
    env.set_global("image_path_to_template_var", raising(error))
    return Case(forms("_get_existing_plot_dict", "present", "desc"), RaisesSame(error), [error])


# --------------------------------------------------------------------------- binding errors
#
# One call per message (and per function for the count), through a store, the
# class and pyobject_vectorcall, with the argument objects watched.


def binding(function, positional, keywords, message):
    def build(env):
        args = ", ".join([*positional, *("{}={}".format(k, v) for k, v in keywords)])
        stack = ", ".join(["store", *positional, *(v for _, v in keywords)]) + ","
        calls = {
            "instance": "store.{}({})".format(function, args),
            "class": "S.{}({})".format(function, ", ".join(["store", args]) if args else "store"),
        }
        if HAS_VECTORCALL:
            calls["vectorcall"] = "vectorcall(S.{}, ({}), {!r})".format(
                function, stack, tuple(k for k, _ in keywords) or None)
        return Case(calls, Raises(TypeError, message))

    return build


for _function, _positional, _keywords, _message, _swept in [
    ("__init__", ["mapping"], [], count_message("__init__", "exactly", 4, 2), True),
    ("__init__", ["mapping", "config", "logger", "name"], [], count_message("__init__", "exactly", 4, 5), False),
    ("is_docx", ["name"], [], count_message("is_docx", "exactly", 1, 2), True),
    ("_run_recipe_by_name", [], [("nme", "name")], count_message("_run_recipe_by_name", "exactly", 2, 1), False),
    ("_run_recipe_by_name", [], [], count_message("_run_recipe_by_name", "exactly", 2, 1), False),
    ("text_recipe", [], [], count_message("text_recipe", "exactly", 2, 1), True),
    ("table_recipe", [], [("nme", "name")], count_message("table_recipe", "exactly", 2, 1), True),
    ("chart_recipe", ["name", "name"], [], count_message("chart_recipe", "exactly", 2, 3), False),
    ("_get_existing_plot_dict", ["present"], [("width", "width")],
     count_message("_get_existing_plot_dict", "at least", 3, 2), True),
    ("_get_existing_plot_dict", ["present", "desc", "width", "width"], [],
     count_message("_get_existing_plot_dict", "at most", 4, 5), True),
    ("text_recipe", ["name"], [("name", "name")], "text_recipe() got multiple values for keyword argument 'name'",
     True),
    ("text_recipe", ["name", "name"], [], count_message("text_recipe", "exactly", 2, 3), False),
    ("table_recipe", ["name"], [("name", "name")], "table_recipe() got multiple values for keyword argument 'name'",
     False),
    ("text_recipe", ["name"], [("nme", "name")], "text_recipe() got an unexpected keyword argument 'nme'", True),
    ("table_recipe", [], [("name", "name"), ("zzz", "name")], "table_recipe() got an unexpected keyword argument "
                                                              "'zzz'", False),
    ("chart_recipe", [], [("name", "name"), ("nme", "name")],
     "chart_recipe() got an unexpected keyword argument 'nme'", True),
]:
    scenario("binding-{}-{}-{}".format(_function, len(_positional), "-".join(k for k, _ in _keywords)),
             swept=_swept)(binding(_function, _positional, _keywords, _message))


if HAS_VECTORCALL:

    @scenario("binding-keywords-must-be-strings", swept=True)
    def _(env):
        key = (1, 2)
        return Case({"vectorcall": "vectorcall(S.text_recipe, (store, name, 3), (key,))"},
                    Raises(TypeError, "text_recipe() keywords must be strings"), [key], {"key": key})

    @scenario("binding-name-given-twice", swept=True)
    def _(env):
        return Case({"vectorcall": "vectorcall(S._run_recipe_by_name, (store, name, name), ('name', 'name'))"},
                    Raises(TypeError, "_run_recipe_by_name() got multiple values for keyword argument 'name'"))


@scenario("binding-keywords-must-be-strings-from-a-dict")
def _(env):
    # A mapping with a key that is not a str, spread into the call.
    # From 3.13 the interpreter refuses the keys before the callee sees
    # them, with its own text, as for a Python function of the same name.
    keywords = {1: 2}

    def _get_existing_plot_dict(self, path, desc, width=180):
        pass

    return Case({"instance": "store._get_existing_plot_dict(present, desc, **keywords)",
                 "class": "S._get_existing_plot_dict(store, present, desc, **keywords)"},
                raised_by(lambda: _get_existing_plot_dict(None, "p", "d", **{1: 2})), [keywords],
                {"keywords": keywords})


# --------------------------------------------------------------------------- pickling and copying


def _picklable_store(env):
    """A store whose recipes, configuration and logger pickle by reference."""
    return env.new_store(mapping={"foo": [len, {}]}, config=Config(images_dir=env.images),
                         logger=DistinctLinesLogger())


def _round_trip(pickler, unpickler, function, store):
    def call():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            buffer = io.BytesIO()
            pickler(buffer, protocol).dump((function, store, store.chart_recipe))
            buffer.seek(0)
            loaded, copied, method = unpickler(buffer).load()
            if loaded is not function or method.__self__ is not copied:
                return "pickle {}: {!r} {!r}".format(protocol, loaded, method)
        return "whole"

    return call


# A round of the pickle scenarios' leak hunt pickles this many times. Now and
# then pickling keeps one block more than the plain store in every round, even
# of one call (a failed dumps on 3.15's debug build: 2 against 1, five rounds
# running), while over 10000 failed dumps the module's keep 36 to 60 blocks in
# all: a leak (one per call) shows as PICKLE_HUNT_CALLS in every round.
PICKLE_HUNT_CALLS = 20


for _label, (_pickler, _unpickler) in PICKLERS.items():

    def _build(env, pickler=_pickler, unpickler=_unpickler):
        store = _picklable_store(env)
        return Case({"round-trip": "round_trip()"}, Returns(lambda r: r == "whole"),
                    [store, vars(store)["recipes"], vars(store)["config"]],
                    {"round_trip": _round_trip(pickler, unpickler, env.RecipesStore.text_recipe, store)})

    # From 3.10 on, the blocks that pickling and unpickling leave held wander
    # by tens to hundreds per 200 rounds for thousands of rounds before they
    # settle, as much for the same class written in Python (on 3.13 they are
    # new strings that pickle made for the names it looked up, kept by the
    # interpreter's caches). The reference counts, the tracked objects and
    # LeakSanitizer still hold these scenarios.
    # The leak hunt of 3.15's debug build sees pickling keep a few references
    # and blocks per round for as long as it runs, as much for the plain store.
    # A call pickles three objects in every protocol and loads them back: a
    # tenth of the calls of the size proof still makes more dumps than the
    # others make calls.
    scenario("pickle-function-store-method-" + _label.lower(), blocks=sys.version_info < (3, 10),
             baseline=PLAIN_STORE, hunt_calls=PICKLE_HUNT_CALLS, size_calls=10_000)(_build)


@scenario("pickle-function-store-method", swept=True, blocks=False, baseline=PLAIN_STORE,
          hunt_calls=PICKLE_HUNT_CALLS)
def _(env):
    # The C pickler in one protocol, in one call expression: the form the
    # allocation-failure sweep takes. Swept, the pickler's caches keep a few
    # blocks on 3.8 too (25 in a forked child of the whole suite, under 20
    # alone): held to the reference counts.
    store = _picklable_store(env)
    function = env.RecipesStore.text_recipe
    return Case({"round-trip": "loads(dumps((function, pickled, pickled.chart_recipe), 4))"}, Returns(
        lambda r: r[0] is function and type(r[1]) is env.RecipesStore and r[2].__self__ is r[1]), [store, function],
        {"pickled": store, "function": function, "dumps": pickle.dumps, "loads": pickle.loads})


@scenario("pickle-function-no-longer-found", blocks=sys.version_info < (3, 10), baseline=PLAIN_STORE,
          hunt_calls=PICKLE_HUNT_CALLS)
def _(env):
    function = env.RecipesStore.text_recipe
    env.set_global("RecipesStore", type("Other", (), {}))

    # A Python function of the same names, pickled the same way, gives this
    # interpreter's text (it changed in 3.14), with its own repr in it.
    def stand_in():
        pass

    stand_in.__module__, stand_in.__qualname__ = env.module.__name__, "RecipesStore.text_recipe"
    expected = raised_by(lambda: pickle.dumps(stand_in, 4))
    expected.message = expected.message.replace(repr(stand_in), repr(function))
    return Case({"dumps": "dumps(function, 4)"}, expected, [function], {"function": function, "dumps": pickle.dumps})


@scenario("copy-deepcopy")
def _(env):
    store = _picklable_store(env)
    context = {"recipes": store, "text": env.RecipesStore.text_recipe, "chart": store.chart_recipe}

    def call():
        if copy.copy(env.RecipesStore.text_recipe) is not env.RecipesStore.text_recipe:
            return "copy made a new function"
        copied = copy.deepcopy(context)
        return copied["text"] is env.RecipesStore.text_recipe and copied["chart"].__self__ is copied["recipes"]

    return Case({"copies": "copies()"}, Returns(lambda r: r is True), [store, context], {"copies": call})


# --------------------------------------------------------------------------- weak references, attributes


@scenario("weakref-function", swept=True)
def _(env):
    function = env.RecipesStore.chart_recipe
    died = []
    return Case({"ref": "ref(function, died.append)"}, Returns(lambda r: r() is function), [died, function],
                {"ref": weakref.ref, "function": function, "died": died})


@scenario("weakref-proxy")
def _(env):
    function = env.RecipesStore.chart_recipe
    return Case({"proxy": "proxy(function).__name__"}, Returns(lambda r: r == "chart_recipe"), [function],
                {"proxy": weakref.proxy, "function": function})


@scenario("weakmethod-dies-with-store")
def _(env):
    died = []

    def call():
        store = env.new_store()
        method = weakref.WeakMethod(store.text_recipe, died.append)
        called = method()("foo")
        del store
        return called is env.result and method() is None and died.pop() is method

    return Case({"weakmethod": "weakmethod()"}, Returns(lambda r: r is True), [died], {"weakmethod": call})


def _expect(error_type, call, *args):
    try:
        call(*args)
    except error_type:
        return
    raise AssertionError("{} did not raise {}".format(call, error_type.__name__))


@scenario("attribute-dict")
def _(env):
    function = env.RecipesStore.table_recipe
    value = object()

    def wrapper():
        pass

    def call():
        function.marker = value
        assert function.marker is value and vars(function) == {"marker": value}
        functools.update_wrapper(wrapper, function)
        assert wrapper.marker is value
        del function.marker, wrapper.marker
        _expect(AttributeError, delattr, function, "marker")
        _expect(AttributeError, setattr, function, "__name__", "other")
        function.__dict__ = {}
        _expect(TypeError, setattr, function, "__dict__", None)
        return vars(function)

    return Case({"attributes": "attributes()"}, Returns(lambda r: r == {}), [value, wrapper], {"attributes": call})


@scenario("annotations")
def _(env):
    function = env.RecipesStore.text_recipe
    hints = {"name": str}

    def call():
        assert typing.get_type_hints(function) == {}
        function.__annotations__ = hints
        assert function.__annotations__ is hints
        _expect(TypeError, setattr, function, "__annotations__", 5)
        del function.__annotations__
        return function.__annotations__

    return Case({"annotations": "annotations()"}, Returns(lambda r: r == {}), [hints], {"annotations": call})


# --------------------------------------------------------------------------- the load
#
# The module's create and exec steps as the import system calls them, with
# its entry in sys.modules set aside meanwhile. Once loaded, a load gives
# back the same module object (the import again after a removal from
# sys.modules); a failed load can only be a first one, in a fresh interpreter
# (fresh=True: the checks run it in a child of their own, on a BareEnv).
# tests/proofs/test_oom.py sweeps the first load in fresh interpreters
# (load_sweep.py).


class BareEnv:
    """What a scenario of a fresh interpreter has: no module loaded yet."""

    def __init__(self, patch):
        self.patch = patch
        self.names = {}
        self.logger = DistinctLinesLogger()

    def watched(self):
        return []


def _load_case(env, expected, watched=()):
    import _imp
    import builtins
    import uuid

    spec = importlib.util.find_spec(NAME)

    def load():
        kept = sys.modules.pop(NAME, None)
        try:
            module = _imp.create_dynamic(spec)
            _imp.exec_dynamic(module)
            return module
        finally:
            if kept is not None:
                sys.modules[NAME] = kept

    return Case({"load": "load()"}, expected, [builtins, uuid, *watched], {"load": load})


# Over a process's first loads, the interpreter keeps a few small blocks and
# references per load, fewer and fewer, then none: CPython's own
# _testmultiphase, loaded the same way, shows the same on 3.15's debug build,
# and a round of no loads at all can settle it. A failed load, which runs more
# of the import system, takes a few hundred loads to settle. A round of the
# leak hunt makes LOAD_HUNT_CALLS loads, so that a leak of the module's (at
# least one per load) shows as that many in every round, and the warm-up
# cannot. The reference check's two rounds make LOAD_CHECK_CALLS loads each:
# its measured round still meets stray blocks of the interpreter's now and
# then, a few per hundred loads, well below the quarter of the loads that it
# allows, and a leak shows as one per load.
LOAD_HUNT_CALLS = 50
LOAD_CHECK_CALLS = 1000


@scenario("load", calls=LOAD_CHECK_CALLS, hunt_calls=LOAD_HUNT_CALLS)
def _(env):
    return _load_case(env, Returns(lambda r: r is env.module), [env.module])


def _failed_multiphase_load(env):
    """A failed load of CPython's own multi-phase test module, whose exec
    step fails: the interpreter keeps a reference and a block per failed
    load of any such module (3.15's debug build)."""
    import _imp
    import importlib.machinery

    import _testmultiphase

    name = "_testmultiphase_exec_raise"
    loader = importlib.machinery.ExtensionFileLoader(name, _testmultiphase.__file__)
    spec = importlib.util.spec_from_file_location(name, _testmultiphase.__file__, loader=loader)
    expected = raised_by(lambda: _imp.exec_dynamic(_imp.create_dynamic(spec)))
    return Case({"load": "exec_dynamic(create_dynamic(spec))"}, expected, names={
        "exec_dynamic": _imp.exec_dynamic, "create_dynamic": _imp.create_dynamic, "spec": spec})


# The interpreter keeps objects and blocks for a failed load of any
# multi-phase module, varying from run to run (tests/proofs/test_oom.py
# BLOCKS_PER_FAILED_LOAD; the baseline here): the reference-count check holds
# this scenario to the reference counts, as tests/behaviour/test_load.py does.
@scenario("load-failed", fresh=True, blocks=False, objects=False, baseline=_failed_multiphase_load,
          hunt_calls=LOAD_HUNT_CALLS)
def _(env):
    import tarvek.utils.utils as host

    env.patch.delattr(host, "image_path_to_template_var")
    return _load_case(env, Raises(ImportError, "cannot import name image_path_to_template_var"),
                      [host, host.format_table])
