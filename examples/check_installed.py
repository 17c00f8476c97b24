"""Checks the module installed in the environment of the interpreter that runs
this file (from a wheel or an sdist, with the example host's requirements):

    python examples/check_installed.py

renders the example reports with examples/render.py, in a new folder and from
there, so that nothing of a work tree but examples/ is found; checks them;
and checks that the module which rendered them is the installed one, in this
environment. Exits with an error saying what is wrong otherwise.
"""
import os
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*command, cwd, env=None):
    """What the command printed to its standard output; its error stream is
    shown only when it fails (a warning there, such as a free-threaded
    interpreter's when a dependency turns the GIL on, is no output of it)."""
    # No PYTHONPATH of the caller's: only this environment and what is named.
    full_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    full_env["MPLBACKEND"] = "Agg"
    full_env.update(env or {})
    proc = subprocess.run(list(command), cwd=cwd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if proc.returncode != 0:
        sys.exit("{} failed ({}):\n{}{}".format(command, proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def check(condition, what):
    if not condition:
        sys.exit("check_installed: " + what)


def main():
    with tempfile.TemporaryDirectory(prefix="recipes-installed-") as work:
        check_in(work)
    print("check_installed: the example reports rendered and checked")


def check_in(work):
    out = os.path.join(work, "out")
    printed = run(sys.executable, os.path.join(HERE, "render.py"), out, cwd=work)
    check(printed.splitlines()[:2] == [os.path.join(out, "report.md"), os.path.join(out, "report.docx")],
          "render.py printed:\n" + printed)

    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        report = f.read()
    check("The sum of 2 and 5 is 7." in report, "the text recipe is not in report.md")
    check("<<Image Not Available>>" not in report, "report.md has no chart")
    # Each report has an images folder of its own.
    images = os.path.join(out, "images")
    charts = sorted(os.path.join(folder, name) for folder in sorted(os.listdir(images))
                    for name in os.listdir(os.path.join(images, folder)))
    check([os.path.dirname(chart) for chart in charts] == ["docx", "md"],
          "one chart per report expected, found {}".format(charts))
    for chart in charts:
        with open(os.path.join(images, chart), "rb") as f:
            check(f.read(8) == PNG_SIGNATURE, chart + " is not a PNG file")
    check(zipfile.is_zipfile(os.path.join(out, "report.docx")), "report.docx is not a DOCX file")

    where = run(sys.executable, "-c", "import tarvek.utils.recipes as m; print(m.__file__)", cwd=work,
                env={"PYTHONPATH": os.path.join(HERE, "host")}).strip()
    check(where.startswith(os.path.join(sys.prefix, "")),
          "the module came from {}, not from this environment ({})".format(where, sys.prefix))


if __name__ == "__main__":
    main()
