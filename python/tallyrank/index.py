"""Index files: any model in one file that opens fast and can be shared.

    import tallyrank.index

    tallyrank.index.save(model, "corpus.idx")
    model = tallyrank.index.load("corpus.idx")           # memory-mapped
    model = tallyrank.index.load("corpus.idx", mmap=False)
    bm25 = tallyrank.index.load("corpus.idx", cls=tallyrank.BM25)  # typed, and checked

The file holds the model's compact form (its documents as compressed
segments, the rules its derived fields follow, any other field as maps and
listed rows) and is read in place from a memory map: loading checks every
section against its checksum and every structure the reader relies on, except
the segments' bytes, checked a 64 KiB chunk at a time when a query first uses
them; ``verify(path)`` checks the whole file at once. A loaded model answers every
query and reads back every attribute exactly as the saved one; changing it
moves what changes into memory of its own and never writes to the file.

A save to the file a model came from (or was last saved to) appends what
changed and leaves the rest where it is; any other save writes a new file and
renames it over the old one. Either way a crash or a kill leaves the old
state or the new one, never a mix. Saves write regular files only (a symlink
is followed); loads read regular files only. Bytes an index file holds are
never rewritten by a save: a file must not be truncated or edited in place by
other programs either, since a model reading a page that was cut off ends the
process with SIGBUS, as with every memory-mapped format, and a page rewritten
in place is read unchecked.

docs/index-format.md describes the layout.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import importlib
import operator
import os
import shutil
import stat
import tempfile
from collections.abc import Callable, Iterable, Iterator, Sequence, Sized
from typing import Any, SupportsIndex, TypeVar, cast, overload

from . import Base
from ._names import unknown_parameter

try:
    import fcntl
except ImportError:  # no advisory locks: every save writes a new file
    fcntl = None  # type: ignore[assignment]

__all__ = ["save", "load", "verify", "add", "delete", "build", "FORMAT_VERSION"]

M = TypeVar("M", bound=Base)

_core: Any = importlib.import_module("tallyrank._core")
_index: Any = _core._index
_files: Any = _core._files

_CLOEXEC: int = getattr(os, "O_CLOEXEC", 0)

#: The format version this tallyrank writes, and the newest it reads.
FORMAT_VERSION: int = int(_index.FORMAT_VERSION)

Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def save(model: Base, path: Path, *, progress: bool = False) -> None:
    """Write `model` (any tallyrank class, in any state) to the index file `path`.

    When `path` is the index file the model was loaded from or last saved
    to, only what changed is written: new segments and small tables are
    appended, flushed to disk, and then a new head is written in the place
    of the older of the file's two, so the file holds the old state until
    the new one is complete on disk. Once more of the file is dead (states
    no longer used) than live, or for any other target, the file is written
    under a temporary name in the same folder, flushed and renamed over
    `path`. Either way a crash, a kill or an error leaves the old state or
    the new one at `path`; an error or Ctrl-C leaves the old one. A file
    that no longer holds the bytes of the model's segments where the model
    knows them (a copy of another state of it put in its place) is written
    anew. Segment bytes read from a file are checked against their
    checksums before they are written anew: a damaged chunk raises the
    ValueError that verify() gives for that file, the target left as it
    was. A symlink
    is followed: the file it points to is written. A target that is not a
    regular file (a folder, a FIFO, a device) is refused with OSError
    (IsADirectoryError for a folder). The model is read, not changed:
    changing it from another thread meanwhile raises. ``progress=True``
    shows the bytes written (tqdm).
    """
    with _bytes_bar(progress, "save") as report:
        _save(model, path, report=report)


@contextlib.contextmanager
def _bytes_bar(enabled: bool, what: str) -> Iterator[Callable[[int], None] | None]:
    """A callback that shows the bytes written so far on a progress bar, if enabled."""
    if not enabled:
        yield None
        return
    bar = _tqdm()(desc=what, unit="B", unit_scale=True)
    done = [0]

    def report(n: int) -> None:
        bar.update(max(n - done[0], 0))
        done[0] = max(n, done[0])

    try:
        yield report
    finally:
        bar.close()


def _tqdm() -> Any:
    try:
        return importlib.import_module("tqdm").tqdm
    except ImportError as e:
        raise ImportError("progress=True needs tqdm: pip install 'tallyrank[progress]'") from e


def _save(
    model: Base,
    path: Path,
    label: bytes = b"",
    digest: bool = False,
    report: Callable[[int], None] | None = None,
) -> str:
    """save(), with `label` in the file's label section. With `digest`, the
    file is written anew and the SHA-256 (hex) of its bytes returned, read
    back before it is renamed, so that it describes this save's file
    whatever else is saved to `path` meanwhile."""
    if not isinstance(model, Base):
        raise TypeError(f"save() needs a tallyrank model, not {type(model).__name__}")
    return cast(str, _index.save_file(model, path, label, digest, report))


def _keep_status(fd: int, replaced: os.stat_result) -> None:
    """Gives the new file open as fd the permission bits of the file it
    replaces, and its owner where the process may set it (as save_model)."""
    now = os.fstat(fd)
    if hasattr(os, "fchown") and (now.st_uid, now.st_gid) != (replaced.st_uid, replaced.st_gid):
        with contextlib.suppress(OSError):
            os.fchown(fd, replaced.st_uid, replaced.st_gid)
    if hasattr(os, "fchmod"):
        os.fchmod(fd, stat.S_IMODE(replaced.st_mode) & 0o777)


def _sha256(fd: int) -> str:
    """The SHA-256 (hex) of the file open as fd, from its start."""
    digest = hashlib.sha256()
    at = 0
    while block := os.pread(fd, 1 << 20, at):
        digest.update(block)
        at += len(block)
    return digest.hexdigest()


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
    (corrupt, truncated, of a newer format version, or not a regular file).
    With `cls` (a tallyrank class) the model is typed as one, and a file of
    another class raises TypeError naming both.
    """
    return _load(path, mmap, cls=cls)[0]


def _load(
    path: Path, mmap: bool = True, sha256: str | None = None, cls: type[Base] | None = None
) -> tuple[Base, bytes]:
    """load(), and the file's label; with `sha256`, the file read through the
    same descriptor must have that digest first (ValueError if not)."""
    target = os.fspath(path)
    fd = _open_for_reading(target)
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)  # else refused below
        if sha256 is not None and regular and _sha256(fd) != sha256:
            raise ValueError(f"{target!r}: the checksum differs from the manifest's")
        st = os.fstat(fd)
        model, label = _index.load(fd, bool(mmap), target, cls, st.st_dev, st.st_ino)
    finally:
        os.close(fd)
    return model, bytes(label)


def verify(path: Path) -> None:
    """Check the whole index file `path`; return None when it is sound.

    A load checks the header, the section table and every section but the
    segments before it returns, and the segments' bytes a 64 KiB chunk at a
    time when a query first touches them: a damaged chunk then fails that
    query, not the load. This reads everything now: every chunk against its
    checksum, and every segment's term dictionary and postings decoded.
    Call it where a damaged file must be found before it is used: after
    copying or downloading files, before serving them. Raises ValueError
    naming the file when it is not sound; loads nothing.
    """
    target = os.fspath(path)
    fd = _open_for_reading(target)
    try:
        _index.verify(fd, target)
    finally:
        os.close(fd)


# --- changing a model, building from a stream ----------------------------------

Tokens = Sequence[Sequence[str | bytes | bytearray]]

#: Documents converted at a time from an iterable: at most this many, and
#: no more once they hold _CHUNK_TOKENS tokens, so that the documents held
#: take a bounded share of memory whatever their lengths.
_CHUNK = 10_000
_CHUNK_TOKENS = 1 << 16


def _chunks(docs: Iterable[Sequence[str | bytes | bytearray]]) -> Iterator[list[Any]]:
    chunk: list[Any] = []
    tokens = 0
    for doc in docs:
        chunk.append(doc)
        try:
            tokens += len(doc)
        except TypeError:  # not a sequence: refused when converted
            pass
        if len(chunk) == _CHUNK or tokens >= _CHUNK_TOKENS:
            yield chunk
            chunk = []
            tokens = 0
    if chunk:
        yield chunk


def _progress(docs: Iterable[Any], enabled: bool, what: str) -> Iterable[Any]:
    """docs, counted on a progress bar (documents and rate) if enabled."""
    if not enabled:
        return docs
    tqdm = _tqdm()
    total = len(docs) if isinstance(docs, Sized) else None
    return cast(Iterable[Any], tqdm(docs, desc=what, total=total, unit=" docs", unit_scale=True))


def _stream(docs: Iterable[Sequence[str | bytes | bytearray]]) -> Any:
    stream = _index.DocumentStream()
    for chunk in _chunks(docs):
        stream.add(chunk)
    return stream


def add(
    model: Base, docs: Iterable[Sequence[str | bytes | bytearray]], *, progress: bool = False
) -> None:
    """Append ``docs`` (any iterable of token sequences) to ``model``.

    Afterwards every field, score and top-n answer is what ``set_model`` on
    the whole corpus (the model's documents, then these) with the model's
    current parameters gives, bit for bit; values assigned to the fields
    before are replaced as ``set_model`` replaces them. Only the segments
    the documents go to are written (small ones are merged as they pile up),
    so a small addition costs little; BM25T's k of each term depends on every
    document, so it also takes one pass over the postings. The documents are
    read first and the model changes only at the end: Ctrl-C or an error
    leaves it as it was. ``progress=True`` shows the documents read (tqdm).
    """
    _need_model_class(model, "add")
    stream = _stream(_progress(docs, progress, "add"))
    _index.add(model, stream)


def _cores() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def delete(model: Base, doc_ids: Iterable[SupportsIndex]) -> None:
    """Remove the documents numbered ``doc_ids`` from ``model``.

    Afterwards the model is what ``set_model`` on the corpus without them
    gives; later documents are numbered down. A number past the documents
    raises IndexError, a repeated one ValueError, before anything changes
    and before the rest of ``doc_ids`` is read. Each segment that held one
    is written again without it, a large one on all the cores this process
    may use.
    """
    _need_model_class(model, "delete")
    _index.delete(model, _document_numbers(doc_ids, model.doc_n), _cores())


def _document_numbers(doc_ids: Iterable[SupportsIndex], doc_n: int) -> list[int]:
    """doc_ids as ints, each checked as it is read: one out of range or
    repeated is refused before the rest is taken, so the list never holds
    more than doc_n numbers."""
    seen: set[int] = set()
    numbers = []
    for d in doc_ids:
        d = operator.index(d)
        if not 0 <= d < doc_n:
            raise IndexError(f"document {d} is not among the {doc_n} documents")
        if d in seen:
            raise ValueError(f"document {d} is given twice")
        seen.add(d)
        numbers.append(d)
    return numbers


def build(
    cls: type[M],
    docs: Iterable[Sequence[str | bytes | bytearray]],
    path: Path,
    *,
    memory: int = 256 << 20,
    progress: bool = False,
    **params: float,
) -> None:
    """Write the index file of ``cls().set_model(list(docs), **params)`` to ``path``.

    ``docs`` (any iterable of token sequences, a generator included) is read
    once, a chunk of at most 65,536 tokens at a time (a longer document
    alone): segments of about ``memory`` bytes are written to temporary
    files beside ``path`` and merged on disk, so the process's memory
    follows the setting, not the corpus or the documents' lengths: it grows
    by ``memory`` plus about 32 MiB, plus the model's own tables (a few
    words per document and per distinct term), besides the pages of the
    files it maps, which the system can reclaim. The file appears at
    ``path`` only once complete (as ``save`` writes it); Ctrl-C or an error
    leaves any earlier file there as it was and removes the temporary
    files. A build that is killed leaves them in a folder
    ``.tallyrank-build-*`` beside ``path``: the next build into that folder
    removes it (where the system has advisory locks; elsewhere remove it by
    hand when no build runs). ``progress=True`` shows the documents read
    (tqdm).
    """
    name = _index.class_name(cls())
    defaults = dict(_core._models())
    if name not in defaults:
        raise TypeError(f"build() needs a model class, not {cls!r}")
    values = dict(defaults[name])
    for key, value in params.items():
        if key not in values:
            raise TypeError(unknown_parameter(f"build() of {name}", key, values))
        values[key] = value
    target = os.fsdecode(os.fspath(path))
    folder = os.path.dirname(target) or os.curdir
    with _build_folder(folder) as work:
        stream = _index.DocumentStream()
        spilled = 0
        for chunk in _chunks(_progress(docs, progress, "build")):
            stream.add(chunk)
            if stream.memory > memory:
                fd = os.open(os.path.join(work, f"part-{spilled}"), os.O_RDWR | os.O_CREAT, 0o600)
                try:
                    stream.spill(fd)
                finally:
                    os.close(fd)
                spilled += 1
        with contextlib.ExitStack() as files:
            merged, spill = (
                files.enter_context(_opened(os.path.join(work, part), os.O_RDWR | os.O_CREAT))
                for part in ("merged", "spill")
            )

            _index.build(name, values, stream, target, merged, spill, "")


_BUILD_PREFIX = ".tallyrank-build-"


@contextlib.contextmanager
def _build_folder(folder: str) -> Iterator[str]:
    """A folder of the build's own beside its target, removed after; its
    file "lock" is locked while the build runs (created locked, then
    renamed into place). First removes the folders that killed builds left
    here: those whose lock no process holds."""
    if fcntl is not None:
        _remove_dead_builds(folder)
    with tempfile.TemporaryDirectory(dir=folder, prefix=_BUILD_PREFIX) as work:
        fd = -1
        if fcntl is not None:
            fd = os.open(os.path.join(work, "lock.new"), os.O_RDWR | os.O_CREAT | _CLOEXEC, 0o600)
        try:
            if fd >= 0:
                fcntl.flock(fd, fcntl.LOCK_EX)
                os.rename(os.path.join(work, "lock.new"), os.path.join(work, "lock"))
            yield work
        finally:
            if fd >= 0:
                os.close(fd)


def _remove_dead_builds(folder: str) -> None:
    try:
        names = [n for n in os.listdir(folder) if n.startswith(_BUILD_PREFIX)]
    except OSError:
        return
    for name in names:
        work = os.path.join(folder, name)
        try:
            if not stat.S_ISDIR(os.lstat(work).st_mode):
                continue
            fd = os.open(
                os.path.join(work, "lock"), os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | _CLOEXEC
            )
        except OSError:  # gone, not a build's, or a build that has not locked yet
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:  # its build runs
            os.close(fd)
            continue
        shutil.rmtree(work, ignore_errors=True)
        os.close(fd)


@contextlib.contextmanager
def _opened(path: str, flags: int) -> Iterator[int]:
    fd = os.open(path, flags | _CLOEXEC, 0o600)
    try:
        yield fd
    finally:
        os.close(fd)


def _need_model_class(model: Base, what: str) -> None:
    if not isinstance(model, Base):
        raise TypeError(f"{what}() needs a tallyrank model, not {type(model).__name__}")
    if type(model) is Base:
        raise TypeError(f"{what}() needs a model of a class (BM25, ...): a Base has no weights")


def _open_for_reading(target: str | bytes) -> int:
    """A descriptor of `target`, opened without blocking: a FIFO would wait
    for a writer (the reader refuses what is not a regular file once open)."""
    try:
        return os.open(target, os.O_RDONLY | os.O_NONBLOCK | _CLOEXEC)
    except OSError as e:
        _shorten_name(e)
        raise


def _shorten_name(error: OSError) -> None:
    """A name too long to be a file's is shortened in the message."""
    if error.errno == errno.ENAMETOOLONG and isinstance(error.filename, str | bytes):
        error.filename = _index.shortened_name(error.filename)
