"""chart_recipe and _get_existing_plot_dict: a recipe's figure saved under a
fresh name in the images directory, closed, and placed through the host."""
import os
import uuid

import matplotlib.pyplot
import pytest

from support.report_checks import PNG_SIGNATURE, png_problem
from support.shared import CHART_NAME, PLACEHOLDER, Boom, Named, listing, new_charts, raises_message, raising

pytestmark = pytest.mark.everywhere

NOT_PASSED = object()
FAKE_PNG = b"fake png"


def write_file(path):
    with open(path, "wb") as out:
        out.write(FAKE_PNG)


def small_figure():
    return matplotlib.pyplot.figure(figsize=(1, 1), dpi=20)


def recording_os(host, label="os", **replaced):
    """An os stand-in whose path functions log their calls into the host's
    events and then do what os.path does, unless `replaced` gives an effect."""
    functions = {
        attr: host.fn(attr, effect=replaced.get(attr, getattr(os.path, attr)))
        for attr in ("join", "isabs", "abspath", "exists")
    }
    return host.obj(label, path=host.obj(label + ".path", **functions))


class Raising:
    """Subscription raises `exc`, whatever the key."""

    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, key):
        raise self.exc


class Subscriptable:
    """Not a dict, list or tuple: subscription only."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, key):
        return self.items[key]


# --------------------------------------------------------------------------- chart_recipe


@pytest.mark.parametrize(
    "drawn, file_name",
    [
        (uuid.UUID("12345678-1234-5678-1234-567812345678"), "chart_recipe_12345678-1234-5678-1234-567812345678.png"),
        ("abc", "chart_recipe_abc.png"),
        (Named(), "chart_recipe_named<>.png"),
    ],
    ids=["UUID", "str", "__format__"],
)
def test_chart_recipe_order_of_lookups_and_calls(RecipesStore, host, recipes, monkeypatch, tmp_path, drawn, file_name):
    """plt is found after savefig ran: savefig binds the plt that gets called."""
    images_dir = str(tmp_path)
    chart_path = os.path.join(images_dir, file_name)
    template_value = object()
    plt = host.obj("plt", close=host.fn("close"))
    monkeypatch.setattr(recipes, "plt", host.obj("plt bound too early"))
    monkeypatch.setattr(recipes, "os", recording_os(host))
    monkeypatch.setattr(recipes, "uuid", host.obj("uuid", uuid4=host.fn("uuid4", result=drawn)))
    fig = host.obj("fig", savefig=host.fn("savefig", effect=lambda path: monkeypatch.setattr(recipes, "plt", plt)))
    store = host.store(
        RecipesStore,
        config=host.obj("config", images_dir=images_dir),
        _run_recipe_by_name=host.fn("_run_recipe_by_name", result=fig),
        _get_existing_plot_dict=host.fn("_get_existing_plot_dict", result=({"rendered_image": template_value}, True)),
    )
    assert store.chart_recipe("foo") is template_value
    assert host.events == [
        ("getattr", "store", "chart_recipe"),
        ("getattr", "store", "_run_recipe_by_name"),
        ("call", "_run_recipe_by_name", ("foo",), {}),
        ("getattr", "os", "path"),
        ("getattr", "os.path", "join"),
        ("getattr", "store", "config"),
        ("getattr", "config", "images_dir"),
        ("getattr", "uuid", "uuid4"),
        ("call", "uuid4", (), {}),
        ("call", "join", (images_dir, file_name), {}),
        ("getattr", "fig", "savefig"),
        ("call", "savefig", (chart_path,), {}),
        ("getattr", "plt", "close"),
        ("call", "close", (fig,), {}),
        ("getattr", "store", "_get_existing_plot_dict"),
        ("call", "_get_existing_plot_dict", (chart_path,), {"desc": ""}),
    ]


@pytest.mark.parametrize(
    "plot_lookup",
    [
        lambda value: [{"rendered_image": value}],
        lambda value: ({"rendered_image": value, "desc": "x"}, False),
        lambda value: {0: {"rendered_image": value}},
        lambda value: Subscriptable({0: Subscriptable({"rendered_image": value})}),
    ],
    ids=["list", "tuple", "dict", "__getitem__"],
)
def test_subclass_overrides_are_used(RecipesStore, config, plot_lookup, recipes, monkeypatch):
    seen = []
    value = object()
    fig = type("Fig", (), {"savefig": lambda self, path: seen.append(("savefig", path))})()
    monkeypatch.setattr(recipes, "plt", type("Plt", (), {"close": staticmethod(lambda f: seen.append(("close", f)))}))

    class Sub(RecipesStore):
        def _run_recipe_by_name(self, name):
            seen.append(("run", name))
            return fig

        def _get_existing_plot_dict(self, path, desc=NOT_PASSED, width=NOT_PASSED):
            seen.append(("lookup", path, desc, width))
            return plot_lookup(value)

    assert Sub({}, config, None).chart_recipe("foo") is value
    [run, (_, path), close, lookup] = seen
    assert run == ("run", "foo") and close == ("close", fig) and lookup == ("lookup", path, "", NOT_PASSED)
    assert os.path.dirname(path) == config.images_dir and CHART_NAME.match(os.path.basename(path))


def saving_figure(saved, write=True):
    """A real figure whose savefig logs the path and saves only when `write`."""
    fig = matplotlib.pyplot.figure()

    def savefig(path, **kwargs):
        saved.append((path, kwargs, fig.number))
        if write:
            type(fig).savefig(fig, path)

    fig.savefig = savefig
    return fig


def test_relative_images_dir_is_taken_against_the_current_directory(make_store, config, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "imgs").mkdir()
    config.images_dir = "imgs"
    saved = []
    result = make_store({"foo": [saving_figure, {"saved": saved}]}).chart_recipe("foo")
    [(path, kwargs, number)] = saved
    assert number not in matplotlib.pyplot.get_fignums()
    assert kwargs == {} and os.path.dirname(path) == "imgs" and CHART_NAME.match(os.path.basename(path))
    assert (tmp_path / path).read_bytes()[:8] == PNG_SIGNATURE
    assert result == "<image {} width=180>".format(os.path.join(os.getcwd(), path))


def test_figure_that_writes_nothing_gives_the_placeholder(make_store, images, recipes, monkeypatch):
    # With no file there the host function is never looked up.
    monkeypatch.delattr(recipes, "image_path_to_template_var")
    saved = []
    store = make_store({"foo": [saving_figure, {"saved": saved, "write": False}]})
    before = listing(images)
    assert store.chart_recipe("foo") == PLACEHOLDER
    [(_, _, number)] = saved
    assert new_charts(before, images) == [] and number not in matplotlib.pyplot.get_fignums()


# --------------------------------------------------------------------------- chart_recipe failures


@pytest.fixture
def chart(host, make_store, recipes, monkeypatch, images):
    """A store whose recipe "foo" returns a figure that logs savefig and writes
    the file, with a plt whose close is logged. Each part can be swapped on the
    context before `run()`; `state()` is (the bytes of each chart file added to
    images_dir, saved, closed), once the earlier files are found unchanged."""
    ctx = type("Chart", (), {})()
    ctx.host, ctx.recipes, ctx.monkeypatch, ctx.raised = host, recipes, monkeypatch, OSError("raised")
    ctx.fig = host.obj("fig", savefig=host.fn("savefig", effect=write_file))
    ctx.recipe = lambda: ctx.fig
    ctx.close = lambda fig: None
    monkeypatch.setattr(recipes, "plt", host.obj("plt", close=host.fn("close", effect=lambda fig: ctx.close(fig))))
    ctx.store = make_store({"foo": [lambda: ctx.recipe(), {}]})
    ctx.run = lambda: ctx.store.chart_recipe("foo")
    before = listing(images)

    def state():
        added = new_charts(before, images)
        assert all(CHART_NAME.match(name) for name in added), added
        saved = any(event[:2] == ("call", "savefig") for event in host.events)
        closed = ("call", "close", (ctx.fig,), {}) in host.events
        return [(images / name).read_bytes() for name in added], saved, closed

    ctx.state = state
    return ctx


def savefig_fails_after_writing(data):
    """savefig writes `data` and then fails, as on a disk that fills up."""

    def arrange(c):
        def savefig(path):
            with open(path, "wb") as out:
                out.write(data)
            raise c.raised

        c.fig = c.host.obj("fig", savefig=c.host.fn("savefig", effect=savefig))

    return arrange


def images_dir_raises(c):
    class Config:
        @property
        def images_dir(self):
            raise c.raised

    c.store.config = Config()


def plot_lookup_gives(make):
    return lambda c: setattr(c.store, "_get_existing_plot_dict", lambda *args, **kwargs: make(c))


# A chart file stays as savefig left it, whole or in part, whatever fails after.
WRITTEN, PART = [FAKE_PNG], [FAKE_PNG[:3]]


@pytest.mark.parametrize(
    "arrange, files, saved, closed",
    [
        (lambda c: setattr(c, "recipe", raising(c.raised)), [], False, False),
        (lambda c: c.monkeypatch.setattr(c.recipes, "os", recording_os(c.host, join=raising(c.raised))), [],
         False, False),
        (images_dir_raises, [], False, False),
        (lambda c: c.monkeypatch.setattr(c.recipes, "uuid", c.host.obj("uuid", uuid4=raising(c.raised))), [],
         False, False),
        (savefig_fails_after_writing(FAKE_PNG), WRITTEN, True, False),  # the figure stays open
        (savefig_fails_after_writing(FAKE_PNG[:3]), PART, True, False),
        (lambda c: setattr(c, "close", raising(c.raised)), WRITTEN, True, True),
        (lambda c: setattr(c.store, "_get_existing_plot_dict", raising(c.raised)), WRITTEN, True, True),
        (lambda c: c.monkeypatch.setattr(c.recipes, "image_path_to_template_var", raising(c.raised)), WRITTEN,
         True, True),
        (plot_lookup_gives(lambda c: Raising(c.raised)), WRITTEN, True, True),
        (plot_lookup_gives(lambda c: [Raising(c.raised)]), WRITTEN, True, True),
    ],
    ids=["recipe", "join", "images_dir", "uuid4", "savefig", "savefig midway", "close", "plot lookup",
         "image_path_to_template_var", "element 0", "rendered_image"],
)
def test_chart_failures_reach_the_caller_as_raised(chart, arrange, files, saved, closed):
    arrange(chart)
    with pytest.raises(OSError) as excinfo:
        chart.run()
    assert excinfo.value is chart.raised
    assert chart.state() == (files, saved, closed)


@pytest.mark.parametrize(
    "arrange, error, message, files, saved, closed",
    [
        (lambda c: c.monkeypatch.delattr(c.recipes, "os"), NameError, r"^name 'os' is not defined$", [], False, False),
        (lambda c: c.monkeypatch.delattr(c.store.config, "images_dir"), AttributeError, r"'images_dir'$", [], False,
         False),
        (lambda c: c.monkeypatch.delattr(c.recipes, "uuid"), NameError, r"^name 'uuid' is not defined$", [], False,
         False),
        (lambda c: setattr(c, "recipe", lambda: None), AttributeError,
         r"^'NoneType' object has no attribute 'savefig'$", [], False, False),
        (lambda c: c.monkeypatch.delattr(c.recipes, "plt"), NameError, r"^name 'plt' is not defined$", WRITTEN, True,
         False),
        (plot_lookup_gives(lambda c: []), IndexError, r"^list index out of range$", WRITTEN, True, True),
        (plot_lookup_gives(lambda c: None), TypeError, r"^'NoneType' object is not subscriptable$", WRITTEN, True,
         True),
        (plot_lookup_gives(lambda c: ({}, True)), KeyError, r"^'rendered_image'$", WRITTEN, True, True),
        (lambda c: c.monkeypatch.setattr(c.recipes, "os", object()), AttributeError, r"no attribute 'path'$", [],
         False, False),
        (lambda c: c.monkeypatch.setattr(c.recipes, "uuid", object()), AttributeError, r"no attribute 'uuid4'$", [],
         False, False),
        (lambda c: c.monkeypatch.delattr(c.store, "config"), AttributeError, r"no attribute 'config'$", [], False,
         False),
    ],
    ids=["no os", "no images_dir", "no uuid", "no savefig", "no plt", "empty result", "None result", "no key",
         "os without path", "uuid without uuid4", "no config"],
)
def test_chart_failures_raised_by_lookups(chart, arrange, error, message, files, saved, closed):
    arrange(chart)
    with raises_message(error, message) as excinfo:
        chart.run()
    if error is KeyError:
        assert excinfo.value.args == ("rendered_image",)
    assert chart.state() == (files, saved, closed)


# --------------------------------------------------------------------------- _get_existing_plot_dict


@pytest.fixture
def lookup_store(RecipesStore, recipes, monkeypatch):
    """A store whose host function logs its calls; `calls` holds them."""
    calls = []
    template_value = object()

    def image_path_to_template_var(*args, **kwargs):
        calls.append((args, kwargs))
        return template_value

    monkeypatch.setattr(recipes, "image_path_to_template_var", image_path_to_template_var)
    store = RecipesStore({}, object(), None)
    store.calls, store.template_value = calls, template_value
    return store


@pytest.mark.parametrize("make_path", [str, lambda p: p], ids=["str", "Path"])
def test_missing_file_gives_the_placeholder_without_touching_config_or_host(
    RecipesStore, recipes, monkeypatch, tmp_path, make_path
):
    monkeypatch.delattr(recipes, "image_path_to_template_var")
    store = RecipesStore({}, None, None)
    del store.config
    path, desc = make_path(tmp_path / "missing.png"), object()
    info, found = store._get_existing_plot_dict(path, desc)
    assert list(info) == ["desc", "absolute_path", "rendered_image"]
    assert info["desc"] is desc and info["absolute_path"] is path and info["rendered_image"] == PLACEHOLDER
    assert found is False


def test_relative_path_is_made_absolute_at_call_time(lookup_store, monkeypatch, tmp_path):
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    first = lookup_store._get_existing_plot_dict("a.png", "")[0]["absolute_path"]
    monkeypatch.chdir(tmp_path / "sub")
    second = lookup_store._get_existing_plot_dict("a.png", "")[0]["absolute_path"]
    assert (first, second) == (os.path.join(str(tmp_path), "a.png"), os.path.join(str(tmp_path), "sub", "a.png"))


@pytest.mark.parametrize(
    "width_args, width",
    [((), 180), ((None,), None), ((7.5,), 7.5), (("wide",), "wide")],
    ids=["default", "None", "float", "str"],
)
def test_existing_file_gets_the_template_value(lookup_store, monkeypatch, tmp_path, width_args, width):
    write_file(str(tmp_path / "plot.png"))
    monkeypatch.chdir(tmp_path)
    desc = ["any", "object"]
    result = lookup_store._get_existing_plot_dict("plot.png", desc, *width_args)
    path = os.path.join(os.getcwd(), "plot.png")
    assert result == ({"desc": desc, "absolute_path": path, "rendered_image": lookup_store.template_value}, True)
    info, found = result
    assert list(info) == ["desc", "absolute_path", "rendered_image"] and info["desc"] is desc and found is True
    [(args, kwargs)] = lookup_store.calls
    assert args == (path, lookup_store.config, width) and args[1] is lookup_store.config and args[2] is width
    assert kwargs == {}


def test_width_by_keyword(lookup_store, tmp_path):
    path = str(tmp_path / "plot.png")
    write_file(path)
    lookup_store._get_existing_plot_dict(desc="", width=300, path=path)
    assert lookup_store.calls == [((path, lookup_store.config, 300), {})]


def test_every_call_gives_a_new_dict_and_tuple(lookup_store, tmp_path):
    path = str(tmp_path / "missing.png")
    first, second = (lookup_store._get_existing_plot_dict(path, "d") for _ in range(2))
    assert first == second and first is not second and first[0] is not second[0]


def test_plot_lookup_order_and_fresh_globals(RecipesStore, host, recipes, monkeypatch, tmp_path):
    """os is found afresh at each of its three uses (each use binds the next
    os), and image_path_to_template_var after exists answered but before
    config is read (exists binds the one that gets called)."""
    monkeypatch.chdir(tmp_path)
    write_file("plot.png")
    path = os.path.join(os.getcwd(), "plot.png")
    config, value = object(), object()

    def exists(p):
        monkeypatch.setattr(recipes, "image_path_to_template_var", host.fn("image_path_to_template_var", result=value))
        return True

    os3 = recording_os(host, "os3", exists=exists)

    def abspath(p):
        monkeypatch.setattr(recipes, "os", os3)
        return os.path.abspath(p)

    os2 = recording_os(host, "os2", abspath=abspath)

    def isabs(p):
        monkeypatch.setattr(recipes, "os", os2)
        return False

    def read_config():
        monkeypatch.setattr(recipes, "image_path_to_template_var", host.fn("bound too late"))

    monkeypatch.setattr(recipes, "os", recording_os(host, isabs=isabs))
    monkeypatch.setattr(recipes, "image_path_to_template_var", host.fn("bound too early"))
    store = host.store(RecipesStore, config=config, hooks={"config": read_config})
    assert store._get_existing_plot_dict("plot.png", "") == (
        {"desc": "", "absolute_path": path, "rendered_image": value},
        True,
    )
    assert host.events == [
        ("getattr", "store", "_get_existing_plot_dict"),
        ("getattr", "os", "path"),
        ("getattr", "os.path", "isabs"),
        ("call", "isabs", ("plot.png",), {}),
        ("getattr", "os2", "path"),
        ("getattr", "os2.path", "abspath"),
        ("call", "abspath", ("plot.png",), {}),
        ("getattr", "os3", "path"),
        ("getattr", "os3.path", "exists"),
        ("call", "exists", (path,), {}),
        ("getattr", "store", "config"),
        ("call", "image_path_to_template_var", (path, config, 180), {}),
    ]


class Truthless:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


@pytest.mark.parametrize(
    "replaced",
    [
        lambda exc: {"isabs": raising(exc)},
        lambda exc: {"isabs": lambda p: Truthless(exc)},
        lambda exc: {"isabs": lambda p: False, "abspath": raising(exc)},
        lambda exc: {"exists": raising(exc)},
        lambda exc: {"exists": lambda p: Truthless(exc)},
        lambda exc: {"exists": lambda p: True},  # the host function raises
    ],
    ids=["isabs", "isabs truth", "abspath", "exists", "exists truth", "host function"],
)
def test_plot_lookup_failures_reach_the_caller(lookup_store, host, recipes, monkeypatch, replaced):
    raised = ValueError("raised")
    monkeypatch.setattr(recipes, "os", recording_os(host, **replaced(raised)))
    monkeypatch.setattr(recipes, "image_path_to_template_var", raising(raised))
    with pytest.raises(ValueError) as excinfo:
        lookup_store._get_existing_plot_dict("/plot.png", "")
    assert excinfo.value is raised


@pytest.mark.parametrize(
    "remove, error, message",
    [
        ("os", NameError, r"^name 'os' is not defined$"),
        ("image_path_to_template_var", NameError, r"^name 'image_path_to_template_var' is not defined$"),
        ("config", AttributeError, r"^'RecipesStore' object has no attribute 'config'$"),
    ],
)
def test_plot_lookup_of_an_existing_file_needs_its_globals_and_config(
    lookup_store, recipes, monkeypatch, tmp_path, remove, error, message
):
    path = str(tmp_path / "plot.png")
    write_file(path)
    monkeypatch.delattr(lookup_store if remove == "config" else recipes, remove)
    with pytest.raises(error, match=message):
        lookup_store._get_existing_plot_dict(path, "")


def test_a_relative_path_needs_abspath(lookup_store, host, recipes, monkeypatch):
    monkeypatch.setattr(recipes, "os", host.obj("os", path=host.obj("os.path", isabs=lambda path: False)))
    with pytest.raises(AttributeError, match="^abspath$"):
        lookup_store._get_existing_plot_dict("plot.png", "")
    assert host.events[-1] == ("getattr", "os.path", "abspath")


def test_path_the_os_functions_refuse(lookup_store):
    with pytest.raises(TypeError, match="not int"):
        lookup_store._get_existing_plot_dict(5, "")


# --------------------------------------------------------------------------- with matplotlib itself


def test_real_figures_are_saved_as_png_closed_and_kept(make_store, recipes, tmp_path):
    assert recipes.plt is matplotlib.pyplot
    figures = []

    def line_chart(points):
        fig, ax = matplotlib.pyplot.subplots()
        ax.plot(points)
        figures.append(fig)
        return fig

    store = make_store({"line": [line_chart, {"points": [3, 1, 2]}]})
    first = store.chart_recipe("line")
    [path] = tmp_path.iterdir()
    assert CHART_NAME.match(path.name)
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    assert figures[0].number not in matplotlib.pyplot.get_fignums()
    assert first == "<image {} width=180>".format(path)

    second = store.chart_recipe("line")
    paths = sorted(tmp_path.iterdir())
    assert len(paths) == 2 and all(CHART_NAME.match(p.name) for p in paths)
    assert all(p.read_bytes()[:8] == PNG_SIGNATURE for p in paths)
    [new] = [p for p in paths if p != path]
    assert second == "<image {} width=180>".format(new)
    assert not set(f.number for f in figures) & set(matplotlib.pyplot.get_fignums())


def under_a_file(images):
    # A directory nobody can write to, whoever runs the tests: a path under a file.
    (images / "a-file").write_bytes(b"")
    return images / "a-file"


def read_only(images):
    images.chmod(0o555)
    return images


@pytest.mark.parametrize(
    "place, error",
    [
        (lambda images: images.parent / "no-such-dir", FileNotFoundError),
        (under_a_file, NotADirectoryError),
        pytest.param(read_only, PermissionError, marks=pytest.mark.skipif(
            hasattr(os, "geteuid") and os.geteuid() == 0, reason="root writes into read-only directories")),
    ],
    ids=["missing", "under a file", "read-only"],
)
def test_an_images_directory_that_takes_no_file_is_the_savefig_error(make_store, config, images, tmp_path, place,
                                                                     error):
    figures = []

    def recipe():
        figures.append(small_figure())
        return figures[-1]

    config.images_dir = str(place(images))
    before = listing(tmp_path)
    try:
        with pytest.raises(error):
            make_store({"foo": [recipe, {}]}).chart_recipe("foo")
    finally:
        images.chmod(0o755)
    # Nothing is made, no missing directory either; the failed save left the figure open.
    assert new_charts(before, tmp_path) == []
    assert matplotlib.pyplot.fignum_exists(figures[0].number)
    matplotlib.pyplot.close(figures[0])


def test_charts_accumulate_through_failures(make_store, images, recipes, monkeypatch):
    # Good and failing calls in turn: every chart written stays, each complete.
    error = Boom()
    store = make_store({"foo": [small_figure, {}]})
    before = listing(images)
    for round_ in range(3):
        assert store.chart_recipe("foo").startswith("<image ")
        with monkeypatch.context() as patch:
            patch.setattr(recipes, "image_path_to_template_var", raising(error))
            with pytest.raises(Boom):
                store.chart_recipe("foo")
    added = new_charts(before, images)
    assert len(added) == 6
    assert [png_problem(str(images / name)) for name in added] == [None] * 6
    assert matplotlib.pyplot.get_fignums() == []
