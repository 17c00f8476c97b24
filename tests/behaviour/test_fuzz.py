"""Random call shapes against a model of the binding rules, and hostile
objects handed to the store."""
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import shared
from support.keyword_keys import Alias, Stranger
from support.shared import Boom, Ran, StrSub, count_message
from standin import Config
from tarvek.base.enums import OutputType

pytestmark = pytest.mark.everywhere

# Each function's parameters, self first, and how many of them a call must
# fill: all but the width.
PARAMS = {name: (("self", *params), 1 + len(params) - ("width" in params)) for name, params in shared.PARAMS.items()}
# The interpreter itself refuses keyword names that are not str from 3.9 on,
# before the function is reached; 3.8 hands them to the function.
INTERPRETER_CHECKS_KEYWORDS = sys.version_info >= (3, 9)
FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


# --------------------------------------------------------------------------- the model


def model_count_message(function, given):
    """The count message for `given` positional values, worded as binding words it."""
    params, required = PARAMS[function]
    n = len(params)
    if required == n:
        how, expected = "exactly", n
    elif given < required:
        how, expected = "at least", required
    else:
        how, expected = "at most", n
    return count_message(function, how, expected, given)


def model(function, positional, keywords):
    """What binding does with these positional values and this keyword dict:
    ("error", message) or ("bound", one value per parameter)."""
    params, required = PARAMS[function]
    n, k = len(params), len(positional)
    if k > n:
        return "error", model_count_message(function, k)
    bound = dict(zip(params, positional))
    if not keywords and k < required:
        return "error", model_count_message(function, k)
    if keywords:
        # Parameters are found as the dict finds them; every value is an
        # object of its own, so its id tells which entries are taken.
        taken = set()
        for i in range(k, required):
            if params[i] not in keywords:
                return "error", model_count_message(function, i)
            bound[params[i]] = keywords[params[i]]
            taken.add(id(bound[params[i]]))
        if function == "_get_existing_plot_dict" and k <= 3 and len(taken) < len(keywords) and "width" in keywords:
            bound["width"] = keywords["width"]
            taken.add(id(bound["width"]))
        # The entries left are walked in order and compared by their text;
        # one that names a parameter bound already (by position, by lookup
        # or by an entry before it) is refused.
        for key, value in keywords.items():
            if id(value) in taken:
                continue
            if not isinstance(key, str):
                return "error", "{}() keywords must be strings".format(function)
            text = str.__str__(key)
            if text in bound:
                return "error", "{}() got multiple values for keyword argument '{}'".format(function, key)
            if text in params:
                bound[text] = value
            else:
                return "error", "{}() got an unexpected keyword argument '{}'".format(function, key)
    bound.setdefault("width", 180)
    return "bound", tuple(bound[param] for param in params)


# --------------------------------------------------------------------------- probes


class Probe:
    """Any object serves as self: each body reports what it was given by
    raising Ran from the first thing it reads."""

    def __init__(self):
        owner = self

        class Types:
            def __getitem__(self, index):
                raise Ran((owner,))

            def __len__(self):
                return 1

        class Mapping:
            def __getitem__(self, key):
                raise Ran((owner, key))

        def run(name):
            raise Ran((owner, name))

        vars(self).update(config=types.SimpleNamespace(current_template_types=Types()), recipes=Mapping(),
                          _run_recipe_by_name=run)


class ProbeStore(Probe):
    pass


def make_self(RecipesStore):
    store = RecipesStore.__new__(RecipesStore)
    Probe.__init__(store)
    return store


def outcome(function, call, candidates):
    """What the call did: ("bound", what the body was given) or ("error",
    the TypeError's message). `candidates` are the objects that may be self."""
    try:
        result = call()
    except Ran as ran:
        return "bound", ran.args[0]
    except TypeError as error:
        return "error", str(error)
    if function == "__init__":
        (self_object,) = [c for c in candidates if "logger" in vars(c)]
        return "bound", (self_object, self_object.recipes, self_object.config, self_object.logger)
    info, exists = result
    assert exists is True
    _, path, config, width = info["rendered_image"]
    (self_object,) = [c for c in candidates if c.config is config]
    return "bound", (self_object, path, info["desc"], width)


@pytest.fixture
def plot_probe(recipes, monkeypatch):
    # _get_existing_plot_dict reports through these: every path absolute and there.
    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(isabs=lambda path: True, exists=lambda path: True))
    monkeypatch.setattr(recipes, "os", fake_os)
    monkeypatch.setattr(recipes, "image_path_to_template_var", lambda path, config, width: ("img", path, config, width))


KEY_POOL = ["self", "recipes", "config", "logger", "name", "path", "desc", "width", "nme", "zzz",
            StrSub("name"), StrSub("path"), StrSub("self"), 1, b"name", ("t",),
            Alias("nom", "name"), Alias("wide", "width"), Alias("me", "self"), Stranger("name"), Stranger("width")]


@FUZZ
@given(
    function=st.sampled_from(sorted(PARAMS)),
    via=st.sampled_from(["instance", "class-positional", "class-keyword", "class-no-self"]),
    extra=st.integers(0, 5),
    keys=st.lists(st.sampled_from(KEY_POOL), max_size=5),
    split=st.integers(0, 5),
)
def test_call_shapes_follow_the_model(RecipesStore, plot_probe, function, via, extra, keys, split):
    self_object = make_self(RecipesStore) if via == "instance" else ProbeStore()
    # Every value a probe of its own, so that any of them can serve as self.
    positional = [ProbeStore() for _ in range(extra)]
    first, second = {}, {}
    for index, key in enumerate(keys):
        (first if index < split else second)[key] = ProbeStore()
    if via == "class-keyword":
        first["self"] = self_object
    function_object = getattr(RecipesStore, function)
    # Through an instance: the bound method, as instance lookup makes it (the
    # probe's own attributes would shadow _run_recipe_by_name).
    target = function_object.__get__(self_object, RecipesStore) if via == "instance" else function_object
    args = [self_object] + positional if via == "class-positional" else positional
    # Each object once: self given by keyword is among the keyword values too.
    candidates = list({id(c): c for c in [self_object, *positional, *first.values(), *second.values()]}.values())

    got = outcome(function, lambda: target(*args, **first, **second), candidates)

    repeated = [key for key in second if key in first]
    merged = dict(first)
    merged.update(second)
    if repeated:
        # Two ** dicts naming one keyword: the interpreter refuses the call
        # (in its own words when the name is not a str).
        assert got[0] == "error", got
        if isinstance(repeated[0], str):
            assert got[1].endswith("got multiple values for keyword argument '{}'".format(repeated[0])), got
        return
    if INTERPRETER_CHECKS_KEYWORDS and any(not isinstance(key, str) for key in merged):
        assert got == ("error", "keywords must be strings")
        return
    full = ([self_object] if via == "instance" else []) + list(args)
    expected = model(function, full, merged)
    if expected[0] == "bound":
        values = expected[1]
        reported = {
            "is_docx": values[:1],
            "_run_recipe_by_name": values[:2],
            "text_recipe": values[:2],
            "table_recipe": values[:2],
            "chart_recipe": values[:2],
        }.get(function, values)
        expected = ("bound", reported)
    assert got == expected


# --------------------------------------------------------------------------- hostile objects


def hostile(*raising, odd=None, base=object, mutate=None, **behaviour):
    """An object whose special methods named in `raising` raise a new Boom
    each time (kept in .raised), whose methods in `odd` return odd values,
    and whose `mutate` hook runs before any of them does its ordinary work."""
    raised = []
    odd = odd or {}

    def special(name, ordinary):
        def method(self, *args):
            if mutate:
                mutate()
            if name in raising:
                error = Boom(name)
                raised.append(error)
                raise error
            if name in odd:
                return odd[name]
            return ordinary(self, *args)

        return method

    ordinary = {
        "__getitem__": lambda self, key: behaviour["items"][key],
        "__len__": lambda self: len(behaviour.get("items", ())),
        "__eq__": lambda self, other: self is other or ("equals" in behaviour and other == behaviour["equals"]),
        "__hash__": lambda self: behaviour.get("hash", 7),
        "__format__": lambda self, spec: "hostile",
        "__bool__": lambda self: True,
        "__getattr__": lambda self, attr: behaviour["attrs"][attr],
        "keys": lambda self: list(behaviour["items"]),
        "__iter__": lambda self: iter(behaviour.get("items", ())),
    }
    namespace = {name: special(name, function) for name, function in ordinary.items() if name in behaviour.get(
        "defines", ordinary)}
    cls = type("Hostile", (base,), namespace)
    obj = cls()
    obj_raised = raised
    return obj, obj_raised


def recipe(**kwargs):
    kwargs["added"] = True  # whatever the recipe does with its dict stays there
    return ("made", dict(kwargs))


ROLES = ["name", "mapping", "entry", "kwargs", "config", "types", "last-type", "logger"]
SPECIALS = ["__getitem__", "__len__", "__eq__", "__hash__", "__format__", "__bool__", "__getattr__", "keys",
            "__iter__"]


@FUZZ
@given(
    role=st.sampled_from(ROLES),
    raising=st.sets(st.sampled_from(SPECIALS), max_size=3),
    renderer=st.sampled_from(["is_docx", "_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe"]),
    unregistered=st.booleans(),
)
def test_hostile_objects_raise_through_unchanged(RecipesStore, recipes, monkeypatch, tmp_path, role, raising,
                                                 renderer, unregistered):
    kwargs = {"a": 1}
    entry_items = [None if unregistered else recipe, kwargs]
    name, mapping, entry, config_obj, logger = "foo", None, entry_items, None, None
    types_items = [OutputType.MD, OutputType.DOC]
    raised = []
    if role == "name":
        # Hashes and compares as "foo" does, so the mapping's lookup finds it.
        name, raised = hostile(*raising, hash=hash("foo"), equals="foo", defines=["__hash__", "__eq__", "__format__"])
        mapping = {"foo": entry_items}
    elif role == "entry":
        entry, raised = hostile(*raising, items=entry_items, defines=["__getitem__", "__len__"])
    elif role == "kwargs":
        hostile_kwargs, raised = hostile(*raising, items=kwargs, defines=["keys", "__getitem__", "__iter__"])
        entry = [entry_items[0], hostile_kwargs]
    elif role == "types":
        types_obj, raised = hostile(*raising, items=types_items, defines=["__getitem__", "__len__"])
        types_items = types_obj
    elif role == "last-type":
        last, raised = hostile(*raising, defines=["__eq__"])
        types_items = [OutputType.MD, last]
    if mapping is None:
        mapping = {"foo": entry}
    if role == "mapping":
        mapping, raised = hostile(*raising, items={"foo": entry}, defines=["__getitem__", "__len__", "__eq__"])
    attrs = {"current_template_types": types_items, "images_dir": str(tmp_path)}
    if role == "config":
        config_obj, raised = hostile(*raising, attrs=attrs, defines=["__getattr__", "__eq__", "__bool__"])
    else:
        config_obj = Config(**attrs)
    lines = []
    if role == "logger":
        logger, raised = hostile(*raising, attrs={"error": lines.append}, defines=["__getattr__", "__bool__"])
    else:
        logger = types.SimpleNamespace(error=lines.append)
    monkeypatch.setattr(recipes, "plt", types.SimpleNamespace(close=lambda fig: None))

    store = RecipesStore(mapping, config_obj, logger)
    before = dict(vars(store))
    kwargs_before = dict(kwargs)
    call = getattr(store, renderer)
    try:
        result = call() if renderer == "is_docx" else call(name)
    except Boom as error:
        # The very object a special method raised, and the last one raised.
        assert raised and error is raised[-1]
    except (TypeError, AttributeError, KeyError, LookupError, IndexError):
        pass  # a figure that is a tuple, a recipe that is None: the ordinary errors
    else:
        if renderer == "is_docx":
            assert result in (True, False)
    assert vars(store) == before and all(vars(store)[key] is value for key, value in before.items())
    assert kwargs == kwargs_before
