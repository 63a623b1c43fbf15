"""Copies and moves of models in C++, under AddressSanitizer (tests/cpp/test_copy.cpp)."""

import os
import subprocess

import pytest


@pytest.mark.heavy
def test_copies_own_their_count(cpp_program):
    binary = cpp_program("test_copy", "address")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1")
    env.pop("LD_PRELOAD", None)
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("0 failures")
