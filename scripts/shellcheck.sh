#!/usr/bin/env bash
# Runs shellcheck (Debian's, installed with apt-get when missing, as root)
# over the scripts in this folder and .ci/run; any finding fails it.
# .shellcheckrc, at the root, says what it cannot see across the files that
# the scripts source.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$ROOT/scripts/apt-install.sh"

shellcheck_missing() {
    ! command -v shellcheck >/dev/null
}
apt_install shellcheck_missing shellcheck
cd "$ROOT"
shellcheck --version | sed -n 's/^version: /shellcheck /p'
shellcheck scripts/*.sh .ci/run
echo "shellcheck: no findings"
