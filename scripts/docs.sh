#!/usr/bin/env bash
# Builds the documentation site (docs/) with Sphinx into build/docs/, from the
# module as installed in the venv of CPython 3.8 (the target), or of the
# version given with --python VERSION. Warnings are errors and every reference
# within the site must resolve (docs/conf.py sets nitpicky); the links of
# README.md into docs/ must name files that are there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

version=""
if [ "${1:-}" = "--python" ]; then
    version="$2"
    shift 2
else
    version="$(target_python)"
fi
venv="$(venv_for "$version")"

out="$BUILD_ROOT/docs"
# -E: a fresh environment, so that every page is read (and warns) each time.
(cd "$ROOT" && "$venv/bin/python" -m sphinx -E -W --keep-going -n -q -b html docs "$out" "$@")

status=0
while read -r target; do
    if [ ! -e "$ROOT/$target" ]; then
        echo "README.md links to $target, which is not there" >&2
        status=1
    fi
done < <(grep -oE '\]\(docs/[^)#]*' "$ROOT/README.md" | sed 's/^](//')
[ "$status" -eq 0 ] && echo "docs: $out/index.html"
exit "$status"
