"""Every function, on its success path and on each way it can fail, called
many times: the reference count of every object involved comes back to where
it was, and neither the objects the garbage collector tracks nor the memory
blocks the interpreter has handed out grow with the number of calls."""
import copy
import functools
import gc
import io
import os
import pickle
import sys
import types
import typing
import weakref

import pytest

from standin import Config
from tarvek.base.enums import OutputType

CALLS = 200
PLACEHOLDER = "<<Image Not Available>>"

try:
    import _testcapi
except ImportError:  # pragma: no cover - a build without the test module
    _testcapi = None


class Boom(Exception):
    pass


def raising(error):
    """A callable that raises the one `error` object every time, with a
    fresh traceback each time (a kept one would grow with every raise)."""

    def call(*args, **kwargs):
        error.__traceback__ = None
        raise error

    return call


class Logger:
    def __init__(self):
        self.lines = 0

    def error(self, line):
        self.lines += 1


class Figure:
    """Saves a few bytes where it is told to; counts its closes."""

    def __init__(self, write=True):
        self.write = write
        self.saved = 0

    def savefig(self, path):
        self.saved += 1
        if self.write:
            with open(path, "wb") as out:
                out.write(b"png")


class Env:
    """What a scenario builds on: the class, the module, a config over a
    temporary images dir, and monkeypatch for module globals."""

    def __init__(self, RecipesStore, recipes, monkeypatch, tmp_path):
        self.RecipesStore = RecipesStore
        self.module = recipes
        self.monkeypatch = monkeypatch
        self.images = tmp_path
        self.result = object()
        self.recipe = lambda **kwargs: self.result
        self.kwargs = {"a": 1}
        self.entry = [self.recipe, self.kwargs]
        self.mapping = {"foo": self.entry}
        self.config = Config(recipes={}, current_template_types=[OutputType.MD, OutputType.DOC], images_dir=str(tmp_path))
        self.logger = Logger()
        self.name = "foo"

    def store(self, mapping=None, config=None, logger=None, **attrs):
        store = self.RecipesStore(
            self.mapping if mapping is None else mapping,
            self.config if config is None else config,
            self.logger if logger is None else logger,
        )
        vars(store).update(attrs)
        return store

    def watched(self, *extra):
        """The objects of the environment, the module's globals and the
        class's functions, plus `extra`."""
        module = self.module
        functions = [vars(self.RecipesStore)[name] for name in FUNCTIONS]
        globals_ = [getattr(module, name) for name in GLOBALS if hasattr(module, name)]
        return [
            self.RecipesStore, self.result, self.recipe, self.kwargs, self.entry, self.mapping,
            self.config, self.logger, self.name, OutputType.DOC, OutputType.MD, *functions, *globals_, *extra,
        ]


FUNCTIONS = ["__init__", "is_docx", "_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe",
             "_get_existing_plot_dict"]
GLOBALS = ["os", "uuid", "plt", "OutputType", "format_table", "image_path_to_template_var"]


def expect(error_type, call, *args, **kwargs):
    """Runs call(*args, **kwargs); it must raise error_type."""
    try:
        call(*args, **kwargs)
    except error_type:
        return
    raise AssertionError("{} did not raise {}".format(call, error_type.__name__))


def expect_same(error, call, *args, **kwargs):
    """Runs the call; it must raise that very exception object."""
    try:
        call(*args, **kwargs)
    except Boom as raised:
        assert raised is error
        raised.__traceback__ = None
        return
    raise AssertionError("{} did not raise".format(call))


# Each scenario takes the Env and returns (one call, objects whose reference
# counts must come back). The call checks its own outcome.
SCENARIOS = {}


def scenario(name):
    def register(build):
        SCENARIOS[name] = build
        return build

    return register


# --------------------------------------------------------------------------- __init__


@scenario("init")
def _(env):
    store = env.store()

    def call():
        env.RecipesStore.__init__(store, env.mapping, env.config, env.logger)

    return call, env.watched(store)


@scenario("init-keywords")
def _(env):
    store = env.store()

    def call():
        store.__init__(logger=env.logger, config=env.config, recipes=env.mapping)

    return call, env.watched(store)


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
    return (lambda: expect_same(error, store.__init__, env.mapping, env.config, env.logger)), env.watched(
        store, Refusing, error
    )


# --------------------------------------------------------------------------- is_docx


@scenario("is_docx")
def _(env):
    store = env.store()

    def call():
        assert store.is_docx() is True

    return call, env.watched(store, env.config.current_template_types)


@scenario("is_docx-odd-eq-result")
def _(env):
    answer = object()

    class Odd:
        def __eq__(self, other):
            return answer

    odd = Odd()
    store = env.store(config=Config(current_template_types=(odd,)))

    def call():
        assert store.is_docx() is answer

    return call, env.watched(store, odd, answer)


@scenario("is_docx-sequence-class")
def _(env):
    class Types:
        def __len__(self):
            return 3

        def __getitem__(self, index):
            return OutputType.DOC

    types_ = Types()
    store = env.store(config=Config(current_template_types=types_))
    return (lambda: store.is_docx()), env.watched(store, types_)


@scenario("is_docx-no-config")
def _(env):
    store = env.store()
    del store.config
    return (lambda: expect(AttributeError, store.is_docx)), env.watched(store)


@scenario("is_docx-no-types")
def _(env):
    config = types.SimpleNamespace()
    store = env.store(config=config)
    return (lambda: expect(AttributeError, store.is_docx)), env.watched(store, config)


@scenario("is_docx-empty-types")
def _(env):
    empty = []
    store = env.store(config=Config(current_template_types=empty))
    return (lambda: expect(IndexError, store.is_docx)), env.watched(store, empty)


@scenario("is_docx-types-not-indexable")
def _(env):
    store = env.store(config=Config(current_template_types=object()))
    return (lambda: expect(TypeError, store.is_docx)), env.watched(store)


@scenario("is_docx-no-OutputType")
def _(env):
    env.monkeypatch.delattr(env.module, "OutputType")
    store = env.store()
    return (lambda: expect(NameError, store.is_docx)), env.watched(store)


@scenario("is_docx-no-DOC")
def _(env):
    env.monkeypatch.setattr(env.module, "OutputType", types.SimpleNamespace())
    store = env.store()
    return (lambda: expect(AttributeError, store.is_docx)), env.watched(store)


def _class_with_getattr_hook(answer=None, error=None):
    def __getattr__(cls, name):
        if error is not None:
            error.__traceback__ = None
            raise error
        return answer

    meta = type("Meta", (type,), {"__getattr__": __getattr__})
    return meta("OT", (), {}), meta, __getattr__


@scenario("is_docx-DOC-from-metaclass-hook")
def _(env):
    answer = OutputType.DOC
    cls, meta, hook = _class_with_getattr_hook(answer=answer)
    env.monkeypatch.setattr(env.module, "OutputType", cls)
    store = env.store()

    def call():
        assert store.is_docx() is True

    return call, env.watched(store, cls, meta, hook)


@scenario("is_docx-metaclass-hook-raises")
def _(env):
    error = Boom()
    cls, meta, hook = _class_with_getattr_hook(error=error)
    env.monkeypatch.setattr(env.module, "OutputType", cls)
    store = env.store()
    return (lambda: expect_same(error, store.is_docx)), env.watched(store, cls, meta, hook, error)


@scenario("is_docx-eq-raises")
def _(env):
    error = Boom()

    class Bad:
        def __eq__(self, other):
            error.__traceback__ = None
            raise error

    bad = Bad()
    store = env.store(config=Config(current_template_types=[bad]))
    return (lambda: expect_same(error, store.is_docx)), env.watched(store, bad, error)


# --------------------------------------------------------------------------- _run_recipe_by_name


@scenario("run")
def _(env):
    store = env.store()

    def call():
        assert store._run_recipe_by_name(env.name) is env.result

    return call, env.watched(store)


@scenario("run-fresh-keyword-values")
def _(env):
    # Keys and values of their own (not small ints or interned names, which
    # are shared so widely that one reference more or less never shows), on
    # the keyword stack the store hands to a recipe.
    keys = ["".join(["key", str(i)]) for i in range(3)]
    values = [object(), [1, 2], 10 ** 30]
    kwargs = dict(zip(keys, values))
    entry = [lambda **given: env.result, kwargs]
    store = env.store(mapping={"foo": entry})

    def call():
        assert store._run_recipe_by_name("foo") is env.result

    return call, env.watched(store, kwargs, entry, *keys, *values)


@scenario("run-pairs-and-tuple-entry")
def _(env):
    pairs = [("a", 1)]
    entry = (env.recipe, pairs)
    store = env.store(mapping={"foo": entry})

    def call():
        assert store._run_recipe_by_name("foo") is env.result

    return call, env.watched(store, pairs, entry)


@scenario("run-dict-subclass-kwargs")
def _(env):
    class Kwargs(dict):
        pass

    kwargs = Kwargs(a=1)
    entry = [env.recipe, kwargs]
    store = env.store(mapping={"foo": entry})
    return (lambda: store._run_recipe_by_name("foo")), env.watched(store, kwargs, entry)


@scenario("run-no-recipes")
def _(env):
    store = env.store()
    del store.recipes
    return (lambda: expect(AttributeError, store._run_recipe_by_name, "foo")), env.watched(store)


@scenario("run-unknown-name")
def _(env):
    store = env.store()
    return (lambda: expect(KeyError, store._run_recipe_by_name, "nope")), env.watched(store)


@scenario("run-entry-not-indexable")
def _(env):
    store = env.store(mapping={"foo": 5})
    return (lambda: expect(TypeError, store._run_recipe_by_name, "foo")), env.watched(store)


@scenario("run-entry-too-short")
def _(env):
    entry = [env.recipe]
    store = env.store(mapping={"foo": entry})
    return (lambda: expect(IndexError, store._run_recipe_by_name, "foo")), env.watched(store, entry)


@scenario("run-missing-callable")
def _(env):
    entry = [None, env.kwargs]
    store = env.store(mapping={"foo": entry})
    return (lambda: expect(LookupError, store._run_recipe_by_name, "foo")), env.watched(store, entry)


@scenario("run-missing-callable-odd-name")
def _(env):
    class Name:
        def __format__(self, spec):
            return "odd"

    name = Name()
    entry = [None, None]
    store = env.store(mapping={name: entry})
    return (lambda: expect(LookupError, store._run_recipe_by_name, name)), env.watched(store, entry, name)


@scenario("run-missing-callable-no-error-method")
def _(env):
    logger = object()
    store = env.store(mapping={"foo": [None, {}]}, logger=logger)
    return (lambda: expect(AttributeError, store._run_recipe_by_name, "foo")), env.watched(store, logger)


@scenario("run-missing-callable-format-raises")
def _(env):
    error = Boom()

    class Name:
        def __format__(self, spec):
            error.__traceback__ = None
            raise error

    name = Name()
    store = env.store(mapping={name: [None, {}]})
    return (lambda: expect_same(error, store._run_recipe_by_name, name)), env.watched(store, name, error)


@scenario("run-missing-callable-error-raises")
def _(env):
    error = Boom()
    logger = types.SimpleNamespace(error=raising(error))
    store = env.store(mapping={"foo": [None, {}]}, logger=logger)
    return (lambda: expect_same(error, store._run_recipe_by_name, "foo")), env.watched(store, logger, error)


@scenario("run-kwargs-none")
def _(env):
    entry = [env.recipe, None]
    store = env.store(mapping={"foo": entry})
    return (lambda: expect(TypeError, store._run_recipe_by_name, "foo")), env.watched(store, entry)


@scenario("run-kwargs-refused-by-dict")
def _(env):
    store = env.store(mapping={"foo": [env.recipe, 5]})
    return (lambda: expect(TypeError, store._run_recipe_by_name, "foo")), env.watched(store)


@scenario("run-recipe-raises")
def _(env):
    error = Boom()
    recipe = raising(error)
    entry = [recipe, env.kwargs]
    store = env.store(mapping={"foo": entry})
    return (lambda: expect_same(error, store._run_recipe_by_name, "foo")), env.watched(store, recipe, entry, error)


@scenario("run-recipe-refuses-keyword")
def _(env):
    entry = [lambda: None, {"zzz": 1}]
    store = env.store(mapping={"foo": entry})
    return (lambda: expect(TypeError, store._run_recipe_by_name, "foo")), env.watched(store, entry)


# --------------------------------------------------------------------------- text_recipe, table_recipe


@scenario("text")
def _(env):
    store = env.store()

    def call():
        assert store.text_recipe("foo") is env.result

    return call, env.watched(store)


@scenario("text-through-class-with-keywords")
def _(env):
    store = env.store()

    def call():
        assert env.RecipesStore.text_recipe(name="foo", self=store) is env.result

    return call, env.watched(store)


@scenario("text-no-runner")
def _(env):
    other = types.SimpleNamespace()
    return (lambda: expect(AttributeError, env.RecipesStore.text_recipe, other, "foo")), env.watched(other)


@scenario("text-runner-raises")
def _(env):
    error = Boom()
    store = env.store(_run_recipe_by_name=raising(error))
    return (lambda: expect_same(error, store.text_recipe, "foo")), env.watched(store, error)


@scenario("table")
def _(env):
    rendered = object()
    seen = []

    def format_table(table, config, table_name):
        seen.append(table_name)
        return rendered

    env.monkeypatch.setattr(env.module, "format_table", format_table)
    store = env.store()

    def call():
        assert store.table_recipe("foo") is rendered
        assert seen.pop() == "custom_recipe_table_foo"

    return call, env.watched(store, rendered, format_table)


@scenario("table-no-format_table")
def _(env):
    env.monkeypatch.delattr(env.module, "format_table")
    store = env.store()
    return (lambda: expect(NameError, store.table_recipe, "foo")), env.watched(store)


@scenario("table-no-config")
def _(env):
    store = env.store()
    del store.config
    return (lambda: expect(AttributeError, store.table_recipe, "foo")), env.watched(store)


@scenario("table-name-format-raises")
def _(env):
    error = Boom()

    class Name:
        def __hash__(self):
            return 1

        def __format__(self, spec):
            error.__traceback__ = None
            raise error

    name = Name()
    store = env.store(mapping={name: env.entry})
    return (lambda: expect_same(error, store.table_recipe, name)), env.watched(store, name, error)


@scenario("table-format_table-raises")
def _(env):
    error = Boom()
    env.monkeypatch.setattr(env.module, "format_table", raising(error))
    store = env.store()
    return (lambda: expect_same(error, store.table_recipe, "foo")), env.watched(store, error)


# --------------------------------------------------------------------------- chart_recipe


def chart_store(env, fig, **attrs):
    """A store whose recipe "foo" returns `fig`; plt.close accepts any figure."""
    closed = []
    env.monkeypatch.setattr(env.module, "plt", types.SimpleNamespace(close=closed.append))
    entry = [lambda: (closed.clear(), fig)[1], {}]
    return env.store(mapping={"foo": entry}, **attrs), entry


@scenario("chart")
def _(env):
    fig = Figure()
    store, entry = chart_store(env, fig)

    def call():
        assert store.chart_recipe("foo").startswith("<image ")

    return call, env.watched(store, fig, entry)


@scenario("chart-savefig-writes-nothing")
def _(env):
    fig = Figure(write=False)
    store, entry = chart_store(env, fig)
    placeholder = []

    def call():
        result = store.chart_recipe("foo")
        assert result == PLACEHOLDER
        if not placeholder:
            placeholder.append(result)
        assert result is placeholder[0]

    call()
    return call, env.watched(store, fig, entry, placeholder[0])


@scenario("chart-real-figure")
def _(env):
    import matplotlib.pyplot as plt

    def recipe():
        fig = plt.figure(figsize=(1, 1), dpi=10)
        return fig

    store = env.store(mapping={"foo": [recipe, {}]})

    def call():
        assert store.chart_recipe("foo").startswith("<image ")
        assert plt.get_fignums() == []

    return call, env.watched(store, recipe)


@scenario("chart-recipe-returns-none")
def _(env):
    store, entry = chart_store(env, None)
    return (lambda: expect(AttributeError, store.chart_recipe, "foo")), env.watched(store, entry)


@scenario("chart-no-os")
def _(env):
    fig = Figure()
    env.monkeypatch.delattr(env.module, "os")
    store, entry = chart_store(env, fig)
    return (lambda: expect(NameError, store.chart_recipe, "foo")), env.watched(store, fig, entry)


@scenario("chart-no-images-dir")
def _(env):
    fig = Figure()
    config = types.SimpleNamespace()
    store, entry = chart_store(env, fig, config=config)
    return (lambda: expect(AttributeError, store.chart_recipe, "foo")), env.watched(store, fig, entry, config)


@scenario("chart-uuid4-raises")
def _(env):
    error = Boom()
    fig = Figure()
    env.monkeypatch.setattr(env.module, "uuid", types.SimpleNamespace(uuid4=raising(error)))
    store, entry = chart_store(env, fig)
    return (lambda: expect_same(error, store.chart_recipe, "foo")), env.watched(store, fig, entry, error)


@scenario("chart-uuid-format-raises")
def _(env):
    error = Boom()

    class Value:
        def __format__(self, spec):
            error.__traceback__ = None
            raise error

    value = Value()
    env.monkeypatch.setattr(env.module, "uuid", types.SimpleNamespace(uuid4=lambda: value))
    fig = Figure()
    store, entry = chart_store(env, fig)
    return (lambda: expect_same(error, store.chart_recipe, "foo")), env.watched(store, fig, entry, error, value)


@scenario("chart-join-refuses-images-dir")
def _(env):
    fig = Figure()
    store, entry = chart_store(env, fig, config=Config(images_dir=5))
    return (lambda: expect(TypeError, store.chart_recipe, "foo")), env.watched(store, fig, entry)


@scenario("chart-savefig-raises")
def _(env):
    error = Boom()
    fig = types.SimpleNamespace(savefig=raising(error))
    store, entry = chart_store(env, fig)
    return (lambda: expect_same(error, store.chart_recipe, "foo")), env.watched(store, fig, entry, error)


@scenario("chart-close-raises")
def _(env):
    error = Boom()
    fig = Figure()
    store, entry = chart_store(env, fig)
    env.monkeypatch.setattr(env.module, "plt", types.SimpleNamespace(close=raising(error)))
    return (lambda: expect_same(error, store.chart_recipe, "foo")), env.watched(store, fig, entry, error)


@scenario("chart-lookup-raises")
def _(env):
    error = Boom()
    fig = Figure()
    store, entry = chart_store(env, fig, _get_existing_plot_dict=raising(error))
    return (lambda: expect_same(error, store.chart_recipe, "foo")), env.watched(store, fig, entry, error)


for _label, _result, _error in [("not-subscriptable", 5, TypeError), ("empty", (), IndexError),
                                ("no-rendered-image", ({},), KeyError)]:

    def _build(env, result=_result, error=_error):
        fig = Figure()
        store, entry = chart_store(env, fig, _get_existing_plot_dict=lambda path, desc: result)
        return (lambda: expect(error, store.chart_recipe, "foo")), env.watched(store, fig, entry)

    SCENARIOS["chart-lookup-result-" + _label] = _build


# --------------------------------------------------------------------------- _get_existing_plot_dict


@scenario("plot-dict-exists")
def _(env):
    path = os.path.join(str(env.images), "there.png")
    with open(path, "wb") as out:
        out.write(b"png")
    desc, width = object(), object()
    store = env.store()

    def call():
        info, exists = store._get_existing_plot_dict(path, desc, width)
        assert exists is True and info["absolute_path"] is path and info["desc"] is desc

    return call, env.watched(store, path, desc, width)


@scenario("plot-dict-missing-relative")
def _(env):
    path = "not-there.png"
    store = env.store()
    del store.config

    def call():
        info, exists = store._get_existing_plot_dict(path, "")
        assert exists is False and info["rendered_image"] == PLACEHOLDER

    return call, env.watched(store, path)


@scenario("plot-dict-path-refused")
def _(env):
    store = env.store()
    return (lambda: expect(TypeError, store._get_existing_plot_dict, 5, "")), env.watched(store)


@scenario("plot-dict-truth-raises")
def _(env):
    error = Boom()

    class Bad:
        def __bool__(self):
            error.__traceback__ = None
            raise error

    bad = Bad()
    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(isabs=lambda path: bad))
    env.monkeypatch.setattr(env.module, "os", fake_os)
    store = env.store()
    return (lambda: expect_same(error, store._get_existing_plot_dict, "/p", "")), env.watched(store, bad, error)


@scenario("plot-dict-host-raises")
def _(env):
    error = Boom()
    env.monkeypatch.setattr(env.module, "image_path_to_template_var", raising(error))
    store = env.store()
    path = str(env.images)
    return (lambda: expect_same(error, store._get_existing_plot_dict, path, "")), env.watched(store, error, path)


@scenario("plot-dict-exists-no-config")
def _(env):
    store = env.store()
    del store.config
    path = str(env.images)
    return (lambda: expect(AttributeError, store._get_existing_plot_dict, path, "")), env.watched(store, path)


# --------------------------------------------------------------------------- binding errors


BINDING_ERRORS = [
    ("__init__", (1, 2), {}),
    ("is_docx", (1,), {}),
    ("_run_recipe_by_name", (), {"nme": 1}),
    ("text_recipe", ("foo",), {"name": 1}),
    ("table_recipe", (), {"name": "foo", "zzz": 1}),
    ("chart_recipe", ("a", "b"), {}),
    ("_get_existing_plot_dict", ("/p",), {"width": 1}),
    ("_get_existing_plot_dict", ("/p", "d", 1, 2), {}),
]


for _function, _args, _kwargs in BINDING_ERRORS:

    def _build(env, function=_function, args=_args, kwargs=_kwargs):
        store = env.store()
        bound = getattr(store, function)
        return (lambda: expect(TypeError, bound, *args, **kwargs)), env.watched(store, *args, *kwargs.values())

    SCENARIOS["binding-{}-{}-{}".format(_function, len(_args), "-".join(_kwargs))] = _build


if _testcapi is not None and hasattr(_testcapi, "pyobject_vectorcall"):

    @scenario("binding-non-str-keyword")
    def _(env):
        store = env.store()
        function = env.RecipesStore.text_recipe
        key = (1, 2)
        return (
            lambda: expect(TypeError, _testcapi.pyobject_vectorcall, function, (store, "foo", 3), (key,))
        ), env.watched(store, key)


# --------------------------------------------------------------------------- pickling and copying


def _picklable_store(env):
    """A store whose recipes, configuration and logger pickle by reference."""
    return env.store(mapping={"foo": [len, {}]}, config=Config(images_dir=str(env.images)), logger=Logger())


for _label, _pickler, _unpickler in [("c", pickle.Pickler, pickle.Unpickler),
                                     ("python", pickle._Pickler, pickle._Unpickler)]:

    def _build(env, pickler=_pickler, unpickler=_unpickler):
        store = _picklable_store(env)
        function = env.RecipesStore.text_recipe

        def call():
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                buffer = io.BytesIO()
                pickler(buffer, protocol).dump((function, store, store.chart_recipe))
                buffer.seek(0)
                loaded, copied, method = unpickler(buffer).load()
                assert loaded is function and method.__self__ is copied

        return call, env.watched(store, vars(store)["recipes"], vars(store)["config"])

    SCENARIOS["pickle-function-store-method-" + _label] = _build


@scenario("pickle-function-no-longer-found")
def _(env):
    function = env.RecipesStore.text_recipe
    env.monkeypatch.setattr(env.module, "RecipesStore", type("Other", (), {}))
    return (lambda: expect(pickle.PicklingError, pickle.dumps, function, 4)), env.watched(function)


@scenario("copy-deepcopy")
def _(env):
    store = _picklable_store(env)
    context = {"recipes": store, "text": env.RecipesStore.text_recipe, "chart": store.chart_recipe}

    def call():
        assert copy.copy(env.RecipesStore.text_recipe) is env.RecipesStore.text_recipe
        copied = copy.deepcopy(context)
        assert copied["text"] is env.RecipesStore.text_recipe and copied["chart"].__self__ is copied["recipes"]

    return call, env.watched(store, context)


# --------------------------------------------------------------------------- weak references, attributes


@scenario("weakref-function")
def _(env):
    function = env.RecipesStore.chart_recipe
    died = []

    def call():
        ref = weakref.ref(function, died.append)
        assert ref() is function and weakref.proxy(function).__name__ == "chart_recipe"

    return call, env.watched(died)


@scenario("weakmethod-dies-with-store")
def _(env):
    died = []

    def call():
        store = env.store()
        method = weakref.WeakMethod(store.text_recipe, died.append)
        assert method()("foo") is env.result
        del store
        assert method() is None and died.pop() is method

    return call, env.watched(died)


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
        expect(AttributeError, delattr, function, "marker")
        expect(AttributeError, setattr, function, "__name__", "other")
        function.__dict__ = {}
        expect(TypeError, setattr, function, "__dict__", None)
        assert vars(function) == {}

    return call, env.watched(value, wrapper)


@scenario("annotations")
def _(env):
    function = env.RecipesStore.text_recipe
    hints = {"name": str}

    def call():
        assert typing.get_type_hints(function) == {}
        function.__annotations__ = hints
        assert function.__annotations__ is hints
        expect(TypeError, setattr, function, "__annotations__", 5)
        del function.__annotations__
        assert function.__annotations__ == {}

    return call, env.watched(hints)


# --------------------------------------------------------------------------- the check


@pytest.fixture
def env(RecipesStore, recipes, monkeypatch, tmp_path):
    return Env(RecipesStore, recipes, monkeypatch, tmp_path)


def tracked_objects():
    gc.collect()
    return len(gc.get_objects())


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_references_and_objects_come_back(env, name):
    call, watched = SCENARIOS[name](env)
    calls = 20 if name == "chart-real-figure" else CALLS
    # A first round fills what the interpreter keeps for reuse (free lists of
    # dicts and frames, method caches, interned names); the second is measured.
    for _ in range(calls):
        call()
    before_objects = tracked_objects()
    before_refs = [sys.getrefcount(obj) for obj in watched]
    before_blocks = sys.getallocatedblocks()
    for _ in range(calls):
        call()
    after_objects = tracked_objects()
    after_blocks = sys.getallocatedblocks()
    after_refs = [sys.getrefcount(obj) for obj in watched]
    changed = [(repr(obj)[:80], b, a) for obj, b, a in zip(watched, before_refs, after_refs) if a != b]
    assert changed == []
    # A leak of one object per call would show as `calls` more; a few may
    # come and go with the interpreter's own caches.
    assert after_objects - before_objects < calls // 4
    # Under PYTHONMALLOC=malloc this counts nothing; LeakSanitizer has it then.
    # matplotlib's own caches keep growing for a while with every real figure
    # drawn (as much when the figure is saved from Python), so that one scenario
    # is held to the reference counts and the tracked objects only.
    # From 3.10 on, the blocks that pickling and unpickling leave held wander
    # by tens to hundreds per 200 rounds for thousands of rounds before they
    # settle, as much for the same class written in Python (on 3.13 they are
    # new strings that pickle made for the names it looked up, kept by the
    # interpreter's caches). The reference counts, the tracked objects and
    # LeakSanitizer still hold those scenarios.
    pickles_since_310 = name.startswith("pickle-") and sys.version_info >= (3, 10)
    if name != "chart-real-figure" and not pickles_since_310:
        assert after_blocks - before_blocks < calls // 4


CLEARED = """
import gc, sys
import tarvek.utils.recipes as recipes
from proof_helpers import tp_clear_of
from standin import Config

RecipesStore = recipes.RecipesStore
function = RecipesStore._get_existing_plot_dict
store = RecipesStore({}, Config(images_dir="."), None)
marker, hints, namespace = object(), {"path": str}, vars(recipes)
function.marker, function.__annotations__ = marker, hints
held = [namespace, marker, hints]
before = [sys.getrefcount(obj) for obj in held]
assert tp_clear_of(type(function))(function) == 0
after = [sys.getrefcount(obj) for obj in held]
print([b - a for b, a in zip(before, after)])

args = [store, "a.png", ""]
def calls():
    for _ in range(200):
        for call in (lambda: function(*args), lambda: function(*args, width=1), lambda: function(*args, 1)):
            try:
                call()
            except SystemError:
                pass
calls()
gc.collect()
before = [sys.getrefcount(obj) for obj in args], len(gc.get_objects()), sys.getallocatedblocks()
calls()
gc.collect()
after = [sys.getrefcount(obj) for obj in args], len(gc.get_objects()), sys.getallocatedblocks()
print(after[0] == before[0], after[1] - before[1] < 50, after[2] - before[2] < 50)
"""


def test_clearing_a_function_lets_go_of_what_it_held_and_calls_after_hold_nothing(python):
    # In a fresh interpreter: a cleared function stays cleared.
    proc = python(CLEARED, path=[os.path.dirname(os.path.abspath(__file__))])
    # The namespace, the attribute and the annotations, one reference each.
    assert proc.stdout.splitlines() == ["[1, 1, 1]", "True True True"]
