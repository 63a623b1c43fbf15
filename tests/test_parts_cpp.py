"""The model's parts in C++ (tests/cpp/test_parts.cpp): the merge policy, the
statistics provider, the posting cursor, and each class's weights against its
formula with block bounds never below them."""

import subprocess


def test_parts(cpp_program):
    binary = cpp_program("test_parts")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-5000:] + run.stderr[-5000:]
    assert run.stdout.strip().endswith("0 failures")
