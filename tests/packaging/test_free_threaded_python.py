"""scripts/free-threaded-python.sh without the network: the versions it
offers, the arguments it refuses (exit status 1, its message, no cache
made), and a finished build reused as it is, with an archive that cannot be
reached (a loopback port where nothing listens)."""
import hashlib
import os
import subprocess

import pytest

from support.paths import ROOT

pytestmark = pytest.mark.everywhere

SCRIPT = os.path.join(ROOT, "scripts", "free-threaded-python.sh")
USAGE = (
    "free-threaded-python.sh: usage: {} [VERSION...] | --minors | --which VERSION | --venv VERSION FOLDER"
    " | --suppressions VERSION (VERSION: X.Yt or X.Yt-tsan, e.g. 3.13t 3.14t 3.14t-tsan)\n".format(SCRIPT)
)


def run_script(*args, cache):
    env = dict(os.environ, RECIPES_PYTHONS_CACHE=str(cache), RECIPES_DEBIAN_ARCHIVE="http://127.0.0.1:1/debian")
    return subprocess.run(["bash", SCRIPT, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)


def test_minors_lists_the_default_builds(tmp_path):
    proc = run_script("--minors", cache=tmp_path / "pythons")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "3.13t\n", "")


@pytest.mark.parametrize(
    "args, message",
    [
        (["3.14"], "builds free-threaded CPython X.Yt (by default 3.13t) and its ThreadSanitizer flavour"
                   " X.Yt-tsan, not 3.14\n"),
        (["3.14t", "3.13.1t"], "builds free-threaded CPython X.Yt (by default 3.13t) and its ThreadSanitizer"
                               " flavour X.Yt-tsan, not 3.13.1t\n"),
        (["--suppressions", "3.14t"], "only a ThreadSanitizer build has suppressions: 3.14t-tsan, not 3.14t\n"),
        (["--venv", "3.14t"], None),
        (["--fetch", "3.14t"], None),
    ],
)
def test_a_wrong_argument_is_refused(tmp_path, args, message):
    proc = run_script(*args, cache=tmp_path / "pythons")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (USAGE if message is None else "free-threaded-python.sh: " + message)
    assert not (tmp_path / "pythons").exists()


def test_a_finished_build_is_reused_without_the_archive(tmp_path):
    prefix = tmp_path / "pythons" / "free-threaded" / "3.14t"
    (prefix / "bin").mkdir(parents=True)
    python = prefix / "bin" / "python3.14t"
    python.write_text("#!/bin/sh\nexit 0\n")
    python.chmod(0o755)
    (prefix / "build-info.txt").write_text("version: 3.14.0\n")
    proc = run_script("--which", "3.14t", cache=tmp_path / "pythons")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "{}\n".format(python), "")
    proc = run_script("3.14t", cache=tmp_path / "pythons")
    assert (proc.returncode, proc.stdout) == (0, "")
    assert proc.stderr == "CPython 3.14t: {} (reused; version: 3.14.0)\n".format(prefix)


def test_a_tarball_that_does_not_match_its_dsc_is_refused_and_not_kept(tmp_path):
    # Stand-ins for apt and dpkg: an archive whose .dsc lists another SHA-256
    # than its tarball's, and a machine that has every build dependency.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    listed = "0" * 64
    shims = {
        "dpkg-query": "printf installed\n",
        "apt-cache": "printf 'Package: python3.13\\nVersion: 3.13.99-1\\n'\n",
        "apt-get": (
            'case " $* " in *" source "*)\n'
            "    printf 'Checksums-Sha256:\\n {} 6 python3.13_3.13.99.orig.tar.xz\\n' > python3.13_3.13.99-1.dsc\n"
            "    printf 'other\\n' > python3.13_3.13.99.orig.tar.xz ;;\n"
            "esac\n".format(listed)
        ),
    }
    for name, body in shims.items():
        (bin_dir / name).write_text("#!/bin/sh\n" + body)
        (bin_dir / name).chmod(0o755)
    env = dict(os.environ, PATH="{}:{}".format(bin_dir, os.environ["PATH"]), RECIPES_PYTHONS_CACHE=str(tmp_path / "c"),
               RECIPES_DEBIAN_ARCHIVE="http://127.0.0.1:1/debian")
    proc = subprocess.run(["bash", SCRIPT, "3.13t"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    actual = hashlib.sha256(b"other\n").hexdigest()
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (
        "free-threaded-python.sh: python3.13_3.13.99.orig.tar.xz does not match python3.13_3.13.99-1.dsc: "
        "its SHA-256 is {}, the .dsc's {}\n".format(actual, listed)
    )
    cache = tmp_path / "c" / "free-threaded"
    assert not any((cache / "sources").iterdir())
    assert not (cache / "3.13t").exists()
