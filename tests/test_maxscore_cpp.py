"""MaxScore into the top-n queue against a plain loop, in C++
(tests/cpp/test_maxscore.cpp)."""

import subprocess

import pytest


@pytest.mark.heavy  # compiles the engine
def test_maxscore_matches_a_plain_loop(cpp_program):
    binary = cpp_program("test_maxscore")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith(" 0 failures")
