#!/usr/bin/env bash
# Holds the code to the style it is written in; any finding fails it.
# clang-format (Debian's, installed with apt-get when missing, as root) with
# .clang-format over the C++ of src/; lizard over the same sources, no
# function above a cyclomatic complexity of MAX_COMPLEXITY; ruff, with
# pyproject.toml's [tool.ruff], over the stub, examples/, bench/, scripts/
# and tests/. ruff and lizard, at the versions below, go into a venv of their
# own (<venv root>-lint/, of the target interpreter).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$ROOT/scripts/apt-install.sh"

LINT="$VENV_ROOT-lint"
LINT_REQUIREMENTS=("ruff==0.17.8" "lizard==1.26.3")
MAX_COMPLEXITY=15
PYTHON_PATHS=(src/recipes.pyi examples bench scripts tests)

clang_format_missing() {
    ! command -v clang-format >/dev/null
}
# lint_venv: the venv, made and filled when its requirements changed.
lint_venv() {
    if [ ! -x "$LINT/bin/python" ]; then
        make_venv "$(target_python)" "$LINT" >&2
    fi
    local stamp="$LINT/.requirements"
    if [ "$(printf '%s\n' "${LINT_REQUIREMENTS[@]}")" != "$(cat "$stamp" 2>/dev/null)" ]; then
        "$LINT/bin/python" -m pip install --quiet --disable-pip-version-check "${LINT_REQUIREMENTS[@]}" >&2
        printf '%s\n' "${LINT_REQUIREMENTS[@]}" > "$stamp"
    fi
}

apt_install clang_format_missing clang-format
# Scripts that run at the same time share the venv: the first fills it. The
# lock lies outside the venv, which make_venv empties.
mkdir -p "$VENV_ROOT"
with_lock "$VENV_ROOT/lint.lock" lint_venv
cd "$ROOT"
status=0
clang-format --version
clang-format --dry-run --Werror src/*.cpp src/*.hpp || status=1
echo "lizard $("$LINT/bin/lizard" --version)"
"$LINT/bin/lizard" --languages cpp --CCN "$MAX_COMPLEXITY" --warnings_only src || status=1
"$LINT/bin/ruff" --version
"$LINT/bin/ruff" check --no-cache "${PYTHON_PATHS[@]}" || status=1
[ "$status" -ne 0 ] || echo "lint: no findings"
exit "$status"
