"""The command line's store: a store folder (tallyrank._folder) with three
files published together by each change, so that the ids and texts always go
with the index they describe:

    index.idx        the model (tallyrank.index)
    documents.jsonl  one line per document, in the model's order: {"id": ..., "text": ...}
    store.json       the class, its parameters, the tokenizer's settings and
                     the next id of a plain-text line

(each under a name of its own, which the folder's manifest.json gives).
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import Base, _folder

INDEX = "index.idx"
DOCUMENTS = "documents.jsonl"
SETTINGS = "store.json"
_FORMAT = "tallyrank-store"
_VERSION = 1


class StoreError(Exception):
    """A store that is missing, damaged or not a store."""


@dataclass
class Store:
    """What a store holds besides its index and documents."""

    folder: Path
    model_class: str  # "BM25", "counts.Lucene", ...
    params: dict[str, float | int]
    tokenizer: dict[str, Any] | None  # Tokenizer settings; None: split on white space
    next_id: int = 1  # the id of the next document read from plain text

    def settings(self) -> bytes:
        data = {
            "format": _FORMAT,
            "version": _VERSION,
            "class": self.model_class,
            "params": self.params,
            "tokenizer": self.tokenizer,
            "next_id": self.next_id,
        }
        return (json.dumps(data, indent=1) + "\n").encode()


def open_store(folder: str | os.PathLike[str]) -> tuple[Store, Base, list[tuple[str, str]]]:
    """The store at `folder`, its model (mapped) and its documents as (id,
    text); StoreError when there is none or it is damaged."""
    path = Path(folder)
    if not path.is_dir():
        raise StoreError(f"{str(path)!r} is not a store: no such folder")
    try:
        files = _folder.read(path, indexes=[INDEX], blobs=[DOCUMENTS, SETTINGS])
    except FileNotFoundError:
        raise StoreError(f"{str(path)!r} is not a store: it has no {_folder.MANIFEST}") from None
    except (ValueError, OSError) as e:
        raise StoreError(f"store {str(path)!r} is damaged: {e}") from None
    where = f"{str(path)!r}: {SETTINGS}"
    try:
        data = json.loads(files[SETTINGS])
        if data.get("format") != _FORMAT or data.get("version") != _VERSION:
            raise StoreError(f"{where} is not a tallyrank store's settings")
        store = Store(
            path,
            str(data["class"]),
            dict(data["params"]),
            data["tokenizer"],
            int(data["next_id"]),
        )
    except (KeyError, TypeError, ValueError, AttributeError) as e:
        raise StoreError(f"{where} is damaged: {type(e).__name__} {e}") from None
    docs = []
    for number, line in enumerate(files[DOCUMENTS].decode("utf-8").splitlines(), start=1):
        try:
            doc = json.loads(line)
            docs.append((str(doc["id"]), str(doc["text"])))
        except (ValueError, KeyError, TypeError):
            raise StoreError(f"{str(path)!r}: {DOCUMENTS} is damaged at line {number}") from None
    model: Base = files[INDEX]
    if model.doc_n != len(docs):
        raise StoreError(
            f"store {str(path)!r} is damaged: the index holds {model.doc_n} documents "
            f"but {DOCUMENTS} {len(docs)}"
        )
    return store, model, docs


def commit(store: Store, model: Base, docs: list[tuple[str, str]]) -> None:
    """Publish the model, the documents and the settings as the store's new
    state, in one step; the folder is made if missing."""
    lines = "".join(
        json.dumps({"id": doc_id, "text": text}, ensure_ascii=False) + "\n" for doc_id, text in docs
    )
    _folder.commit(
        store.folder,
        {INDEX: model, DOCUMENTS: lines.encode("utf-8"), SETTINGS: store.settings()},
    )


def index_file(folder: str | os.PathLike[str]) -> tuple[Path, dict[str, int]]:
    """The path of the store's index file, and each file's size by role."""
    manifest = json.loads((Path(folder) / _folder.MANIFEST).read_text(encoding="utf-8"))
    files = manifest["files"]
    sizes = {role: int(entry["size"]) for role, entry in files.items()}
    return Path(folder) / files[INDEX]["name"], sizes
