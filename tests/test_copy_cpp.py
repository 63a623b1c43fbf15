"""Copies and moves of models in C++, under AddressSanitizer (tests/cpp/test_copy.cpp)."""

import os
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_copies_own_their_count(tmp_path):
    pybind11 = pytest.importorskip("pybind11")
    cxx = next((c for c in (os.environ.get("CXX"), "g++", "c++") if c and shutil.which(c)), None)
    if cxx is None or not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("needs a C++ compiler and a shared libpython")
    libdir = sysconfig.get_config_var("LIBDIR")
    binary = tmp_path / "test_copy"
    sources = [ROOT / "tests" / "cpp" / "test_copy.cpp"] + [
        ROOT / "src" / f for f in ("convert.cpp", "pickle_file.cpp", "model/Base.cpp",
                                   "model/BM25.cpp", "model/BM25T.cpp")]
    flags = ["-std=c++17", "-O0", "-g", "-fsanitize=address", "-fno-omit-frame-pointer",
             "-fvisibility=hidden"]
    includes = ["-I", str(ROOT / "src"), "-I", pybind11.get_include(),
                "-I", sysconfig.get_paths()["include"]]

    def compile_one(source):
        target = tmp_path / (source.stem + ".o")
        subprocess.run([cxx, *flags, *includes, "-c", str(source), "-o", str(target)], check=True)
        return str(target)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        objects = list(pool.map(compile_one, sources))
    subprocess.run(
        [cxx, *flags, *objects, "-o", str(binary), f"-L{libdir}", f"-Wl,-rpath,{libdir}",
         f"-lpython{sysconfig.get_python_version()}"],
        check=True,
    )
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", LSAN_OPTIONS=f"suppressions={tmp_path / 'lsan'}",
               PYTHONHOME=sys.base_prefix)
    (tmp_path / "lsan").write_text("leak:libpython\n")  # the interpreter's own
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith("0 failures")
