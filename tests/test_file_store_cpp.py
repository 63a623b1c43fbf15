"""Files written beside their targets and renamed over them, in C++
(tests/cpp/test_file_store.cpp): modes kept, every failing step leaving the
old file and no temporary one, planted links refused, long names, targets
of every kind, locks; under AddressSanitizer too. Here: the targets a save
resolves, as os.path.realpath resolves them."""

import os
import subprocess
import sys

import pytest

import tallyrank.index as index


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


# (links made in the folder as name -> what it points to, the name saved to)
LAYOUTS = {
    "plain": ([], "m.idx"),
    "dots": ([], "./a/../m.idx"),
    "relative link": ([("l.idx", "m.idx")], "l.idx"),
    "dangling link": ([("l.idx", "gone/m.idx")], "l.idx"),
    "chain through folders": ([("d", "sub"), ("sub/l", "../m.idx")], "d/l"),
    "absolute link": ([("l.idx", "{folder}/sub/m.idx")], "l.idx"),
    "link to ..": ([("up", "..")], "up/x.idx"),
    "loop": ([("a", "b"), ("b", "a")], "a"),
    "loop below": ([("a", "b"), ("b", "a")], "a/x"),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("relative", [False, True])
def test_save_targets_are_resolved_as_realpath_resolves_them(
    tmp_path, monkeypatch, layout, relative
):
    links, name = LAYOUTS[layout]
    (tmp_path / "sub").mkdir()
    for link, to in links:
        os.symlink(to.format(folder=tmp_path), tmp_path / link)
    if relative:
        monkeypatch.chdir(tmp_path)
        path = name
    else:
        path = str(tmp_path / name)
    try:
        target = index._files.save_target(path)[0]
    except OSError as e:  # as a stat of the resolved name fails
        with pytest.raises(type(e)):
            os.stat(os.path.realpath(path))
        return
    assert target == os.path.realpath(path)
