#!/usr/bin/env bash
# Runs the test suite on 64-bit Arm Linux, emulated: Debian's CPython 3.13 of
# arm64 under qemu's user-mode emulation, with the module cross-compiled for
# it (scripts/arm64-env.sh says how both are made), in a venv of that
# interpreter (<venv root>/arm64-3.13/) with every requirements file.
# Arguments go to pytest; the whole suite runs unless one names a test file
# or folder. Every Python process of the run, pytest's children included,
# runs emulated; tests that cannot run so skip, saying why
# (tests/support/emulation.py).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$ROOT/scripts/arm64-env.sh"

start=$SECONDS
venv="$(arm64_venv_for)"
echo "=== CPython $ARM64_MINOR of $ARM64_DEBIAN_ARCH (emulated): venv and module ready after $((SECONDS - start)) s ===" >&2
set +e
run_pytest "$venv" "$@"
rc=$?
set -e
echo "=== CPython $ARM64_MINOR of $ARM64_DEBIAN_ARCH (emulated): pytest exited with $rc after $((SECONDS - start)) s ===" >&2
exit "$rc"
