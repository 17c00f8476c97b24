#!/usr/bin/env bash
# Sets up CPython 3.8 (virtual environment, dependencies, build and install of
# the module) and renders the example report as out/report.md and
# out/report.docx, printing where they are. Each run adds one more chart per
# report under out/images/: the store never deletes chart files.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

venv="$(venv_for "$(target_python)")"
"$venv/bin/python" "$ROOT/examples/render.py" "$ROOT/out"
