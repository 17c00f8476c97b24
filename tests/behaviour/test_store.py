"""The store's own methods: construction, is_docx and running a recipe by name."""
import pytest

from support.shared import Named, raises_message
from standin import Config
from tarvek.base.enums import OutputType

pytestmark = pytest.mark.everywhere


class Recipe:
    """A recipe callable that records its calls and returns a fresh object."""

    def __init__(self):
        self.calls = []
        self.results = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = object()
        self.results.append(result)
        return result


class CountingMapping:
    """A mapping that records every key it is asked for."""

    def __init__(self, data):
        self.data = data
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        return self.data[key]


# --------------------------------------------------------------------------- construction


def test_attributes_are_the_very_objects_passed(RecipesStore):
    recipes, config, logger = object(), object(), object()
    store = RecipesStore(recipes, config, logger)
    assert store.recipes is recipes and store.config is config and store.logger is logger
    assert vars(store) == {"recipes": recipes, "logger": logger, "config": config}
    assert list(vars(store)) == ["recipes", "logger", "config"]


def test_any_objects_are_accepted_untouched(RecipesStore):
    store = RecipesStore(None, None, None)
    assert (store.recipes, store.config, store.logger) == (None, None, None)


def test_keywords_construct_a_store(RecipesStore):
    store = RecipesStore(logger=3, config=2, recipes=1)
    assert (store.recipes, store.config, store.logger) == (1, 2, 3)


def test_assignment_order_and_failure_midway(RecipesStore):
    seen = []

    class Watched(RecipesStore):
        def __setattr__(self, name, value):
            seen.append(name)
            if name == "logger" and value == "bad":
                raise ValueError("no logger")
            super().__setattr__(name, value)

    Watched(1, 2, 3)
    assert seen == ["recipes", "logger", "config"]

    seen.clear()
    store = Watched.__new__(Watched)
    with pytest.raises(ValueError, match="no logger"):
        store.__init__(1, 2, "bad")
    assert seen == ["recipes", "logger"]
    assert store.recipes == 1 and not hasattr(store, "config")


def test_init_returns_none_and_instances_are_plain_objects(RecipesStore):
    store = RecipesStore.__new__(RecipesStore)
    assert RecipesStore.__init__(store, 1, 2, 3) is None
    other = RecipesStore(1, 2, 3)
    assert store != other and hash(store) != hash(other) and store == store
    assert repr(store).startswith("<tarvek.utils.recipes.RecipesStore object at 0x")


# --------------------------------------------------------------------------- is_docx


@pytest.mark.parametrize(
    "types, expected",
    [
        ([OutputType.DOC], True),
        ([OutputType.MD, OutputType.DOC], True),
        ([OutputType.DOC, OutputType.MD], False),
        ((OutputType.MD,), False),
        ({-1: OutputType.DOC}, True),  # no sequence access: subscripted with the int -1
    ],
)
def test_is_docx_compares_the_last_output_type(RecipesStore, types, expected):
    assert RecipesStore({}, Config(current_template_types=types), None).is_docx() is expected


def test_is_docx_returns_the_comparison_result_unconverted(RecipesStore):
    verdict = "not a bool"

    class Odd:
        def __eq__(self, other):
            return verdict

    assert RecipesStore({}, Config(current_template_types=[Odd()]), None).is_docx() is verdict


def test_is_docx_counts_from_the_sequence_length(RecipesStore):
    calls = []

    class Seq:
        def __len__(self):
            calls.append("len")
            return 5

        def __getitem__(self, index):
            calls.append(index)
            return OutputType.DOC

    assert RecipesStore({}, Config(current_template_types=Seq()), None).is_docx() is True
    assert calls == ["len", 4]


@pytest.mark.parametrize("types", [[], ()])
def test_is_docx_on_no_output_type_raises_before_looking_for_the_enum(RecipesStore, recipes, monkeypatch, types):
    monkeypatch.delattr(recipes, "OutputType")
    store = RecipesStore({}, Config(current_template_types=types), None)
    with pytest.raises(IndexError):
        store.is_docx()
    store.config.current_template_types = [OutputType.DOC]
    with pytest.raises(NameError, match=r"^name 'OutputType' is not defined$"):
        store.is_docx()


@pytest.mark.parametrize(
    "config, message",
    [
        (object(), "current_template_types"),
        (Config(current_template_types=5), "not subscriptable"),
    ],
)
def test_is_docx_failures_propagate(RecipesStore, config, message):
    with pytest.raises((AttributeError, TypeError), match=message):
        RecipesStore({}, config, None).is_docx()


def test_is_docx_without_config(RecipesStore):
    store = RecipesStore({}, None, None)
    del store.config
    with pytest.raises(AttributeError, match="config"):
        store.is_docx()


def test_is_docx_passes_on_the_comparisons_exception(RecipesStore):
    boom = ValueError("eq")

    class Raises:
        def __eq__(self, other):
            raise boom

    with pytest.raises(ValueError) as excinfo:
        RecipesStore({}, Config(current_template_types=[Raises()]), None).is_docx()
    assert excinfo.value is boom


class Probe:
    """An output type that answers == with what it was compared with."""

    def __eq__(self, other):
        return ("compared with", other)


def _hook_class(events, hook, **extra):
    meta = type("Meta", (type,), {"__getattr__": hook, **extra})
    return meta("OT", (), {})


def _recording_hook(events, answer=None, error=None):
    def __getattr__(cls, name):
        events.append(("__getattr__", name))
        if error is not None:
            raise error(name)
        return answer

    return __getattr__


class _NoGet:
    """A __getattr__ that is a plain callable: it is called with the name only."""

    def __init__(self, events):
        self.events = events

    def __call__(self, *args):
        self.events.append(("called with", args))
        return "from a plain callable"


class _UnbindableHook:
    """A __getattr__ whose binding to the class (its __get__) raises."""

    def __init__(self, events):
        self.events = events

    def __get__(self, obj, owner):
        self.events.append(("__get__", obj.__name__))
        raise KeyError("binding the hook")

    def __call__(self, *args):
        return "never bound"


def _failing_property(events):
    def get(cls):
        events.append("metaclass property")
        raise AttributeError("from the property")

    return property(get)


def _class_descriptor(events, answer=None, error=None):
    class Descriptor:
        def __get__(self, obj, owner):
            events.append(("class descriptor", obj, owner.__name__))
            if error is not None:
                raise error("from the class dict")
            return answer

    return Descriptor()


# Every shape of class that `OutputType` may be: what is_docx compares with,
# what was called on the way and what it raised must be what getattr() gives.
OUTPUT_TYPE_CLASSES = {
    "enum": lambda events: __import__("enum").Enum("OT", {"DOC": "docx", "MD": "md"}),
    "plain class": lambda events: type("OT", (), {"DOC": "docx"}),
    "hook supplies it": lambda events: _hook_class(events, _recording_hook(events, "from the hook")),
    "hook raises AttributeError": lambda events: _hook_class(events, _recording_hook(events, error=AttributeError)),
    "hook raises another error": lambda events: _hook_class(events, _recording_hook(events, error=KeyError)),
    "hook not consulted when found": lambda events: type(
        "Meta", (type,), {"__getattr__": _recording_hook(events, "hook")})("OT", (), {"DOC": "docx"}),
    "class descriptor under a hook": lambda events: type(
        "Meta", (type,), {"__getattr__": _recording_hook(events, "hook")})(
        "OT", (), {"DOC": _class_descriptor(events, "from the class dict")}),
    # Only an AttributeError from the ordinary lookup goes on to the hook.
    "class descriptor raises another error under a hook": lambda events: type(
        "Meta", (type,), {"__getattr__": _recording_hook(events, "hook")})(
        "OT", (), {"DOC": _class_descriptor(events, error=ZeroDivisionError)}),
    "metaclass property fails, then the hook": lambda events: _hook_class(
        events, _recording_hook(events, "after the property"), DOC=_failing_property(events)),
    "hook inherited from a base metaclass": lambda events: type(
        "Sub", (type("Meta", (type,), {"__getattr__": _recording_hook(events, "inherited")}),), {})("OT", (), {}),
    "hook as a staticmethod": lambda events: _hook_class(
        events, staticmethod(lambda name: events.append(("static", name)) or "static")),
    "hook without __get__": lambda events: _hook_class(events, _NoGet(events)),
    "hook whose __get__ raises": lambda events: _hook_class(events, _UnbindableHook(events)),
    "own __getattribute__": lambda events: _hook_class(
        events, _recording_hook(events, "hook"),
        __getattribute__=lambda cls, name: (events.append(("__getattribute__", name))
                                            or type.__getattribute__(cls, name))),
    "hook deleted again": lambda events: _without_hook(_hook_class(events, _recording_hook(events, "gone"))),
    "not a class": lambda events: __import__("types").SimpleNamespace(DOC="docx"),
}


def _without_hook(cls):
    del type(cls).__getattr__
    return cls


def _outcome(read, output_type):
    try:
        return ("returned", repr(read()))
    except Exception as exc:
        return ("raised", type(exc), exc.args, getattr(exc, "name", None), getattr(exc, "obj", None) is output_type)


@pytest.mark.parametrize("shape", list(OUTPUT_TYPE_CLASSES))
def test_is_docx_reads_DOC_as_getattr_does(RecipesStore, recipes, monkeypatch, shape):
    seen = {}
    for who in ("getattr", "store"):
        events = []
        output_type = OUTPUT_TYPE_CLASSES[shape](events)
        monkeypatch.setattr(recipes, "OutputType", output_type)
        store = RecipesStore({}, Config(current_template_types=[Probe()]), None)
        events.clear()  # only what the read itself does
        if who == "getattr":
            result = _outcome(lambda: Probe() == output_type.DOC, output_type)
        else:
            result = _outcome(store.is_docx, output_type)
        seen[who] = (result, events)
    assert seen["store"] == seen["getattr"]


# --------------------------------------------------------------------------- _run_recipe_by_name


def test_recipe_runs_with_its_keywords_and_its_result_comes_back(make_store, logger):
    recipe = Recipe()
    kwargs = {"a": 1}
    store = make_store({"foo": [recipe, kwargs]})
    result = store._run_recipe_by_name("foo")
    assert recipe.calls == [((), {"a": 1})]
    assert result is recipe.results[0]
    assert logger.errors == []


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {}),
        ({"a": 1, "b": 2}, {"a": 1, "b": 2}),
        ([("n_top", 2)], {"n_top": 2}),  # anything dict() accepts
        ((("x", 1), ("y", 2)), {"x": 1, "y": 2}),
    ],
)
def test_keyword_arguments_forms(make_store, kwargs, expected):
    recipe = Recipe()
    make_store({"foo": (recipe, kwargs)})._run_recipe_by_name("foo")
    assert recipe.calls == [((), expected)]


class KeysMapping:
    """Not a dict: dict() reads it through keys() and __getitem__."""

    def keys(self):
        return ["a"]

    def __getitem__(self, key):
        return "from getitem"


class OddDict(dict):
    def keys(self):
        return ["a"]

    def __getitem__(self, key):
        return "from getitem"


class OwnIterationDict(OddDict):
    """dict() reads a dict subclass through keys() and __getitem__ once it
    iterates in its own way; its raw storage is what it must not see."""

    def __iter__(self):
        return iter(["a"])


@pytest.mark.parametrize(
    "kwargs",
    [KeysMapping(), OddDict(a="stored"), OwnIterationDict(a="stored", raw="only in the storage")],
    ids=["mapping", "dict subclass", "dict subclass iterating its own way"],
)
def test_other_keyword_objects_go_through_dict(make_store, kwargs):
    recipe = Recipe()
    make_store({"foo": [recipe, kwargs]})._run_recipe_by_name("foo")
    assert recipe.calls == [((), dict(kwargs))]


def test_recipe_result_none_is_returned(make_store):
    assert make_store({"foo": [lambda: None, {}]})._run_recipe_by_name("foo") is None


def test_the_mapping_is_read_twice_with_the_same_name(make_store):
    recipe = Recipe()
    mapping = CountingMapping({"foo": [recipe, {}]})
    name = "".join(["f", "oo"])  # a name object of its own
    make_store(mapping)._run_recipe_by_name(name)
    assert len(mapping.keys) == 2 and all(key is name for key in mapping.keys)


def test_callable_from_the_first_entry_keywords_from_the_second(make_store):
    first, second = Recipe(), Recipe()

    class Changing:
        def __init__(self):
            self.entries = [[first, {"from": "first"}], [second, {"from": "second"}]]

        def __getitem__(self, key):
            return self.entries.pop(0)

    make_store(Changing())._run_recipe_by_name("foo")
    assert first.calls == [((), {"from": "second"})] and second.calls == []


@pytest.mark.parametrize(
    "make_entry, error, message",
    [
        (lambda f: [], IndexError, "list index out of range"),
        (lambda f: (), IndexError, "tuple index out of range"),
        (lambda f: None, TypeError, "'NoneType' object is not subscriptable"),
        (lambda f: [f], IndexError, "list index out of range"),
        (lambda f: [None], IndexError, "list index out of range"),  # raised before the log line
        (lambda f: [f, None], TypeError, r"^argument after \*\* must be a mapping, not NoneType$"),
        (lambda f: [f, 5], TypeError, "'int' object is not iterable"),
    ],
    ids=["empty list", "empty tuple", "None", "no keywords", "None without keywords", "None keywords", "int keywords"],
)
def test_bad_entries_call_nothing_and_log_nothing(make_store, logger, make_entry, error, message):
    recipe = Recipe()
    with raises_message(error, message):
        make_store({"foo": make_entry(recipe)})._run_recipe_by_name("foo")
    assert recipe.calls == [] and logger.errors == []


def test_unknown_name_is_the_mappings_key_error(make_store, logger):
    name = ("not", "there")
    with pytest.raises(KeyError) as excinfo:
        make_store({})._run_recipe_by_name(name)
    assert excinfo.value.args == (name,)
    assert logger.errors == []


# --------------------------------------------------------------------------- the missing callable


@pytest.mark.parametrize(
    "name, text",
    [
        ("foo", "foo"),
        (7, "7"),
        (2.5, "2.5"),
    ],
)
@pytest.mark.parametrize("kwargs", [{}, None])
def test_missing_callable_logs_once_and_raises_lookup_error(make_store, logger, name, text, kwargs):
    line = "Couldn't find Tarvek recipe '{}'".format(text)
    with pytest.raises(LookupError) as excinfo:
        make_store({name: [None, kwargs]})._run_recipe_by_name(name)
    assert type(excinfo.value) is LookupError and excinfo.value.args == (line,)
    assert logger.errors == [((line,), {})]


def test_missing_callable_formats_the_name_as_format_does(make_store, logger):
    name = Named()
    with pytest.raises(LookupError):
        make_store({name: [None, {}]})._run_recipe_by_name(name)
    assert logger.errors == [(("Couldn't find Tarvek recipe 'named<>'",), {})]


def test_missing_callable_without_a_logger_error_never_formats_the_name(make_store):
    class Unformattable:
        def __format__(self, spec):
            raise AssertionError("formatted")

    name = Unformattable()
    with pytest.raises(AttributeError, match="error"):
        make_store({name: [None, {}]}, log=object())._run_recipe_by_name(name)


def test_missing_callable_on_a_store_without_a_logger(make_store):
    store = make_store({"foo": [None, {}]})
    del store.logger
    with raises_message(AttributeError, "'logger'$"):
        store._run_recipe_by_name("foo")


@pytest.mark.parametrize("failure", ["format", "error"])
def test_missing_callable_failures_in_the_log_line_reach_the_caller(make_store, failure):
    boom = ValueError(failure)

    class Name:
        def __format__(self, spec):
            if failure == "format":
                raise boom
            return "n"

    class Logger:  # fails in error(), unlike the shared loggers
        def error(self, message):
            raise boom

    name = Name()
    with pytest.raises(ValueError) as excinfo:
        make_store({name: [None, {}]}, log=Logger())._run_recipe_by_name(name)
    assert excinfo.value is boom

