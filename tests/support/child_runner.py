"""Running one function in a child process that may crash, hang or leak:
in_child() gives back the child's JSON report, or raises ChildDied with how
the child ended, the last step it started (its progress lines) and the
Python stack of a crash."""
import atexit
import importlib
import json
import os
import subprocess
import sys
import sysconfig
import time
import traceback
import warnings

from support.crash_reports import asan_report, module_on_top, opcache_double_free
from support.fresh_interpreter import python_env
from support.lsan_blocks import leaked_objects
from support.paths import TESTS_DIR
from support.process_probes import describe_exit
from support import wait_limits

CHILD_TIMEOUT = wait_limits.CHILD_HANG_LIMIT
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Set in a sanitized child whose leaks its report describes (report_leaks).
OWN_LEAK_CHECK = "RECIPES_OOM_OWN_LEAK_CHECK"

# Run with the tests' folder on PYTHONPATH.
CHILD = """
import json, sys
from support import child_runner
child_runner.child_main(*json.loads(sys.argv[1]))
"""


class ChildDied(AssertionError):
    def __init__(self, how, attempt, stack, stderr):
        self.attempt, self.stack, self.stderr = attempt, stack, stderr
        super().__init__("child: {} during attempt {}\n{}\n{}".format(how, attempt, "\n".join(stack), stderr[-3000:]))

    def below_the_module(self):
        """Whether the crash happened below the module: with the sanitizer,
        its report's first two frames are not in the module; otherwise the
        innermost Python frame is in Python code the module called
        (matplotlib's), or the crash came while the collector freed what such
        code left behind, before the next attempt. The module's own code runs
        in the sweep's frame, and the sanitizer names a bad access of it."""
        report = asan_report(self.stderr)
        if report:
            return "#0 " in report and not module_on_top(report)
        frames = [line.strip() for line in self.stack if line.strip().startswith("File ")]
        if not frames:
            return False
        if not frames[0].startswith('File "<string>"'):
            return True
        return any(line.strip() == "Garbage-collecting" for line in self.stack)


def in_child(function, *args, folder, report_leaks=False, **keywords):
    """function(*args, progress_fd, **keywords) in a child process (a
    module-level function of a module on the tests' path); returns its JSON
    report, or raises ChildDied. In the sanitizer run, a leak fails the
    child; with report_leaks the child describes what it lost in its report
    instead (child_main). The child is forked, except in the sanitizer and
    coverage runs: a forked child leaves by os._exit, past the leak check and
    the writing of coverage counters at exit (and LeakSanitizer would count
    the locks that the interpreter drops in a forked child), so there it is a
    fresh interpreter that exits as any other; and on a free-threaded build,
    whose forked child of a process that has run threads may never end its
    first collection (3.13's allocator walks the heaps of threads that are
    gone in the child)."""
    paths = {kind: os.path.join(folder, kind) for kind in ("progress", "report", "crash", "stderr")}
    for path in paths.values():
        open(path, "w").close()
    target = [function.__module__, function.__name__, args, paths, keywords]
    child = None
    if os.environ.get("RECIPES_SANITIZED") or os.environ.get("RECIPES_COVERAGE") or FREE_THREADED:
        env = python_env([TESTS_DIR])
        if report_leaks and os.environ.get("RECIPES_SANITIZED"):
            env[OWN_LEAK_CHECK] = "1"
            env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "report_objects=1"]))
        child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(target)], env=env)
        pid = child.pid
    else:
        with warnings.catch_warnings():
            # The child runs only this module's code and the interpreter's.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            status = 1
            try:
                child_main(*target)
                status = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(status)
    code = wait_for(pid)
    if child is not None:
        child.returncode = -9 if code is None else code  # reaped by wait_for
    report_written = os.path.getsize(paths["report"]) > 0
    with open(paths["stderr"]) as stderr:
        errors = stderr.read()
    if code != 0 and not (report_written and opcache_double_free(errors)):
        with open(paths["progress"]) as lines:
            last = (lines.read().strip().splitlines() or [""])[-1]
        with open(paths["crash"]) as crash:
            stack = crash.read().splitlines()
        how = "no end after {} s".format(CHILD_TIMEOUT) if code is None else describe_exit(code)
        raise ChildDied(how, last, stack, errors)
    with open(paths["report"]) as report:
        return json.load(report)


def wait_for(pid):
    """The child's exit code (minus the signal that ended it), or None when
    it ran past CHILD_TIMEOUT and was killed."""
    deadline = time.monotonic() + CHILD_TIMEOUT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.02)


def child_main(module_name, function_name, args, paths, keywords):
    """The child's side of in_child(): runs the function, writes its report;
    with OWN_LEAK_CHECK in the environment, at exit, with what LeakSanitizer
    finds lost then, described (lsan_blocks.leaked_objects)."""
    import faulthandler

    crash = open(paths["crash"], "w")
    faulthandler.enable(file=crash)
    stderr = os.open(paths["stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(stderr, 2)
    progress = os.open(paths["progress"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    function = getattr(importlib.import_module(module_name), function_name)
    report = function(*args, progress, **keywords)
    if os.environ.get(OWN_LEAK_CHECK):
        # At exit, once no frame is left: LeakSanitizer does not see the
        # interpreter's stack of frames, so what only a running frame holds
        # would look lost. Registered after the check of scripts/lsan_check.py,
        # so run before it; the process ends here, past that check, which
        # would fail it for the leaks described, for the test to judge.
        atexit.register(write_report_with_leaks, report, paths)
        return
    write_report(report, paths)


def write_report(report, paths):
    with open(paths["report"], "w") as out:
        json.dump(report, out)


def write_report_with_leaks(report, paths):
    report["leaks"] = leaked_objects(paths["stderr"])
    write_report(report, paths)
    os._exit(0)
