"""Files written beside their targets and renamed over them, in C++
(tests/cpp/test_file_store.cpp): modes kept, every failing step leaving the
old file and no temporary one, planted links refused, long names, targets
of every kind, locks; under AddressSanitizer too."""

import os
import subprocess
import sys

import pytest


@pytest.mark.heavy  # compiles the engine, plain and under AddressSanitizer
@pytest.mark.parametrize("sanitizer", ["", "address"])
def test_file_store(cpp_program, sanitizer):
    if sys.platform == "win32":
        pytest.skip("POSIX files")
    binary = cpp_program("test_file_store", sanitizer)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout[-5000:] + run.stderr[-5000:]
    assert run.stdout.strip().endswith("0 failures")
