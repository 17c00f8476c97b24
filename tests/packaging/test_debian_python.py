"""scripts/debian-python.sh, where it must stop: a version it does not
provide, and an archive that cannot be reached (a loopback port where nothing
listens), each with its message and exit status 1, and nothing fetched."""
import os
import shutil
import subprocess

import pytest

from paths import ROOT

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
