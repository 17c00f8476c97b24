#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite under them, on CPython 3.8 (the target) and on the
# newest 3.x that pyenv holds; with --all, on every 3.x from 3.8 on; with
# --python VERSION, on that one only. Extra arguments go to pytest, or with
# --exec to a script run in the suite's place.
#
# The interpreter itself is not instrumented, so:
# - the ASan runtime is preloaded (LD_PRELOAD), the very library the module
#   was linked against, so that it is in place before anything allocates;
# - PYTHONMALLOC=malloc sends every Python object through malloc, where ASan
#   sees it: a use after free or an overrun of an object is caught, not hidden
#   in pymalloc's arenas;
# - LeakSanitizer checks every interpreter (the subprocesses that the tests
#   start included) from an atexit handler, while the interpreter is still
#   whole, and fails it with any leak: scripts/lsan_check.py, installed into
#   the sanitizer's venv with a .pth file, says how and why.
# The sanitized build has its own virtual environments and build folders
# (<venv root>-asan/, <build root>-asan/), beside the ordinary ones.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

VENV_ROOT="$VENV_ROOT-asan"
BUILD_ROOT="$BUILD_ROOT-asan"
# A sanitized module loads only with the sanitizer's runtime preloaded: the
# packaging tests' fresh venvs, which run without it, build a wheel of their own.
OFFER_WHEEL_TO_TESTS=0
parse_options "$@"

# --exec SCRIPT ARGS...: runs that script with the sanitized interpreter, in
# the same environment, in place of the suite.
exec_args=0
if [ "${ARGS[0]:-}" = "--exec" ]; then
    exec_args=1
    ARGS=("${ARGS[@]:1}")
fi

sanitized() {
    local venv site module libasan libstdcxx
    # Unstripped, so that reports name the module's own functions.
    venv="$(venv_for "$1" "${PLAIN_BUILD[@]}" -Ccmake.define.RECIPES_SANITIZE=ON -Cinstall.strip=false)"
    site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
    cp "$ROOT/scripts/lsan_check.py" "$site/_recipes_lsan_check.py"
    echo "import _recipes_lsan_check" > "$site/_recipes_lsan_check.pth"
    module="$(module_file "$venv")"
    libasan="$(ldd "$module" | awk '$1 ~ /^libasan\.so/ { print $3 }')"
    if [ -z "$libasan" ] || [ ! -e "$libasan" ]; then
        echo "=== $module is not linked against libasan: not a sanitized build ===" >&2
        return 1
    fi
    # ASan's __cxa_throw interceptor must find the C++ runtime when it starts:
    # the interpreter is not a C++ program, so that is preloaded too.
    libstdcxx="$(readlink -f "$(g++ -print-file-name=libstdc++.so)")"
    (
        cd "$ROOT"
        export LD_PRELOAD="$libasan $libstdcxx"
        export PYTHONMALLOC=malloc
        # halt_on_error: the first error ends the process, so that it cannot
        # pass unseen. detect_leaks with leak_check_at_exit=0: LeakSanitizer
        # is on, and run by _recipes_lsan_check before the interpreter's
        # teardown (programs the tests run that are not Python, the compiler
        # for one, are then not leak-checked either).
        # use_sigaltstack=0: CPython 3.8 swaps in its own alternate signal
        # stack (faulthandler) when a subinterpreter starts and leaves it
        # installed; at exit ASan then tries to unmap that malloc'd block as
        # its own stack and aborts ("unable to unmap"), with or without this
        # module loaded. Without ASan's alternate stack an overflow of a
        # thread's stack still ends the process with SIGSEGV: it fails.
        # intercept_tls_get_addr=0: GCC 12's runtime guesses where a block
        # of dynamic TLS starts from a glibc 2.19 header; with glibc 2.36 a
        # block that happens to sit 16 bytes past a page boundary yields a
        # garbage range, and LeakSanitizer's scan of it crashes ("Tracer
        # caught signal 11"), in a few percent of processes that import
        # numpy, pandas and matplotlib, module or not. Unregistered, those
        # blocks are still found: glibc allocates them with malloc, and the
        # thread's block of static TLS (scanned) points to its vector of
        # them, so they are scanned as heap.
        # Scanning less can only report more, never hide a leak.
        export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:halt_on_error=1:strict_init_order=1:check_initialization_order=1:use_sigaltstack=0:intercept_tls_get_addr=0"
        # LeakSanitizer stops every thread to scan their stacks; numpy's idle
        # BLAS thread pool has made that crash now and then.
        export OPENBLAS_NUM_THREADS=1
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
        # For the tests: the few checks that cannot mean anything under the
        # sanitizer (the resident size, which ASan's quarantine of freed
        # blocks and its shadow memory inflate) skip themselves, saying so.
        export RECIPES_SANITIZED=1
        # ASan's redzones make the module's frames about twice as large: a
        # loop through the module's own functions down to 3.13's C recursion
        # limit (10,000 rounds, 4 to 6 MB in the normal build) overflows the
        # default 8 MB stack before RecursionError. The main thread's stack
        # and, through glibc's default, every new thread's follow this limit.
        ulimit -s 32768
        if [ "$exec_args" = 1 ]; then
            "$venv/bin/python" "${ARGS[@]}"
        else
            run_pytest "$venv" "${ARGS[@]}"
        fi
    )
}
for_each_python "$([ "$exec_args" = 1 ] && echo "${ARGS[0]} under the sanitizers" || echo "pytest under the sanitizers")" sanitized
