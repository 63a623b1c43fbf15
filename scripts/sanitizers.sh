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
    -Cbuild-dir=build/sanitize '.[test]'

# The interpreter is not instrumented: the ASan runtime must be loaded first,
# and libstdc++ with it so that ASan can intercept C++ exceptions.
# Python itself keeps memory until exit, so leaks are checked by scripts/leaks.py.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
# The C++ tests build programs of their own (one of them under ASan already).
"$venv/bin/python" -m pytest -p no:cacheprovider \
    --ignore=tests/test_select_cpp.py --ignore=tests/test_copy_cpp.py "$@"
