"""Store folders: a few files (index files, small JSON or other bytes)
published together, so that a reader sees the set of one commit, never a mix.

    _folder.commit(path, {"model.idx": model, "retriever.json": text.encode()})
    files = _folder.read(path, indexes=["model.idx"], blobs=["retriever.json"])
    files["model.idx"]       # the model, its index file mapped
    files["retriever.json"]  # the bytes

Each commit writes its files under names of their own (``model.<token>.idx``
for the role ``model.idx``, the token 32 random hex digits), each created
with O_EXCL and flushed to disk, and then publishes them by renaming a new
``manifest.json`` over the old one; the folder is flushed, and the files of
the commit it replaced are removed. A kill at any point leaves the old
manifest and its files, or the new ones. The manifest gives each small
file's size and SHA-256, and each index file's size; an index file also
holds the commit's token as its label, so a file of another commit is
refused without reading it whole (its own checksums cover its bytes).

A folder without a manifest is read in the layout before it: each role is
a file of that name. Commits to one folder take turns (an advisory lock on
the folder); each removes what killed commits left behind. Where the file
system locks no folders, a commit removes only the files it replaced. A
replaced file's permission bits (and, where the process may set it, its
owner) are kept by the file that replaces it; a new one gets the mode the
umask gives.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import re
import stat
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, cast

from . import Base, index

try:
    import fcntl
except ImportError:  # no advisory locks: commits are not made to take turns
    fcntl = None  # type: ignore[assignment]

MANIFEST = "manifest.json"
_FORMAT = "tallyrank-folder"
_VERSION = 1
_TOKEN = re.compile(r"[0-9a-f]{32}")
_CREATE = (
    os.O_WRONLY
    | os.O_CREAT
    | os.O_EXCL
    | getattr(os, "O_NOFOLLOW", 0)
    | getattr(os, "O_CLOEXEC", 0)
    | getattr(os, "O_BINARY", 0)
)
_RETRIES = 20  # manifest reads when commits keep replacing what it names

Folder = str | os.PathLike[str]


def commit(folder: Folder, files: Mapping[str, Base | bytes]) -> None:
    """Publish `files` as the folder's contents, in one step.

    Each key is a role (a plain file name such as ``"model.idx"``); a model
    is written as an index file (tallyrank.index.save), bytes as they are.
    The folder is made if missing. A crash, a kill, an error or Ctrl-C
    leaves the folder's earlier contents readable, or the new ones.
    """
    for role in files:
        _check_role(role)
    os.makedirs(folder, exist_ok=True)
    with _locked(folder) as alone:
        old = _manifest(folder)
        token = os.urandom(16).hex()
        written: list[str] = []
        entries: dict[str, dict[str, Any]] = {}
        try:
            for role, content in files.items():
                name = _generation_name(role, token)
                like = _replaced(folder, old, role)
                written.append(name)
                if isinstance(content, Base):
                    entries[role] = _write_index(folder, name, content, token, like)
                else:
                    entries[role] = _write_bytes(folder, name, bytes(content), like)
            manifest = {
                "format": _FORMAT,
                "version": _VERSION,
                "token": token,
                "files": entries,
            }
            text = json.dumps(manifest, indent=1, sort_keys=True).encode() + b"\n"
            like = _status(os.path.join(folder, MANIFEST))
            temp = f".{MANIFEST}.{os.urandom(6).hex()}.tmp"
            written.append(temp)
            _write_bytes(folder, temp, text, like)
            os.replace(os.path.join(folder, temp), os.path.join(folder, MANIFEST))
        except BaseException:
            # Ctrl-C may land just after the rename: then the files are the folder's
            if not _published(folder, token):
                for name in written:
                    with contextlib.suppress(OSError):
                        os.unlink(os.path.join(folder, name))
            raise
        _sync(folder)
        if alone:
            _sweep(folder, {*files, *(old["files"] if old else ())}, manifest)
        elif old is not None:  # another commit may be under way: only the files replaced go
            for entry in old["files"].values():
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(folder, entry["name"]))


def read(
    folder: Folder, *, indexes: Iterable[str] = (), blobs: Iterable[str] = (), mmap: bool = True
) -> dict[str, Any]:
    """The files of the folder's last commit: each role of `indexes` loaded
    as a model (its index file mapped unless not `mmap`), each of `blobs` as
    bytes. Raises ValueError naming the folder when the manifest is not
    sound, lacks a role or names a file that is missing, of another size,
    checksum or commit; FileNotFoundError when there is neither a manifest
    nor the file of a role.
    """
    indexes, blobs = list(indexes), list(blobs)
    for role in indexes + blobs:
        _check_role(role)
    for _ in range(_RETRIES):
        manifest = _manifest(folder)
        try:
            if manifest is None:  # the layout before manifests: a file per role
                found: dict[str, Any] = {
                    r: index.load(os.path.join(folder, r), mmap) for r in indexes
                }
                for role in blobs:
                    with open(os.path.join(folder, role), "rb") as f:
                        found[role] = f.read()
                return found
            return _read_commit(folder, manifest, indexes, blobs, mmap)
        except FileNotFoundError:
            if _manifest(folder) == manifest:
                if manifest is None:
                    raise
                raise ValueError(f"{folder}: a file its manifest names is missing") from None
            # another commit replaced the files meanwhile: read its manifest
    raise ValueError(f"{folder}: the folder kept changing while it was read")


# --- writing ---------------------------------------------------------------------


def _published(folder: Folder, token: str) -> bool:
    """Whether the folder's manifest is the commit's of this token."""
    try:
        manifest = _manifest(folder)
    except (OSError, ValueError):
        return False
    return manifest is not None and manifest["token"] == token


def _check_role(role: str) -> None:
    if not role or role != os.path.basename(role) or role.startswith(".") or role == MANIFEST:
        raise ValueError(f"{role!r} cannot name a file of a store folder")


def _generation_name(role: str, token: str) -> str:
    stem, dot, suffix = role.partition(".")
    return f"{stem}.{token}{dot}{suffix}"


def _status(path: str) -> os.stat_result | None:
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    return status if stat.S_ISREG(status.st_mode) else None


def _replaced(folder: Folder, old: dict[str, Any] | None, role: str) -> os.stat_result | None:
    """The status of the file the role's new file replaces."""
    if old is None:
        return _status(os.path.join(folder, role))
    entry = old["files"].get(role)
    return None if entry is None else _status(os.path.join(folder, entry["name"]))


def _create(folder: Folder, name: str, like: os.stat_result | None) -> int:
    """A new file `name`, never one that exists or a link, with the mode (and
    owner, where allowed) of `like`, else the umask's."""
    fd = os.open(os.path.join(folder, name), _CREATE, 0o600 if like else 0o666)
    try:
        if like is not None:
            index._keep_status(fd, like)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _write_bytes(
    folder: Folder, name: str, data: bytes, like: os.stat_result | None
) -> dict[str, Any]:
    fd = _create(folder, name, like)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
    finally:
        os.close(fd)
    return {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def _write_index(
    folder: Folder, name: str, model: Base, token: str, like: os.stat_result | None
) -> dict[str, Any]:
    # An empty file holds the name (and mode) for the save, which replaces it.
    os.close(_create(folder, name, like))
    path = os.path.join(folder, name)
    index._save(model, path, _label(token))
    return {"name": name, "size": os.stat(path).st_size}


def _label(token: str) -> bytes:
    return f"{_FORMAT} {token}".encode()


@contextlib.contextmanager
def _locked(folder: Folder) -> Iterator[bool]:
    """Holds the folder's lock; True where the system gives one."""
    if fcntl is None:
        yield False
        return
    fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:  # a file system without locks on folders (some network ones)
            yield False
        else:
            yield True
    finally:
        os.close(fd)


def _sync(folder: Folder) -> None:
    index._files.sync_folder(os.fspath(folder))


def _sweep(folder: Folder, roles: Iterable[str], manifest: dict[str, Any]) -> None:
    """Removes the files of these roles that the manifest does not name: the
    commit's predecessor, files of the layout before manifests, and what
    killed commits left (their files and temporary files)."""
    keep = {entry["name"] for entry in manifest["files"].values()}
    patterns = [re.escape(MANIFEST)]
    for role in roles:
        stem, dot, suffix = role.partition(".")
        patterns.append(re.escape(role))
        patterns.append(f"{re.escape(stem)}\\.[0-9a-f]{{32}}{re.escape(dot + suffix)}")
    either = "|".join(patterns)
    gone = re.compile(rf"(?:{either})|\.(?:{either})\.[0-9a-f]{{12}}\.tmp")
    for name in os.listdir(folder):
        if name not in keep and name != MANIFEST and gone.fullmatch(name):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(folder, name))


# --- reading ---------------------------------------------------------------------


def _manifest(folder: Folder) -> dict[str, Any] | None:
    """The folder's manifest, checked; None where there is none."""
    path = os.path.join(folder, MANIFEST)
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 24)
    except FileNotFoundError:
        return None
    try:
        manifest = json.loads(data)
        sound = (
            manifest["format"] == _FORMAT
            and manifest["version"] == _VERSION
            and _TOKEN.fullmatch(manifest["token"]) is not None
            and all(
                isinstance(entry["name"], str)
                and entry["name"] == _generation_name(role, manifest["token"])
                and type(entry["size"]) is int
                and 0 <= entry["size"] < 2**63
                for role, entry in manifest["files"].items()
            )
        )
    except (ValueError, KeyError, TypeError, AttributeError):
        sound = False
    if not sound:
        raise ValueError(f"{path} is not a sound manifest of a tallyrank store folder")
    return cast(dict[str, Any], manifest)


def _read_commit(
    folder: Folder, manifest: dict[str, Any], indexes: list[str], blobs: list[str], mmap: bool
) -> dict[str, Any]:
    found: dict[str, Any] = {}
    for role in indexes + blobs:
        entry = manifest["files"].get(role)
        if entry is None or (role in blobs) != ("sha256" in entry):
            raise ValueError(f"{folder}: its manifest holds no {role}")
        path = os.path.join(folder, entry["name"])
        if role in blobs:
            with open(path, "rb") as f:
                data = f.read(entry["size"] + 1)
            if len(data) != entry["size"] or hashlib.sha256(data).hexdigest() != entry["sha256"]:
                raise ValueError(f"{path}: the size or checksum differs from the manifest's")
            found[role] = data
            continue
        model, label = index._load(path, mmap)
        if label != _label(manifest["token"]):
            raise ValueError(f"{path} is not the index file of this folder's manifest")
        if os.stat(path).st_size != entry["size"]:
            raise ValueError(f"{path}: the size differs from the manifest's")
        found[role] = model
    return found
