"""scripts/debian-python.sh, where it must stop: a version it does not
provide, and an archive that cannot be reached (a loopback port where nothing
listens), each with its message and exit status 1, and nothing fetched; and
the other scripts (through scripts/lib.sh) ask it only for the interpreters
they run."""
import os
import shutil
import subprocess

import pytest

from support.paths import ROOT

pytestmark = [pytest.mark.tool, pytest.mark.target_and_newest]

SCRIPT = os.path.join(ROOT, "scripts", "debian-python.sh")


def run_script(*args, root):
    env = dict(os.environ, RECIPES_PYTHONS_ROOT=str(root), RECIPES_DEBIAN_ARCHIVE="http://127.0.0.1:1/debian")
    return subprocess.run(["bash", SCRIPT, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=600)


def machine_architecture():
    if shutil.which("dpkg") is None:
        return None
    return subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout.strip()


OWN = "provides CPython 3.14 3.15 (and their debug builds, e.g. 3.14d), not {}"
# Another architecture's interpreters run emulated: 3.13 alone, without a
# debug build.
ARM64 = "provides CPython 3.13 of arm64, not {}"


@pytest.mark.parametrize(
    "args, refused, message",
    [
        (["3.16"], "3.16", OWN),
        (["--which", "3.13d"], "3.13d", OWN),
        (["--venv", "2.7", "somewhere"], "2.7", OWN),
        (["--arch", "arm64", "3.14"], "3.14", ARM64),
        (["--arch", "arm64", "--which", "3.13d"], "3.13d", ARM64),
    ],
)
def test_a_version_it_does_not_provide_is_refused(tmp_path, args, refused, message):
    if "--arch" in args and machine_architecture() in (None, "arm64"):
        pytest.skip("needs a machine of another architecture than arm64, as dpkg names it")
    proc = run_script(*args, root=tmp_path / "pythons")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "debian-python.sh: " + message.format(refused) + "\n"
    assert not (tmp_path / "pythons").exists() and not (tmp_path / "pythons-arm64").exists()


@pytest.mark.skipif(shutil.which("apt-get") is None, reason="apt-get is not installed")
def test_an_archive_out_of_reach_stops_it_before_anything_is_fetched(tmp_path):
    root = tmp_path / "pythons"
    proc = run_script("3.15", root=root)
    assert (proc.returncode, proc.stdout) == (1, "")
    log = root / "debian-python.log"
    assert proc.stderr == (
        "debian-python.sh: cannot fetch the package lists of Debian's unstable suite from "
        "http://127.0.0.1:1/debian (see {})\n".format(log)
    )
    # No root is marked finished, and neither patchelf nor pip was fetched.
    assert not (root / "3.15" / "packages.txt").exists() and not (root / "tools").exists()
    assert "127.0.0.1" in log.read_text()


# What scripts/test.sh does with its options, with a stand-in for the suite
# (SUITE_VENV's python prints what run_pytest tells it): $0 names the script
# in lib.sh's messages, $1 is DEFAULT_PYTHONS, the rest its options.
AS_A_SCRIPT = """
source "$RECIPES_ROOT/scripts/lib.sh"
DEFAULT_PYTHONS="$1"
shift
parse_options "$@"
for version in "${PYTHONS[@]}"; do
    resolved="$(resolve_python "$version")"
    binary="$(python_binary "$resolved")"
    echo "$resolved $binary"
done
run_pytest "$SUITE_VENV"
"""
# The two questions lib.sh asks pyenv, answered from PYENV_VERSIONS' folders.
PYENV = """#!/bin/sh
case "$1" in
    versions) ls "$PYENV_VERSIONS" ;;
    prefix) [ -d "$PYENV_VERSIONS/$2" ] && echo "$PYENV_VERSIONS/$2" ;;
    *) exit 1 ;;
esac
"""
PYENV_VERSIONS = ["2.7.18", "3.8.18", "3.12.0", "3.12.1", "3.13.0"]
# Stand-ins that record in ASKED that they ran: apt-get and dpkg-deb, so
# that any fetch fails, and the interpreters of a finished Debian root.
FETCH = '#!/bin/sh\necho "$0 $*" >> "$ASKED"\necho "{}: no fetch here" >&2\nexit 1\n'
DEBIAN_INTERPRETER = '#!/bin/sh\necho "$0 $*" >> "$ASKED"\ncase "$*" in *platform*) echo 3.15.2 ;; esac\n'
NEWEST = "RECIPES_NEWEST_MINOR=3.15\n"
UNREACHABLE = ("debian-python.sh: cannot fetch the package lists of Debian's unstable suite from "
               "http://127.0.0.1:1/debian (see {debian}/debian-python.log)\n")
SCRIPT_OF = {"target": "render-examples.sh", "target-and-newest": "test.sh"}
RUNS = [
    # DEFAULT_PYTHONS=target, as render-examples.sh and docs.sh set it.
    ("target", [], 0, "3.8.18 {pyenv}/3.8.18/bin/python\n" + NEWEST, "", False),
    ("target", ["--python", "3.8"], 0, "3.8.18 {pyenv}/3.8.18/bin/python\n" + NEWEST, "", False),
    ("target", ["--python", "3.12"], 0, "3.12.1 {pyenv}/3.12.1/bin/python\n" + NEWEST, "", False),
    # test.sh's: 3.8 and the newest, which is Debian's 3.15 alone (3.14's
    # fetch would fail).
    ("target-and-newest", [], 0,
     "3.8.18 {pyenv}/3.8.18/bin/python\n3.15.2 {debian}/3.15/usr/bin/python3.15\n" + NEWEST, "", True),
    ("target-and-newest", ["--python", "3.8"], 0, "3.8.18 {pyenv}/3.8.18/bin/python\n" + NEWEST, "", False),
    ("target-and-newest", ["--python", "3.12.0"], 0, "3.12.0 {pyenv}/3.12.0/bin/python\n" + NEWEST, "", False),
    ("target-and-newest", ["--python", "3.15"], 0, "3.15.2 {debian}/3.15/usr/bin/python3.15\n" + NEWEST, "",
     True),
    ("target-and-newest", ["--python", "3.11"], 1, "", "test.sh: pyenv holds no CPython 3.11 (pyenv versions)\n",
     False),
    # Every interpreter: Debian's 3.14 too, whose fetch fails.
    ("target-and-newest", ["--all"], 1, "", UNREACHABLE, True),
]


def stand_in(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


@pytest.mark.parametrize(
    "default, args, status, out, err, asks_debian",
    RUNS,
    ids=[" ".join([SCRIPT_OF[default], *args]) for default, args, *_ in RUNS],
)
def test_the_scripts_ask_debian_only_for_the_interpreters_they_run(tmp_path, default, args, status, out, err,
                                                                   asks_debian):
    pyenv = tmp_path / "pyenv" / "versions"
    for version in PYENV_VERSIONS:
        (pyenv / version).mkdir(parents=True)
    bin_dir = tmp_path / "bin"
    stand_in(bin_dir / "pyenv", PYENV)
    for command in ("apt-get", "dpkg-deb"):
        stand_in(bin_dir / command, FETCH.format(command))
    # Debian's 3.15 as a finished root of debian-python.sh holds it; no 3.14.
    debian = tmp_path / "debian"
    (debian / "3.15").mkdir(parents=True)
    (debian / "3.15" / "packages.txt").write_text("python3.15 3.15.2-1\n")
    for binary in ("python3.15", "python3.15d"):
        stand_in(debian / "3.15" / "usr" / "bin" / binary, DEBIAN_INTERPRETER)
    stand_in(tmp_path / "suite" / "bin" / "python", '#!/bin/sh\necho "RECIPES_NEWEST_MINOR=$RECIPES_NEWEST_MINOR"\n')
    asked = tmp_path / "asked.txt"
    env = dict(os.environ, PATH="{}:{}".format(bin_dir, os.environ["PATH"]), PYENV_VERSIONS=str(pyenv),
               ASKED=str(asked), RECIPES_ROOT=ROOT, SUITE_VENV=str(tmp_path / "suite"),
               RECIPES_PYTHONS_ROOT=str(debian), RECIPES_PYTHONS_CACHE=str(tmp_path / "free-threaded"),
               RECIPES_DEBIAN_ARCHIVE="http://127.0.0.1:1/debian")
    proc = subprocess.run(["bash", "-c", AS_A_SCRIPT, SCRIPT_OF[default], default, *args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    paths = {"pyenv": pyenv, "debian": debian}
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, out.format(**paths), err.format(**paths))
    assert asked.exists() == asks_debian
