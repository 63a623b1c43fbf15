"""Top-n selection against std::sort itself, in C++ (tests/cpp/test_select.cpp)."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def compiler():
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            return name
    pytest.skip("no C++ compiler")


def test_selection_matches_std_sort(tmp_path):
    binary = tmp_path / "test_select"
    subprocess.run(
        [
            compiler(),
            "-O2",
            "-std=c++17",
            "-ffp-contract=off",
            "-Wall",
            "-Wextra",
            "-I",
            str(ROOT / "src"),
            str(ROOT / "tests" / "cpp" / "test_select.cpp"),
            "-o",
            str(binary),
        ],
        check=True,
    )
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith(" 0 failures")
