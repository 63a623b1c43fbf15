"""The command line's store: a folder holding a model's index file and, beside
it, the documents' ids and texts, changed together as one unit.

    STORE/
      store.json            what the store is: class, parameters, tokenizer, and
                            the generation of the files below that make it up
      index.G.idx           the model (tallyrank.index)
      documents.G.jsonl     one line per document, in the model's order:
                            {"id": ..., "text": ...}

A change writes the files of a new generation G beside the current ones,
flushes them, then renames a new store.json over the old one: a crash or an
error at any point leaves the store as it was or as it is after the change.
Files of other generations are removed after the rename (and by the next
change, if a crash left them behind).
"""

from __future__ import annotations

import contextlib
import json
import os
import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

MANIFEST = "store.json"
_FORMAT = "tallyrank-store"
_VERSION = 1
_GENERATION_FILE = re.compile(r"^(index|documents)\.(\d+)\.(idx|jsonl)$")


class StoreError(Exception):
    """A store that is missing, damaged or not a store."""


@dataclass
class Store:
    """A store folder as its manifest describes it."""

    folder: Path
    model_class: str  # "BM25", "counts.Lucene", ...
    params: dict[str, float | int]
    tokenizer: dict[str, Any] | None  # Tokenizer settings; None: split on white space
    generation: int = 0
    next_id: int = 1  # the id of the next document read from plain text
    extra: dict[str, Any] = field(default_factory=dict)

    @property
    def index_path(self) -> Path:
        return self.folder / f"index.{self.generation}.idx"

    @property
    def documents_path(self) -> Path:
        return self.folder / f"documents.{self.generation}.jsonl"

    def manifest(self) -> dict[str, Any]:
        return {
            "format": _FORMAT,
            "version": _VERSION,
            "class": self.model_class,
            "params": self.params,
            "tokenizer": self.tokenizer,
            "generation": self.generation,
            "next_id": self.next_id,
            **self.extra,
        }


def open_store(folder: str | os.PathLike[str]) -> Store:
    """The store at `folder`; StoreError when there is none or its manifest is
    not sound."""
    path = Path(folder)
    manifest = path / MANIFEST
    if not path.is_dir():
        raise StoreError(f"{str(path)!r} is not a store: no such folder")
    try:
        data = json.loads(manifest.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise StoreError(f"{str(path)!r} is not a store: it has no {MANIFEST}") from None
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise StoreError(f"{str(manifest)!r} is damaged: {e}") from None
    try:
        if data["format"] != _FORMAT:
            raise StoreError(f"{str(manifest)!r} is not a tallyrank store's manifest")
        if data["version"] != _VERSION:
            raise StoreError(f"{str(manifest)!r} is of version {data['version']}, not {_VERSION}")
        known = {"format", "version", "class", "params", "tokenizer", "generation", "next_id"}
        return Store(
            path,
            str(data["class"]),
            dict(data["params"]),
            data["tokenizer"],
            int(data["generation"]),
            int(data["next_id"]),
            {k: v for k, v in data.items() if k not in known},
        )
    except (KeyError, TypeError, ValueError) as e:
        raise StoreError(f"{str(manifest)!r} is damaged: {type(e).__name__} {e}") from None


def read_documents(store: Store) -> Iterator[tuple[str, str]]:
    """(id, text) of each document, in the model's order."""
    path = store.documents_path
    try:
        f = path.open(encoding="utf-8")
    except OSError as e:
        raise StoreError(f"{str(path)!r} cannot be read: {e.strerror}") from None
    with f:
        for number, line in enumerate(f, start=1):
            try:
                doc = json.loads(line)
                yield str(doc["id"]), str(doc["text"])
            except (ValueError, KeyError, TypeError):
                raise StoreError(f"{str(path)!r} is damaged at line {number}") from None


def write_document(out: TextIO, doc_id: str, text: str) -> None:
    out.write(json.dumps({"id": doc_id, "text": text}, ensure_ascii=False) + "\n")


def commit(store: Store, write: Callable[[TextIO, Path], None]) -> None:
    """Make the store's new state, as one unit: write(documents, index_path)
    writes the documents (write_document) to the open file and the model's
    index file to index_path. store.generation is advanced once all is on
    disk; the folder is created if need be."""
    store.folder.mkdir(parents=True, exist_ok=True)
    old = store.generation
    store.generation = _next_generation(store.folder, old)
    try:
        with store.documents_path.open("w", encoding="utf-8") as out:
            write(out, store.index_path)
            out.flush()
            os.fsync(out.fileno())
        text = json.dumps(store.manifest(), indent=1) + "\n"
        temp = store.folder / f".{MANIFEST}.{os.getpid()}.tmp"
        try:
            with temp.open("w", encoding="utf-8") as out:
                out.write(text)
                out.flush()
                os.fsync(out.fileno())
            os.replace(temp, store.folder / MANIFEST)
        except BaseException:
            temp.unlink(missing_ok=True)
            raise
    except BaseException:
        for path in (store.documents_path, store.index_path):
            with contextlib.suppress(OSError):
                path.unlink()
        store.generation = old
        raise
    _sync_folder(store.folder)
    for entry in os.listdir(store.folder):  # what earlier generations left
        m = _GENERATION_FILE.match(entry)
        if m and int(m.group(2)) != store.generation:
            with contextlib.suppress(OSError):
                os.unlink(store.folder / entry)


def _next_generation(folder: Path, current: int) -> int:
    taken = [int(m.group(2)) for e in os.listdir(folder) if (m := _GENERATION_FILE.match(e))]
    return max([current, *taken]) + 1


def _sync_folder(folder: Path) -> None:
    with contextlib.suppress(OSError):  # not every system opens folders
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
