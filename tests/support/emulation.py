"""Whether this interpreter runs emulated: a binary of another architecture
than the machine's, as scripts/arm64.sh runs Debian's arm64 CPython under
qemu's user-mode emulation. The machine's own programs (its /bin/sh) are
then of another architecture than this interpreter's binary; the kernel
starts them natively, but none of this architecture's that the tests would
build or start directly (a compiler's output, a venv's tools) without going
through the emulator."""
import os
import sys

# The ELF header's e_machine field, and where it lies.
E_MACHINE = slice(18, 20)


def elf_machine(path):
    try:
        with open(path, "rb") as f:
            header = f.read(20)
    except OSError:
        return None
    return header[E_MACHINE] if header[:4] == b"\x7fELF" else None


def _own_binary():
    # The interpreter's binary: /proc/self/exe, which the emulator shows as
    # the emulated binary; sys.executable may be a script that starts it.
    return os.path.realpath("/proc/self/exe") if os.path.exists("/proc/self/exe") else sys.executable


OWN_MACHINE = elf_machine(_own_binary())
MACHINE_SHELL = elf_machine("/bin/sh")
EMULATED = None not in (OWN_MACHINE, MACHINE_SHELL) and OWN_MACHINE != MACHINE_SHELL

# Why a test that builds the module with the venv's CMake and Ninja skips
# there.
NO_BUILD_TOOLS = ("builds with the venv's CMake and Ninja, binaries of the emulated architecture that this machine "
                  "cannot start; the module's cross build is scripts/arm64-env.sh's")


def pseudo_terminals_are_terminals():
    """Whether a pseudo-terminal reads as a terminal here (isatty): qemu's
    user-mode emulation of some releases answers the terminal query on one
    with an error, so that a program writing to it sees no terminal."""
    import pty

    primary, secondary = pty.openpty()
    try:
        return os.isatty(secondary)
    finally:
        os.close(primary)
        os.close(secondary)
