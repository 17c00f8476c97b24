"""What hosts and their tools do with RecipesStore's function objects, as they
do with functions written in Python: pickle and copy them by reference."""
import copy
import io
import os
import pickle

import pytest

from standin import Config, make_logger

FUNCTIONS = ["__init__", "is_docx", "_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe",
             "_get_existing_plot_dict"]

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))

# The C accelerator and the pure-Python implementation resolve a dotted
# qualified name each in their own way (below protocol 4 through getattr on
# the class).
PICKLERS = {"C": (pickle.Pickler, pickle.Unpickler), "Python": (pickle._Pickler, pickle._Unpickler)}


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
    assert all(a is b for a, b in zip(loaded_functions, functions)) and len(loaded_functions) == 7
    # A store comes back as a copy, and its bound methods bound to that copy.
    assert type(loaded_store) is RecipesStore and loaded_store is not store
    assert vars(loaded_store).keys() == {"recipes", "config", "logger"}
    assert loaded_store.recipes == store.recipes and loaded_store.logger is store.logger
    assert chart.__func__ is RecipesStore.chart_recipe and chart.__self__ is loaded_store
    assert text.__self__ is loaded_store and text("foo") == 7
    assert loaded_functions[3](loaded_store, "foo") == 7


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
    '''.format(pickles), path=[os.path.dirname(__file__)])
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
