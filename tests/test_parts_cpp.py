"""The model's parts in C++ (tests/cpp/test_parts.cpp): the merge policy, a
model's corpus statistics, the statistics provider, segments after deletions
and additions, the posting cursor, and each class's weights against its
formula with block bounds never below them; under AddressSanitizer too."""

import os
import subprocess

import pytest


@pytest.mark.heavy  # compiles the engine, plain and under AddressSanitizer
@pytest.mark.parametrize("sanitizer", ["", "address"])
def test_parts(cpp_program, sanitizer):
    binary = cpp_program("test_parts", sanitizer)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout[-5000:] + run.stderr[-5000:]
    assert run.stdout.strip().endswith("0 failures")
