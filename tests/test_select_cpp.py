"""Top-n selection against std::sort itself, in C++ (tests/cpp/test_select.cpp)."""

import subprocess

import pytest


@pytest.mark.heavy
def test_selection_matches_std_sort(cpp_program):
    binary = cpp_program("test_select")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith(" 0 failures")
