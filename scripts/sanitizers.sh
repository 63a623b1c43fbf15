#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own environment and runs the whole test suite against it.
#   scripts/sanitizers.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-sanitize
python3 -m venv "$venv"
"$venv/bin/pip" install -q \
    -Ccmake.define.TALLYRANK_SANITIZE=ON -Ccmake.build-type=Debug \
    -Cbuild-dir=build/sanitize '.[test]' 'pytest-xdist>=3.5'

# The interpreter is not instrumented: the ASan runtime must be loaded first,
# and libstdc++ with it so that ASan can intercept C++ exceptions.
# Python itself keeps memory until exit, so leaks are checked by scripts/leaks.py.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
# The C++ test programs (tests/cpp) carry their own sanitizers and run in the
# main suite; the retrievers' and the Dask cluster's tests exercise the frameworks'
# Python, and the peers' Cranfield parity the peers': the extension's code in
# them is covered by the tests that stay.
# The heavy cases (large fixtures, long runs) repeat the quick ones' paths at
# scale and run uninstrumented in the main suite.
# Two workers, each taking whole files (module fixtures run once): the tests
# mostly wait on one core, the sanitizers make them slow.
"$venv/bin/python" -m pytest -p no:cacheprovider -n 2 --dist loadfile -m "not heavy" \
    --ignore=tests/test_select_cpp.py --ignore=tests/test_copy_cpp.py \
    --ignore=tests/test_store_cpp.py --ignore=tests/test_langchain.py \
    --ignore=tests/test_llama_index.py --ignore=tests/test_distributed_cluster.py \
    --ignore=tests/test_haystack.py --ignore=tests/test_retriever_filters.py \
    --ignore=tests/test_top_queue_cpp.py --ignore=tests/test_parts_cpp.py \
    --ignore=tests/test_maxscore_cpp.py --ignore=tests/test_file_store_cpp.py \
    --deselect=tests/test_arrays_threads.py::test_parallel_engine_under_thread_sanitizer \
    -k "not test_siphash_matches_published_values and not test_answers_match_the_peers" \
    "$@"
