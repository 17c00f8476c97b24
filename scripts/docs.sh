#!/usr/bin/env bash
# Builds the documentation site (docs/) with Sphinx into build/docs/, from the
# module as installed in the venv of CPython 3.8 (the target), or of the
# version given with --python VERSION. Warnings are errors and every reference
# within the site must resolve (docs/conf.py sets nitpicky); the links of
# README.md into docs/ must name files that are there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DEFAULT_PYTHONS=target
parse_options "$@"

# Another interpreter's site goes beside it, into build/docs-MINOR/, so that
# builds on two interpreters at once do not share a folder.
out="$BUILD_ROOT/docs"
build_docs() {
    local venv into="$out"
    venv="$(venv_for "$1" "${PLAIN_BUILD[@]}")"
    [ "$1" = "$(target_python)" ] || into="$out-$(short_version "$1")"
    (cd "$ROOT" && "$venv/bin/python" -m sphinx -E -W --keep-going -n -q -b html docs "$into" "${ARGS[@]}")
    echo "docs: $into/index.html"
}
for_each_python sphinx build_docs

status=0
while read -r target; do
    if [ ! -e "$ROOT/$target" ]; then
        echo "README.md links to $target, which is not there" >&2
        status=1
    fi
done < <(grep -oE '\]\(docs/[^)#]*' "$ROOT/README.md" | sed 's/^](//')
exit "$status"
