#!/usr/bin/env bash
# Builds the module and runs the benchmark (bench/run.py) on CPython 3.8 (the
# target) and on the newest 3.x that pyenv holds (--python VERSION, --all:
# as test.sh): one table per interpreter. Extra arguments go to bench/run.py
# (--rounds N, --quick). With --scaling first, it runs bench/scaling.py
# instead (charts per second on 1 to 8 Dask worker processes; the table and
# its plot also go to out/bench/); the arguments after it go there (--repeats
# N: rounds, 3 by default). With --threads first, it runs bench/threads.py
# (text and table renders per second from 1 to 8 threads in one process
# against as many processes; on a free-threaded build, 3.13t, with the GIL
# off and again with PYTHON_GIL=1); the arguments after it go there
# (--workers 1,2,4,8, --repeats N, --quick). Pin it to free cores with
# taskset: it takes as many workers as the cores it may use, at most 8.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_options "$@"

bench=bench/run.py
case "${ARGS[0]:-}" in
    --scaling)
        ARGS=("${ARGS[@]:1}")
        bench=bench/scaling.py
        ;;
    --threads)
        ARGS=("${ARGS[@]:1}")
        bench=bench/threads.py
        ;;
esac

# One BLAS thread: idle worker threads spinning beside the timed loop only add noise.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1

run_bench() {
    local venv
    venv="$(venv_for "$1" "${PLAIN_BUILD[@]}")"
    (cd "$ROOT" && "$venv/bin/python" "$bench" "${ARGS[@]}")
}
for_each_python "$bench" run_bench
