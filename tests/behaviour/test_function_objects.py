"""What hosts and their tools do with RecipesStore's function objects, as they
do with functions written in Python: pickle and copy them by reference, hold
them weakly, tag them with attributes, read their annotations; and what is
left of one that the garbage collector has cleared."""
import copy
import functools
import gc
import inspect
import io
import os
import pickle
import sys
import typing
import weakref

import pytest

from support.paths import TESTS_DIR
from support.shared import FUNCTIONS, PICKLERS
from standin import Config, make_logger

pytestmark = pytest.mark.everywhere

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


def add(n1, n2):
    return n1 + n2


@pytest.fixture
def store(RecipesStore, tmp_path):
    """A store that pickles: its recipe, configuration and logger are found by name."""
    config = Config(current_template_types=[], images_dir=str(tmp_path))
    return RecipesStore({"foo": [add, {"n1": 2, "n2": 5}]}, config, make_logger("host"))


def round_trip(implementation, obj, protocol):
    pickler, unpickler = PICKLERS[implementation]
    buffer = io.BytesIO()
    pickler(buffer, protocol).dump(obj)
    buffer.seek(0)
    return unpickler(buffer).load()


@pytest.mark.parametrize("implementation", sorted(PICKLERS))
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_functions_stores_and_bound_methods_pickle_together(RecipesStore, store, implementation, protocol):
    functions = [vars(RecipesStore)[name] for name in FUNCTIONS]
    loaded = round_trip(implementation, (functions, store, store.chart_recipe, store.text_recipe), protocol)
    loaded_functions, loaded_store, chart, text = loaded
    # A function comes back as the very object: it travels by name.
    assert all(a is b for a, b in zip(loaded_functions, functions)) and len(loaded_functions) == len(FUNCTIONS)
    # A store comes back as a copy, and its bound methods bound to that copy.
    assert type(loaded_store) is RecipesStore and loaded_store is not store
    assert vars(loaded_store).keys() == {"recipes", "config", "logger"}
    assert loaded_store.recipes == store.recipes and loaded_store.logger is store.logger
    assert chart.__func__ is RecipesStore.chart_recipe and chart.__self__ is loaded_store
    assert text.__self__ is loaded_store and text("foo") == 7
    assert loaded_functions[FUNCTIONS.index("text_recipe")](loaded_store, "foo") == 7


def test_a_fresh_interpreter_finds_the_same_functions_by_name(RecipesStore, store, python):
    # What a spawned worker process does with a task: it has its own module.
    pickles = [pickle.dumps((RecipesStore.text_recipe, store, store.text_recipe, RecipesStore._get_existing_plot_dict),
                            protocol).hex() for protocol in PROTOCOLS]
    proc = python('''
        import pickle
        from tarvek.utils.recipes import RecipesStore
        for data in {!r}:
            text, store, method, lookup = pickle.loads(bytes.fromhex(data))
            assert text is RecipesStore.text_recipe and lookup is RecipesStore._get_existing_plot_dict
            assert method.__func__ is text and method.__self__ is store
            print(text(store, "foo"), method("foo"))
    '''.format(pickles), path=[os.path.dirname(__file__), TESTS_DIR])
    assert proc.stdout.split("\n") == ["7 7"] * len(PROTOCOLS) + [""]


@pytest.mark.parametrize("implementation", sorted(PICKLERS))
def test_a_function_no_longer_found_by_its_name_does_not_pickle(RecipesStore, recipes, monkeypatch, implementation):
    # As for a Python function: pickle checks that the name leads to the object.
    function = RecipesStore.text_recipe
    monkeypatch.setattr(recipes, "RecipesStore", type("RecipesStore", (RecipesStore,), {"text_recipe": len}))
    for protocol in PROTOCOLS:
        with pytest.raises(pickle.PicklingError):
            round_trip(implementation, function, protocol)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_copy_and_deepcopy_give_the_function_itself(RecipesStore, name):
    function = vars(RecipesStore)[name]
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def test_deepcopy_of_a_template_context_copies_the_store_and_keeps_the_functions(RecipesStore, store):
    context = {"recipes": store, "text": RecipesStore.text_recipe, "chart": store.chart_recipe}
    copied = copy.deepcopy(context)
    assert copied["text"] is RecipesStore.text_recipe
    assert copied["recipes"] is not store and copied["recipes"].recipes == store.recipes
    assert copied["chart"].__func__ is RecipesStore.chart_recipe and copied["chart"].__self__ is copied["recipes"]
    shallow = copy.copy(context)
    assert shallow["recipes"] is store and shallow["text"] is RecipesStore.text_recipe
    assert shallow["chart"].__self__ is store


# --------------------------------------------------------------------------- weak references


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_function_can_be_held_weakly(RecipesStore, name):
    function = vars(RecipesStore)[name]
    ref = weakref.ref(function)
    assert ref() is function
    assert weakref.getweakrefcount(function) >= 1
    proxy = weakref.proxy(function)
    assert proxy.__name__ == name


def test_a_weak_method_calls_through_and_dies_with_its_store(RecipesStore, tmp_path):
    # As a signal library holds a receiver: the method weakly, the store not at all.
    store = RecipesStore({"foo": [add, {"n1": 2, "n2": 5}]}, Config(images_dir=str(tmp_path)), None)
    died = []
    method = weakref.WeakMethod(store.text_recipe, died.append)
    assert method()("foo") == 7
    assert method().__func__ is RecipesStore.text_recipe
    del store
    gc.collect()
    assert method() is None and died == [method]


# How the last reference to a function goes: the lines that hold it
# (`function` is chart_recipe) and the lines that let it go.
LAST_REFERENCE = {
    # Freed at once, the collector switched off.
    "deleted from the class": ("gc.disable()", "del recipes.RecipesStore.chart_recipe, function"),
    # The collector finds a cycle through what the function holds only when
    # the function shows it that reference.
    "a cycle through its attribute dict": (
        "function.marker = function", "del recipes.RecipesStore, function; gc.collect()"),
    "a cycle through its annotations": (
        "function.__annotations__ = {'return': function}", "del recipes.RecipesStore, function; gc.collect()"),
}


@pytest.mark.parametrize("case", list(LAST_REFERENCE))
def test_weak_references_to_a_function_die_with_it(python, case):
    hold, drop = LAST_REFERENCE[case]
    proc = python('''
        import gc, weakref
        import tarvek.utils.recipes as recipes
        function = recipes.RecipesStore.chart_recipe
        {}
        died = []
        ref = weakref.ref(function, died.append)
        {}
        print(ref() is None, died == [ref])
    '''.format(hold, drop))
    assert proc.stdout == "True True\n"


# --------------------------------------------------------------------------- attributes


def test_attributes_set_on_a_function_live_in_its_own_dict(RecipesStore):
    function, other = RecipesStore.chart_recipe, RecipesStore.text_recipe
    assert vars(function) == {}
    function.marker = 1
    try:
        assert function.marker == 1 and vars(function) == {"marker": 1} and function.__dict__ is vars(function)
        assert not hasattr(other, "marker")
        # A bound method reads it through its function, as for a Python method.
        assert RecipesStore({}, None, None).chart_recipe.marker == 1
        del function.marker
        assert vars(function) == {}
        with pytest.raises(AttributeError):
            del function.marker
        with pytest.raises(AttributeError):
            function.marker
    finally:
        vars(function).clear()


def test_the_dict_can_be_replaced_by_a_dict_only_and_not_deleted(RecipesStore):
    function = RecipesStore.chart_recipe
    kept = function.__dict__
    try:
        function.__dict__ = {"tag": "x"}
        assert function.tag == "x"
        with pytest.raises(TypeError, match="__dict__ must be set to a dictionary"):
            function.__dict__ = [("tag", "y")]
        with pytest.raises(TypeError, match="cannot delete __dict__"):
            del function.__dict__
        assert function.tag == "x"
    finally:
        function.__dict__ = kept


def test_update_wrapper_copies_the_dict_and_the_names(RecipesStore):
    function = RecipesStore.table_recipe
    function.marker = "tagged"
    try:
        def wrapper(*args, **kwargs):
            return function(*args, **kwargs)

        functools.update_wrapper(wrapper, function)
        assert wrapper.marker == "tagged" and wrapper.__wrapped__ is function
        assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
            "table_recipe", "RecipesStore.table_recipe", "tarvek.utils.recipes", function.__doc__)
        assert wrapper.__annotations__ == {}
    finally:
        vars(function).clear()


FIXED = ["__name__", "__qualname__", "__module__", "__doc__", "__defaults__"]


@pytest.mark.parametrize("attribute", FIXED)
def test_the_fixed_attributes_cannot_be_set_nor_hidden_by_the_dict(RecipesStore, attribute):
    function = RecipesStore._get_existing_plot_dict
    before = getattr(function, attribute)
    with pytest.raises(AttributeError):
        setattr(function, attribute, "other")
    with pytest.raises(AttributeError):
        delattr(function, attribute)
    vars(function)[attribute] = "from the dict"
    try:
        assert getattr(function, attribute) == before
    finally:
        vars(function).clear()
    assert vars(function) == {}


def test_the_default_stays_180_whatever_is_assigned(RecipesStore, recipes, store, monkeypatch, tmp_path):
    widths = []
    monkeypatch.setattr(recipes, "image_path_to_template_var", lambda path, config, width: widths.append(width))
    function = RecipesStore._get_existing_plot_dict
    with pytest.raises(AttributeError):
        function.__defaults__ = (1,)
    vars(function)["__defaults__"] = (5,)
    try:
        assert function.__defaults__ == (180,)
        store._get_existing_plot_dict(str(tmp_path), "")
        function(store, str(tmp_path), desc="")
    finally:
        vars(function).clear()
    assert widths == [180, 180]


# --------------------------------------------------------------------------- annotations


@pytest.mark.parametrize("name", FUNCTIONS)
def test_annotations_are_an_empty_dict_as_for_an_unannotated_function(RecipesStore, store, name):
    function = vars(RecipesStore)[name]
    assert function.__annotations__ == {} and function.__annotations__ is function.__annotations__
    assert typing.get_type_hints(function) == {}
    assert typing.get_type_hints(getattr(store, name)) == {}
    if sys.version_info >= (3, 10):
        assert inspect.get_annotations(function) == {}
        assert inspect.get_annotations(function, eval_str=True) == {}
    if sys.version_info >= (3, 14):
        import annotationlib

        for form in (annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
            assert annotationlib.get_annotations(function, format=form) == {}


def test_annotations_can_be_replaced_by_a_dict_or_deleted(RecipesStore):
    function = RecipesStore.text_recipe
    try:
        function.__annotations__ = {"name": "str", "return": "typing.Any"}
        assert typing.get_type_hints(function, {"typing": typing}) == {"name": str, "return": typing.Any}
        assert vars(function) == {}
        with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
            function.__annotations__ = [("name", str)]
    finally:
        del function.__annotations__
    assert function.__annotations__ == {}
    function.__annotations__ = None
    assert function.__annotations__ == {}


# --------------------------------------------------------------------------- cleared by the collector


CLEARED = '''
    import pickle, weakref
    import tarvek.utils.recipes as recipes
    from support.process_probes import tp_clear_of
    from standin import Config

    RecipesStore = recipes.RecipesStore
    function_type = type(RecipesStore.text_recipe)
    store = RecipesStore({}, Config(images_dir="."), None)
    function = RecipesStore._get_existing_plot_dict
    function.marker = 1
    function.__annotations__ = {"path": str}
    ref = weakref.ref(function)
    clear = tp_clear_of(function_type)
    for cleared in vars(RecipesStore).values():
        if type(cleared) is function_type:
            assert clear(cleared) == 0

    calls = [
        lambda: function(store, "a.png", ""),
        lambda: function(store, "a.png", desc=""),
        lambda: function(store, path="a.png", desc="", width=1),
        lambda: function(store, "a.png", "", 1),
        lambda: store._get_existing_plot_dict("a.png", ""),
        lambda: store.text_recipe("foo"),
        lambda: RecipesStore.is_docx(self=store),
        lambda: store.__init__({}, None, None),
    ]
    for call in calls:
        try:
            call()
        except SystemError as error:
            print(error)
    try:
        function(store)
    except TypeError as error:
        print(error)
    print(function.__defaults__, vars(function), function.__annotations__, ref() is function)
    print(pickle.loads(pickle.dumps(function)) is function, repr(function).split(" at ")[0])
'''


def test_a_cleared_function_raises_and_reads_nothing_it_gave_up(python):
    # As the collector leaves a function of a dead cycle that a finaliser
    # still reaches: tp_clear has run, and the function is called again, with
    # the optional width missing too.
    proc = python(CLEARED, path=[TESTS_DIR])
    message = "{}() called after its module namespace was cleared"
    assert proc.stdout.splitlines() == [
        *[message.format("_get_existing_plot_dict")] * 5,
        message.format("text_recipe"),
        message.format("is_docx"),
        message.format("__init__"),
        # Binding goes first, as before the clear.
        "_get_existing_plot_dict() takes at least 3 positional arguments (1 given)",
        # The attributes and annotations went with the clear; the defaults stay.
        "(180,) {} {} True",
        "True <function RecipesStore._get_existing_plot_dict",
    ]
