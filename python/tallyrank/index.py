"""Index files: any model in one file that opens fast and can be shared.

    import tallyrank.index

    tallyrank.index.save(model, "corpus.idx")
    model = tallyrank.index.load("corpus.idx")           # memory-mapped
    model = tallyrank.index.load("corpus.idx", mmap=False)
    bm25 = tallyrank.index.load("corpus.idx", cls=tallyrank.BM25)  # typed, and checked

The file holds the model's compact form (terms, counts, the listed weights of
each row), not dense rows, and is read in place from a memory map: loading
checks every byte against its checksum and every structure the reader relies
on, and builds only the small per-term records. A loaded model answers every
query and reads back every attribute exactly as the saved one; changing it
moves what changes into memory of its own and never writes to the file.

docs/index-format.md describes the layout.
"""

from __future__ import annotations

import contextlib
import errno
import importlib
import os
import secrets
from typing import Any, TypeVar, overload

from . import Base

__all__ = ["save", "load", "FORMAT_VERSION"]

M = TypeVar("M", bound=Base)

_index: Any = importlib.import_module("tallyrank._core")._index

#: The format version this tallyrank writes, and the newest it reads.
FORMAT_VERSION: int = int(_index.FORMAT_VERSION)

Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

_CLOEXEC: int = getattr(os, "O_CLOEXEC", 0)


def save(model: Base, path: Path) -> None:
    """Write `model` (any tallyrank class, in any state) to the index file `path`.

    The file is written under a temporary name in the same folder, flushed to
    disk and renamed over `path`, so a crash or an error leaves any earlier
    file at `path` as it was. The model is read, not changed: changing it
    from another thread meanwhile raises.
    """
    if not isinstance(model, Base):
        raise TypeError(f"save() needs a tallyrank model, not {type(model).__name__}")
    target = os.fspath(path)
    tag = secrets.token_hex(8)
    folder: str | bytes
    temp: str | bytes
    if isinstance(target, bytes):
        folder, name = os.path.split(target)
        temp = os.path.join(folder, b"." + name + b"." + tag.encode() + b".tmp")
    else:
        folder, text = os.path.split(target)
        temp = os.path.join(folder, f".{text}.{tag}.tmp")
    try:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _CLOEXEC, 0o666)
    except OSError as e:
        e.filename = target  # the folder refused: name the file asked for, not the temporary one
        _shorten_name(e)
        raise
    try:
        try:
            _index.save(model, fd)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    _sync_folder(folder)


@overload
def load(path: Path, mmap: bool = True) -> Base: ...
@overload
def load(path: Path, mmap: bool = True, *, cls: type[M]) -> M: ...
def load(path: Path, mmap: bool = True, *, cls: type[Base] | None = None) -> Base:
    """A new model of the class saved in the index file `path`.

    With `mmap` the large arrays are used in place from the file mapped
    read-only: pages are shared between processes and can be reclaimed by
    the system. Without it the file is read into memory of the process.
    Raises ValueError naming the file when it is not a sound index file
    (corrupt, truncated, or of a newer format version). With `cls` (a
    tallyrank class) the model is typed as one, and a file of another class
    raises TypeError naming both.
    """
    target = os.fspath(path)
    try:
        fd = os.open(target, os.O_RDONLY | _CLOEXEC)
    except OSError as e:
        _shorten_name(e)
        raise
    try:
        model: Base = _index.load(fd, bool(mmap), target, cls)
    finally:
        os.close(fd)
    return model


def _shorten_name(error: OSError) -> None:
    """A name too long to be a file's is shortened in the message."""
    if error.errno == errno.ENAMETOOLONG and isinstance(error.filename, str | bytes):
        error.filename = _index.shortened_name(error.filename)


def _sync_folder(folder: str | bytes) -> None:
    """Flush the folder's entries, so the rename survives a crash."""
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | _CLOEXEC
    try:
        fd = os.open(folder or os.curdir, flags)
    except OSError:
        return  # a folder that cannot be opened (or a system without that) cannot be synced
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
