"""The top-n queue with ties by document number against a plain loop, in C++
(tests/cpp/test_top_queue.cpp)."""

import subprocess

import pytest


@pytest.mark.heavy  # compiles the engine
def test_queue_matches_a_sort_of_every_pair(cpp_program):
    binary = cpp_program("test_top_queue")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith(" 0 failures")
