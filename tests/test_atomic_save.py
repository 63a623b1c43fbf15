"""Saving replaces a file in one step: a failed, interrupted or concurrent save
never leaves a model file cut short. File names are str, bytes or os.PathLike."""

import errno
import os
import pathlib
import pickle
import select
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tallyrank import BM11, BM15, BM25, BM25L, BM25T, TFIDF, Base, BM25Plus, _core

MODELS = [TFIDF, BM11, BM15, BM25, BM25L, BM25Plus, BM25T]
CORPUS = [["a", "b", "a"], ["b", "é"], [], ["c"] * 3]


@pytest.fixture
def small():
    m = BM25()
    m.set_model(CORPUS)
    return m


@pytest.fixture
def old_file(tmp_path, small):
    path = tmp_path / "model.pkl"
    small.save_model(str(path))
    return path


def temporaries(*folders):
    return [
        p for folder in folders for p in pathlib.Path(folder).iterdir() if p.name.endswith(".tmp")
    ]


def bytes_of_save(model, tmp_path):
    """What saving `model` to a fresh file writes."""
    fresh = tmp_path / "fresh" / "m.pkl"
    fresh.parent.mkdir(exist_ok=True)
    model.save_model(str(fresh))
    data = fresh.read_bytes()
    fresh.unlink()
    return data


# --- a failed save keeps the old file ------------------------------------------------------


def too_large_to_read():
    """A model whose tf, read as dense lists, needs more than all the memory."""
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    docs = 100_000
    terms = min(docs, total // 40 // docs * 2 + 1)
    m = BM25()
    m.set_model([[f"t{i % terms}"] for i in range(docs)])
    return m


def not_utf8():
    m = BM25()
    m.set_model([["a", b"\xff"]])
    return m


def failing_pickler(error):
    class Pickler:
        """Writes part of a stream, then fails."""

        def __init__(self, file, *args, **kwargs):
            self.file = file

        def dump(self, obj):
            self.file.write(b"\x80\x04partial" * 10000)
            raise error

    return Pickler


@pytest.mark.parametrize(
    "save, dump, error",
    [
        (lambda p: too_large_to_read().save_model(p), None, MemoryError),
        (lambda p: not_utf8().save_model(p), None, UnicodeDecodeError),
        (lambda p: Base().save_corpus(p, ["fine", b"\xff"]), None, UnicodeDecodeError),
        (lambda p: BM25T().save_model(p), KeyboardInterrupt(), KeyboardInterrupt),
        (lambda p: Base().save_corpus(p, ["x"]), OSError(errno.ENOSPC, "No space left"), OSError),
    ],
    ids=["memory", "term not utf-8", "text not utf-8", "interrupt", "disk error"],
)
def test_failed_save_keeps_the_old_file(old_file, monkeypatch, save, dump, error):
    before = old_file.read_bytes()
    old_file.chmod(0o640)
    if dump is not None:
        monkeypatch.setattr(pickle, "Pickler", failing_pickler(dump))
    with pytest.raises(error):
        save(str(old_file))
    monkeypatch.undo()
    assert old_file.read_bytes() == before
    assert stat.S_IMODE(old_file.stat().st_mode) == 0o640
    assert temporaries(old_file.parent) == []
    BM25().load_model(old_file)


@pytest.mark.parametrize("error", [OSError(errno.EIO, "Input/output error"), KeyboardInterrupt()])
def test_a_failure_at_any_system_call_keeps_the_old_file_or_writes_the_new(old_file, small, error):
    """A save failing at its first system call, then at its second, and so
    on until a save makes fewer: each raises the error (as the failed call
    gives it) or saves; the file holds the old bytes or the new ones, keeps
    its mode, and no temporary file is left."""
    before = old_file.read_bytes()
    old_file.chmod(0o640)
    small.set_model([["other", "words"]])
    new = bytes_of_save(small, old_file.parent)
    failed = []
    for k in range(1, 100):
        old_file.write_bytes(before)
        calls = []

        def hook(call, name, k=k, calls=calls):
            calls.append(call)
            if len(calls) == k:
                raise error

        _core._files._set_hook(hook)
        try:
            small.save_model(old_file)
            raised = None
        except (OSError, KeyboardInterrupt) as e:
            raised = e
        finally:
            _core._files._set_hook(None)
        if raised is not None:
            assert raised is error or (type(raised), raised.errno) == (type(error), error.errno)
        assert old_file.read_bytes() in ((before, new) if raised else (new,))
        assert stat.S_IMODE(old_file.stat().st_mode) == 0o640
        assert temporaries(old_file.parent) == []
        if raised is not None and old_file.read_bytes() == before:
            failed.append(calls[k - 1])
        if len(calls) < k:
            break
    assert {"open", "fchmod", "fsync", "replace"} <= set(failed), failed


def test_failed_save_of_a_new_file_leaves_nothing(tmp_path):
    with pytest.raises(UnicodeDecodeError):
        not_utf8().save_model(tmp_path / "new.pkl")
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB file system, where one can be mounted."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if (
        os.geteuid() != 0
        or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)], capture_output=True
        ).returncode
        != 0
    ):
        pytest.skip("cannot mount a small tmpfs here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def test_full_disk_keeps_the_old_file(small_disk, small):
    path = small_disk / "model.pkl"
    small.save_model(path)
    before = path.read_bytes()
    big = BM25()
    big.set_model([[f"t{i}"] for i in range(300)])  # a dense tf of 90,000 floats
    with pytest.raises(OSError) as info:
        big.save_model(path)
    assert info.value.errno == errno.ENOSPC
    assert path.read_bytes() == before
    assert temporaries(small_disk) == []
    small.save_model(path)  # the space is free again
    assert path.read_bytes() == before


# --- what is replaced, and how -------------------------------------------------------------


@pytest.mark.parametrize("target_exists", [True, False])
def test_a_symlink_keeps_pointing_at_the_new_file(tmp_path, small, target_exists):
    data, links = tmp_path / "data", tmp_path / "links"
    data.mkdir()
    links.mkdir()
    target = data / "model.pkl"
    if target_exists:
        target.write_bytes(b"old")
    link = links / "model.pkl"
    link.symlink_to(os.path.join("..", "data", "model.pkl"))
    small.save_model(link)
    assert os.readlink(link) == os.path.join("..", "data", "model.pkl")
    assert target.read_bytes() == bytes_of_save(small, tmp_path)
    assert temporaries(data, links) == []


@pytest.mark.parametrize("mode", [0o640, 0o600, 0o444])
def test_replacement_keeps_mode_and_owner(old_file, small, mode):
    if mode == 0o444 and os.geteuid() != 0:
        pytest.skip("a read-only file is replaced only where open() could write it: as root")
    old_file.chmod(mode)
    owner = (1234, 5678) if os.geteuid() == 0 else None
    if owner:
        os.chown(old_file, *owner)
    small.set_model([["other"]])
    small.save_model(old_file)
    st = old_file.stat()
    assert stat.S_IMODE(st.st_mode) == mode
    if owner:
        assert (st.st_uid, st.st_gid) == owner
    assert old_file.read_bytes() == bytes_of_save(small, old_file.parent)


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_a_new_file_gets_the_usual_mode(tmp_path, small, umask, mode):
    previous = os.umask(umask)
    try:
        small.save_model(tmp_path / "m.pkl")
        Base().save_corpus(tmp_path / "c.pkl", ["x"])
    finally:
        os.umask(previous)
    for name in ("m.pkl", "c.pkl"):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == mode


@pytest.mark.parametrize("method", ["save_model", "save_corpus"])
@pytest.mark.parametrize("kind", ["device", "fifo", "socket"])
def test_special_files_are_refused_not_written(tmp_path, small, method, kind):
    if kind == "device":
        target = pathlib.Path("/dev/null")
    else:
        target = tmp_path / kind
        if kind == "fifo":
            os.mkfifo(target)
        else:
            server = socket.socket(socket.AF_UNIX)
            server.bind(str(target))
            server.close()
    before = os.lstat(target)
    args = [target] + ([["x"]] if method == "save_corpus" else [])
    with pytest.raises(OSError, match="not a regular file: a save replaces regular files only"):
        getattr(small, method)(*args)
    after = os.lstat(target)
    assert (after.st_ino, after.st_rdev, after.st_mode) == (
        before.st_ino,
        before.st_rdev,
        before.st_mode,
    )
    assert temporaries(target.parent) == [] or kind == "device"


def test_a_folder_is_refused(tmp_path, small):
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        small.save_model(tmp_path / "folder")
    assert os.listdir(tmp_path) == ["folder"]


@pytest.mark.parametrize(
    "name, error",
    [
        ("", IsADirectoryError),
        ("f/", IsADirectoryError),
        ("new/", IsADirectoryError),
        ("f/x", NotADirectoryError),
    ],
)
def test_names_open_refuses_fail_as_before(tmp_path, small, name, error):
    (tmp_path / "f").write_bytes(b"old")
    with pytest.raises(error):
        small.save_model(os.path.join(tmp_path, name))
    assert os.listdir(tmp_path) == ["f"]
    assert (tmp_path / "f").read_bytes() == b"old"


def test_concurrent_saves_and_loads_of_one_file(tmp_path):
    path = tmp_path / "model.pkl"
    models = []
    for size in (1, 50, 400, 2000):
        m = BM25()
        m.set_model([[f"t{i % 97}", "x"] for i in range(size)])
        models.append(m)
    models[0].save_model(path)
    wanted = {bytes_of_save(m, tmp_path) for m in models}
    errors, done = [], threading.Event()

    def save(m):
        try:
            for _ in range(10):
                m.save_model(path)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def load():
        while not done.is_set():
            try:
                BM25().load_model(path)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

    readers = [threading.Thread(target=load) for _ in range(2)]
    writers = [threading.Thread(target=save, args=(m,)) for m in models * 2]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    done.set()
    for t in readers:
        t.join()
    assert errors == []
    assert path.read_bytes() in wanted
    assert temporaries(tmp_path) == []


def test_kill_during_a_save_leaves_the_old_file(old_file, small):
    """A process killed while writing a large model: the file it replaces is
    still the old one (or, had a save finished, the new one)."""
    docs = 20_000
    proc = subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-c",
            textwrap.dedent(f"""
        from tallyrank import BM25
        m = BM25()
        m.set_model([[f"t{{i % 100}}", f"u{{i % 7}}"] for i in range({docs})])
        print("ready", flush=True)
        while True:
            m.save_model({str(old_file)!r})
    """),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert select.select([proc.stdout], [], [], 120)[0], "the model was not built"
        assert proc.stdout.readline() == "ready\n"
        size, deadline = old_file.stat().st_size, time.monotonic() + 120
        while (
            old_file.stat().st_size == size  # not written in place
            and not any(p.stat().st_size > 0 for p in temporaries(old_file.parent))
        ):
            assert time.monotonic() < deadline, "no save was seen under way"
            time.sleep(0.001)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    loaded = BM25()
    loaded.load_model(old_file)
    assert loaded.doc_n in (small.doc_n, docs)


# --- file names ---------------------------------------------------------------------------


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


NAMES = {
    "str": lambda folder: str(folder / "m é.pkl"),
    "bytes": lambda folder: os.fsencode(folder / "m é.pkl"),
    "bytes not utf-8": lambda folder: os.fsencode(folder) + b"/m\xff.pkl",
    "surrogate escape": lambda folder: str(folder / "m\udcff.pkl"),
    "pathlib": lambda folder: folder / "m é.pkl",
    "PathLike of str": lambda folder: PathLike(str(folder / "m é.pkl")),
    "PathLike of bytes": lambda folder: PathLike(os.fsencode(folder / "m é.pkl")),
    "bytearray": lambda folder: bytearray(os.fsencode(folder / "m é.pkl")),
}


@pytest.mark.parametrize("kind", NAMES)
@pytest.mark.parametrize("cls", MODELS)
def test_every_model_saves_and_loads_by_any_name(tmp_path, cls, kind):
    name = NAMES[kind](tmp_path)
    m = cls()
    m.set_model(CORPUS)
    m.save_model(name)
    on_disk = os.fsencode(os.fspath(name) if not isinstance(name, bytearray) else bytes(name))
    assert os.listdir(os.fsencode(tmp_path)) == [os.path.basename(on_disk)]
    loaded = cls()
    loaded.load_model(name)
    queries = [["a", "é"], ["c"]]
    assert repr(loaded.get_scores(queries)) == repr(m.get_scores(queries))  # NaN for TFIDF
    m.save_corpus(name, ["one", "two"])
    assert Base().load_corpus(name) == ["one", "two"]
    assert os.listdir(os.fsencode(tmp_path)) == [os.path.basename(on_disk)]


@pytest.mark.parametrize("cls", MODELS)
def test_base_method_runs_the_model_own_save(tmp_path, cls):
    m = cls()
    m.set_model(CORPUS)
    Base.save_model(m, tmp_path / "m.pkl")
    loaded = cls()
    Base.load_model(loaded, pathlib.Path(tmp_path / "m.pkl"))
    assert (tmp_path / "m.pkl").read_bytes() == bytes_of_save(m, tmp_path)
    assert repr(loaded.get_scores([["a", "b"]])) == repr(m.get_scores([["a", "b"]]))


@pytest.mark.parametrize("bad", [3, None, 1.5, ["m.pkl"]])
@pytest.mark.parametrize(
    "call",
    [
        lambda m, p: m.save_model(p),
        lambda m, p: m.load_model(p),
        lambda m, p: m.save_corpus(p, ["x"]),
        lambda m, p: m.load_corpus(p),
    ],
    ids=["save_model", "load_model", "save_corpus", "load_corpus"],
)
def test_other_objects_are_not_file_names(small, call, bad):
    with pytest.raises(TypeError, match=r"incompatible function arguments[\s\S]*filepath: str"):
        call(small, bad)


def test_errors_of_a_file_name_propagate(small, tmp_path):
    class Failing:
        def __fspath__(self):
            raise ValueError("no name")

    with pytest.raises(ValueError, match="no name"):
        small.save_model(Failing())
    with pytest.raises(TypeError, match="__fspath__"):
        small.load_model(PathLike(3))
    with pytest.raises(UnicodeEncodeError):
        small.save_model(str(tmp_path / "\ud800"))  # not a surrogate escape
    with pytest.raises(ValueError, match="null"):
        small.save_model(str(tmp_path / "a\0b"))
    assert list(tmp_path.iterdir()) == []
