"""Fresh virtual environments for the wheel and layout tests.

The wheel is the one the scripts built and installed into the running venv,
or else built once per test session, with pip's build isolation as a host
developer would build it. The dependencies come once, into a base
environment that never holds the wheel (kept beside the scripts' venv, or
made once per session); each fresh environment is a bare venv that sees the
base's site-packages through a path file. No venv has a pip of its own (not
every interpreter's ensurepip can give one): pip is this interpreter's own,
pointed at the venv with ``--python``. Installing and uninstalling there
touches the fresh environment only: pip does not remove what lies outside it.
"""
import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

from support.paths import ROOT

# The environments are ordinary: a sanitized run's preloaded runtime and
# options would only get in the way of pip, the compiler and the fresh venv.
NOT_PASSED_ON = {"PYTHONPATH", "VIRTUAL_ENV", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS",
                 "UBSAN_OPTIONS"}

# What the example host and the layout tests' hosts need: the module's own
# dependency (the base never holds the wheel, which would bring it), the
# example's requirements, and setuptools for the hosts built without
# isolation: with PEP 660 editable installs (64) and its own bdist_wheel
# (70.1), not the older one that a venv of 3.10 or 3.11 comes with.
BASE_REQUIREMENTS = ["matplotlib", "-r", os.path.join(ROOT, "requirements", "examples.txt"), "setuptools>=70.1"]
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def run(*command, cwd=None, env=None):
    full_env = {k: v for k, v in os.environ.items() if k not in NOT_PASSED_ON}
    full_env["MPLBACKEND"] = "Agg"
    full_env.update(env or {})
    proc = subprocess.run(
        [str(part) for part in command],
        cwd=str(cwd or ROOT),
        env=full_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
    )
    assert proc.returncode == 0, "{} failed ({}):\n{}".format(command, proc.returncode, proc.stdout)
    return proc


def build_wheel(folder):
    run(sys.executable, "-m", "pip", "wheel", "--no-deps", "--wheel-dir", folder, ROOT)
    (wheel,) = folder.iterdir()
    return wheel


def site_packages(venv):
    # A free-threaded interpreter's library folder has its t: python3.13t.
    thread = sysconfig.get_config_var("abi_thread") or ""
    return venv / "lib" / "python{}.{}{}".format(*sys.version_info[:2], thread) / "site-packages"


def base_stamp():
    """What decides the base's contents: its requirements and any pip
    constraints (scripts/oldest-deps.sh pins the floors through one)."""
    parts = [sys.version, " ".join(BASE_REQUIREMENTS)]
    for path in [os.path.join(ROOT, "requirements", "examples.txt"), os.environ.get("PIP_CONSTRAINT")]:
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                parts.append(f.read())
    return "\n".join(parts)


def make_base(folder):
    """A venv of this interpreter with the dependencies and nothing of ours,
    made in `folder` unless it is there with the same requirements already
    (a folder the scripts keep beside their venv, for every run); gives its
    site-packages. Sessions that make the same base at once take turns."""
    folder.parent.mkdir(parents=True, exist_ok=True)
    stamp = folder / ".base-requirements"
    with open(str(folder) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        wanted = base_stamp()
        if not stamp.exists() or stamp.read_text() != wanted:
            run(sys.executable, "-m", "venv", "--clear", "--without-pip", folder)
            run(sys.executable, "-m", "pip", "--python", folder / "bin" / "python", "install", "--quiet",
                *BASE_REQUIREMENTS)
            stamp.write_text(wanted)
    return site_packages(folder)


class FreshVenv:
    def __init__(self, folder, base_site):
        run(sys.executable, "-m", "venv", "--without-pip", folder)
        self.folder = folder
        self.python = folder / "bin" / "python"
        self.site = site_packages(folder)
        # A path line, not a site folder: the base's own .pth files do not run.
        (self.site / "_base.pth").write_text(str(base_site) + "\n")

    def pip(self, *args):
        """This interpreter's pip, installing into the fresh venv from local
        files only (the wheel, the host's folder, the pip cache)."""
        command = ["--python", self.python, *args]
        if args[0] == "install":
            command += ["--quiet", "--no-index", "--no-build-isolation"]
        return run(sys.executable, "-m", "pip", *command).stdout

    def record(self, distribution):
        """The files the installed distribution's RECORD lists, as paths."""
        (info,) = self.site.glob(distribution.replace("-", "_") + "-*.dist-info")
        with open(str(info / "RECORD")) as f:
            return [(self.site / line.rsplit(",", 2)[0]).resolve() for line in f if line.strip()]



def check_installed(base, wheel, folder):
    """The wheel in a fresh venv in `folder` over the base venv `base`: the
    example reports render there, from elsewhere (scripts/wheels.sh checks
    each repaired wheel so)."""
    folder = pathlib.Path(folder)
    shutil.rmtree(str(folder), ignore_errors=True)
    folder.mkdir(parents=True)
    venv = FreshVenv(folder / "venv", make_base(pathlib.Path(base)))
    venv.pip("install", wheel)
    elsewhere = folder / "elsewhere"
    elsewhere.mkdir()
    run(venv.python, os.path.join(ROOT, "examples", "check_installed.py"), cwd=elsewhere)


if __name__ == "__main__":
    check_installed(*sys.argv[1:])
