"""Copies and moves of models in C++, under AddressSanitizer (tests/cpp/test_copy.cpp)."""

import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_copies_own_their_count(tmp_path):
    cxx = next((c for c in (os.environ.get("CXX"), "g++", "c++") if c and shutil.which(c)), None)
    if cxx is None:
        pytest.skip("needs a C++ compiler")
    binary = tmp_path / "test_copy"
    sources = [ROOT / "tests" / "cpp" / "test_copy.cpp"] + [
        ROOT / "src" / f
        for f in (
            "engine/describe.cpp",
            "engine/interrupt.cpp",
            "engine/memory.cpp",
            "engine/rank.cpp",
            "engine/score.cpp",
            "engine/weights.cpp",
            "model/Base.cpp",
            "model/BM25.cpp",
            "model/BM25T.cpp",
        )
    ]
    flags = ["-std=c++17", "-O0", "-g", "-fsanitize=address", "-fno-omit-frame-pointer"]
    includes = ["-I", str(ROOT / "src")]

    def compile_one(source):
        target = tmp_path / (source.stem + ".o")
        subprocess.run([cxx, *flags, *includes, "-c", str(source), "-o", str(target)], check=True)
        return str(target)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        objects = list(pool.map(compile_one, sources))
    subprocess.run([cxx, *flags, *objects, "-o", str(binary)], check=True)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1")
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("0 failures")
