"""Builds bench/capi_floor.cpp, variant (d), for the running interpreter."""
import os
import platform
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def load_capi_floor():
    """Builds bench/capi_floor.cpp for this interpreter when its build is
    missing or older than the source, and imports it; None if it cannot."""
    source = os.path.join(HERE, "capi_floor.cpp")
    out_dir = os.path.join(ROOT, "build", "bench", sysconfig.get_config_var("SOABI") or platform.python_version())
    target = os.path.join(out_dir, "capi_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(out_dir, exist_ok=True)
        command = [
            os.environ.get("CXX", "g++"), "-O3", "-std=c++17", "-shared", "-fPIC", "-fno-exceptions",
            "-I", sysconfig.get_paths()["include"], "-I", os.path.join(ROOT, "src"), source, "-o", target,
        ]
        try:
            subprocess.run(command, check=True)
        except (OSError, subprocess.CalledProcessError) as error:
            print("(d) left out: cannot build {}: {}".format(source, error), file=sys.stderr)
            return None
    sys.path.insert(0, out_dir)
    import capi_floor

    return capi_floor
