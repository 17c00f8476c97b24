"""Every code block of the site (docs/*.rst) and of README.md, run or checked
as a reader would use it, so that a snippet that stops working fails here.

Python scripts run as files in a fresh interpreter, in a folder of their
own, with the example host on the path; Jinja templates render with the
example's recipes; the many-report commands run with one copy each, in a
temporary folder, on a free port; pip's command lines are parsed by pip and
the install from a path resolved with --dry-run; configuration files are
read by the tool's own reader; the repository's script commands name
scripts and options that are there (the suite itself runs under them, so
they are not started from it). A block of any other kind fails."""
import configparser
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import textwrap

import pytest

from support.example_runs import SUM_TEXT, example_env
from support.paths import EXAMPLES, HOST_DIR, ROOT

pytestmark = [pytest.mark.tool, pytest.mark.target_and_newest]

DOC_DIR = os.path.join(ROOT, "docs")
SCRIPT_LIMIT = 240  # seconds a block may run before it counts as hung

RST_BLOCK = re.compile(r"^( *)\.\. code(?:-block)?:: *(\S+)\n((?:\1 +.*\n|\n)+)", re.MULTILINE)
MD_BLOCK = re.compile(r"^```(\S+)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def collect():
    """(file, line, language, text) of every code block."""
    blocks = []
    for name in sorted(os.listdir(DOC_DIR)):
        if name.endswith(".rst"):
            source = open(os.path.join(DOC_DIR, name), encoding="utf-8").read()
            for match in RST_BLOCK.finditer(source):
                line = source.count("\n", 0, match.start()) + 1
                text = textwrap.dedent(match.group(3)).strip("\n") + "\n"
                blocks.append(("docs/" + name, line, match.group(2), text))
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    for match in MD_BLOCK.finditer(readme):
        blocks.append(("README.md", readme.count("\n", 0, match.start()) + 1, match.group(1), match.group(2)))
    return blocks


BLOCKS = collect()


def snippet_env():
    env = example_env()
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(EXAMPLES, "host"), EXAMPLES])
    return env


def run(command, cwd, **kwargs):
    proc = subprocess.run(command, cwd=str(cwd), env=kwargs.pop("env", snippet_env()), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=SCRIPT_LIMIT, **kwargs)
    assert proc.returncode == 0, proc.stdout
    return proc.stdout


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def check_python(text, folder):
    (folder / "snippet.py").write_text(text)
    run([sys.executable, "snippet.py"], folder)
    if (folder / "report.md").exists():
        return (folder / "report.md").read_text()
    return None


def check_jinja(text, folder):
    code = """
        import example_recipes, render
        from tarvek.base.enums import OutputType
        from tarvek.utils.recipes import RecipesStore
        import jinja2, logging, sys
        config = example_recipes.register(render.Config(images_dir="."))
        config.report_dir = "."
        config.current_template_types.append(OutputType.MD)
        store = RecipesStore(config.recipes, config, logging.getLogger("tarvek"))
        env = jinja2.Environment(undefined=jinja2.StrictUndefined)
        print(env.from_string(sys.stdin.read()).render(recipes=store))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=text, cwd=str(folder),
                          env=snippet_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=SCRIPT_LIMIT)
    assert proc.returncode == 0, proc.stdout
    assert SUM_TEXT in proc.stdout and "| Name" in proc.stdout and "![chart](chart_recipe_" in proc.stdout


def check_rst(text, folder):
    """An rst block is what a host puts into its Sphinx project: built with
    -W, with the Sphinx configuration snippet of the same page."""
    source = folder / "source"
    source.mkdir()
    tools = open(os.path.join(DOC_DIR, "tools.rst"), encoding="utf-8").read()
    conf = [textwrap.dedent(m.group(3)) for m in RST_BLOCK.finditer(tools) if m.group(2) == "python"][0]
    (source / "conf.py").write_text('project = "host"\nextensions = ["sphinx.ext.autodoc"]\n' + conf)
    (source / "index.rst").write_text("API\n===\n\n" + text)
    env = dict(snippet_env(), PYTHONPATH=os.path.join(EXAMPLES, "host"))
    run([sys.executable, "-m", "sphinx", "-W", "-q", "-b", "text", str(source), str(folder / "out")], folder,
        env=env)
    assert "text_recipe(name)" in (folder / "out" / "index.txt").read_text()


def check_ini(text, folder):
    parser = configparser.ConfigParser()
    parser.read_string(text)
    assert parser.get("mypy", "mypy_path") == "$MYPY_CONFIG_FILE_DIR"


def check_toml(text, folder):
    from pip._vendor import tomli
    from pip._vendor.packaging.requirements import Requirement
    dependencies = [Requirement(item) for item in tomli.loads(text)["project"]["dependencies"]]
    assert [(r.name, r.url.split("+")[0]) for r in dependencies] == [("tarvek-recipes", "git")]


def check_requirements(text, folder):
    """The host's requirements file: pip reads it, and the path in it names
    this project."""
    from pip._internal.network.session import PipSession
    from pip._internal.req.req_file import parse_requirements
    (folder / "requirements.txt").write_text(text)
    lines = [(r.requirement, r.is_editable) for r in parse_requirements(str(folder / "requirements.txt"),
                                                                       session=PipSession())]
    assert lines == [("./tarvek-recipes", False), (".", True)]


def with_clone(folder):
    """A folder in which ./tarvek-recipes is this repository, as a clone."""
    os.symlink(ROOT, str(folder / "tarvek-recipes"))


def check_pip(text, folder):
    from pip._internal.commands import create_command
    with_clone(folder)
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        assert words[:3] == ["python", "-m", "pip"], line
        options, args = create_command(words[3]).parse_args(words[4:])
        assert args, line
        if words[3] == "install" and args[0].startswith("./"):
            # The path resolves to this project: pip reads its metadata.
            out = run([sys.executable, "-m", "pip", "install", "--dry-run", "--no-deps", "--no-build-isolation",
                       "--no-index"] + words[4:], folder)
            assert "Would install tarvek-recipes-" in out, out


def check_repository_scripts(text, folder):
    lib = open(os.path.join(ROOT, "scripts", "lib.sh"), encoding="utf-8").read()
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        while words and "=" in words[0]:
            words.pop(0)  # an environment variable set for the command
        assert words[0] == "bash" and os.path.isfile(os.path.join(ROOT, words[1])), line
        script = open(os.path.join(ROOT, words[1]), encoding="utf-8").read()
        for word in words[2:]:
            if word.startswith("--"):
                assert word in lib or word in script, line
            elif word.startswith("tests/"):
                assert os.path.exists(os.path.join(ROOT, word)), line


def check_many_reports(text, folder):
    """The many-report commands, as a shell script: the venv that runs the
    suite for .venv/3.8/, one copy, a folder of the test's, a free port."""
    port = str(free_port())
    script = (text.replace(".venv/3.8/bin/", os.path.join(sys.prefix, "bin") + "/")
              .replace("out/many", str(folder / "many"))
              .replace("--copies 50", "--copies 1")
              .replace("8786", port))
    proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=ROOT, env=snippet_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=SCRIPT_LIMIT)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # whatever the block started and did not stop
        except ProcessLookupError:
            pass
    assert proc.returncode == 0, out
    reports = sorted(name for name in os.listdir(str(folder / "many")) if name.startswith("report-"))
    assert reports == ["report-0001.docx", "report-0001.md"], out


TRACEBACK = """
    import jinja2, traceback
    from standin import Config
    from tarvek.utils.recipes import RecipesStore

    def add(n1=2, n2=5):
        return n1 + n2

    store = RecipesStore({"add": [add]}, Config(images_dir="."), None)
    template = jinja2.Environment().from_string("\\n" * 6 + "{{ recipes.text_recipe('add') }}")
    try:
        template.render(recipes=store)
    except Exception:
        traceback.print_exc()
"""


def check_traceback(text, folder):
    """The block's lines from the template's frame on, in this order, in the
    traceback of the error the block describes; its note only where errors
    take notes (3.11 on)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(TRACEBACK)], cwd=str(folder),
                          env=dict(snippet_env(), PYTHONPATH=HOST_DIR),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          timeout=SCRIPT_LIMIT)
    shown = text.splitlines()
    wanted = shown[next(i for i, line in enumerate(shown) if "<template>" in line):]
    if sys.version_info < (3, 11):
        wanted = wanted[:-1]
    lines = [line.strip() for line in proc.stdout.splitlines()]
    at = 0
    for line in wanted:
        assert line.strip() in lines[at:], "{!r} not in:\n{}".format(line, proc.stdout)
        at = lines.index(line.strip(), at) + 1


def kind(language, text):
    if language in ("sh", "bash"):
        if "render_many.py" in text:
            return check_many_reports
        if text.startswith("python -m pip"):
            return check_pip
        return check_repository_scripts
    if language == "text" and text.startswith("# requirements.txt"):
        return check_requirements
    if language == "text" and text.startswith("Traceback (most recent call last):"):
        return check_traceback
    return {"python": check_python, "jinja": check_jinja, "rst": check_rst, "ini": check_ini,
            "toml": check_toml}.get(language)


def block_id(block):
    return "{}:{}".format(block[0], block[1])


@pytest.mark.parametrize("block", [b for b in BLOCKS if not (b[2] == "text" and b[3].startswith("The sum"))],
                         ids=block_id)
def test_each_code_block_runs_as_pasted(block, tmp_path):
    path, line, language, text = block
    check = kind(language, text)
    assert check is not None, "{}:{}: no way to run a {} block".format(path, line, language)
    check(text, tmp_path)


def test_the_quick_start_gives_the_report_it_shows(tmp_path):
    """The quick start's script writes report.md as the page shows it, but for
    the chart's UUID."""
    page = [b for b in BLOCKS if b[0] == "docs/quickstart.rst"]
    script = [b[3] for b in page if b[2] == "python"][0]
    shown = [b[3] for b in page if b[2] == "text"][0]
    written = check_python(script, tmp_path)
    uuid = re.compile(r"chart_recipe_[0-9a-f-]{36}\.png")
    assert uuid.sub("UUID", written).strip() == uuid.sub("UUID", shown).strip()
    assert os.listdir(str(tmp_path / "images")) == [uuid.search(written).group(0)]
