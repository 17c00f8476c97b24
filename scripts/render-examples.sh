#!/usr/bin/env bash
# Sets up CPython 3.8 (virtual environment, dependencies, build and install of
# the module; --python VERSION for another) and renders the example report as
# out/report.md and out/report.docx, printing where they are. The example host
# gives each report an images folder of its own (out/images/md/,
# out/images/docx/) and starts each render with it empty; the store itself
# never deletes a chart.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DEFAULT_PYTHONS=target
parse_options "$@"

render() {
    local venv
    venv="$(venv_for "$1" "${PLAIN_BUILD[@]}")"
    "$venv/bin/python" "$ROOT/examples/render.py" "$ROOT/out"
}
for_each_python render render
