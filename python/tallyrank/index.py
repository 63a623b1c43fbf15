"""Index files: any model in one file that opens fast and can be shared.

    import tallyrank.index

    tallyrank.index.save(model, "corpus.idx")
    model = tallyrank.index.load("corpus.idx")           # memory-mapped
    model = tallyrank.index.load("corpus.idx", mmap=False)

The file holds the model's compact form (terms, counts, the listed weights of
each row), not dense rows, and is read in place from a memory map: loading
checks every byte against its checksum and every structure the reader relies
on, and builds only the small per-term records. A loaded model answers every
query and reads back every attribute exactly as the saved one; changing it
moves what changes into memory of its own and never writes to the file.

Saves replace regular files only (a symlink is followed and its target
replaced); loads read regular files only. A mapped file must be replaced, as
``save`` does, never truncated or rewritten in place: a model reading a page
that another program cut off ends the process with SIGBUS, as with every
memory-mapped format, and a page rewritten in place is read unchecked.

docs/index-format.md describes the layout.
"""

from __future__ import annotations

import contextlib
import hashlib
import importlib
import os
import stat
from typing import Any

from . import Base

__all__ = ["save", "load", "FORMAT_VERSION"]

_core: Any = importlib.import_module("tallyrank._core")
_index: Any = _core._index
_files: Any = _core._files

#: The format version this tallyrank writes, and the newest it reads.
FORMAT_VERSION: int = int(_index.FORMAT_VERSION)

Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def save(model: Base, path: Path) -> None:
    """Write `model` (any tallyrank class, in any state) to the index file `path`.

    The file is written under a temporary name in the same folder, flushed to
    disk and renamed over `path`, so a crash or an error leaves any earlier
    file at `path` as it was. A symlink is followed: the file it points to is
    replaced. A target that is not a regular file (a folder, a FIFO, a
    device) is refused with OSError (IsADirectoryError for a folder). The
    model is read, not changed: changing it from another thread meanwhile
    raises.
    """
    _save(model, path)


def _save(model: Base, path: Path, label: bytes = b"", digest: bool = False) -> str:
    """save(), with `label` in the file's label section. With `digest`,
    returns the SHA-256 (hex) of the bytes written, read back from the new
    file before it is renamed, so that it describes this save's file whatever
    else is saved to `path` meanwhile."""
    if not isinstance(model, Base):
        raise TypeError(f"save() needs a tallyrank model, not {type(model).__name__}")
    target, _ = _files.save_target(path)
    temp, fd = _files.temporary(target, 0o666)
    try:
        try:
            if label:
                _index.save(model, fd, label)
            else:
                _index.save(model, fd)
            os.fsync(fd)
            sha256 = _sha256(fd) if digest else ""
        finally:
            os.close(fd)
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    _files.sync_folder(os.path.dirname(target))
    return sha256


def _sha256(fd: int) -> str:
    """The SHA-256 (hex) of the file open as fd, from its start."""
    digest = hashlib.sha256()
    at = 0
    while block := os.pread(fd, 1 << 20, at):
        digest.update(block)
        at += len(block)
    return digest.hexdigest()


def load(path: Path, mmap: bool = True) -> Base:
    """A new model of the class saved in the index file `path`.

    With `mmap` the large arrays are used in place from the file mapped
    read-only: pages are shared between processes and can be reclaimed by
    the system. Without it the file is read into memory of the process.
    Raises ValueError naming the file when it is not a sound index file
    (corrupt, truncated, of a newer format version, or not a regular file).
    """
    return _load(path, mmap)[0]


def _load(path: Path, mmap: bool = True, sha256: str | None = None) -> tuple[Base, bytes]:
    """load(), and the file's label; with `sha256`, the file read through the
    same descriptor must have that digest first (ValueError if not)."""
    target = os.fspath(path)
    # Without blocking: a FIFO would wait for a writer (it is refused as not
    # a regular file once open).
    fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)  # else refused below
        if sha256 is not None and regular and _sha256(fd) != sha256:
            raise ValueError(f"{target!r}: the checksum differs from the manifest's")
        model, label = _index.load(fd, bool(mmap), target)
    finally:
        os.close(fd)
    return model, bytes(label)
