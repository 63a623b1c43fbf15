"""What the retrievers share: building a model from texts, answering queries
through tallyrank.arrays, and the folder a retriever is persisted to."""

from __future__ import annotations

import contextlib
import importlib
import json
import os
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from .. import Base, _folder, arrays, index
from .._names import unknown_parameter
from ..text import Tokenizer

_models = importlib.import_module("tallyrank._core")._models

TokenizerType = Callable[[str], Sequence[str]]
Hits = list[tuple[int, float]]  # (document number, score), best first

MODEL_FILE = "model.idx"
SIDECAR = "retriever.json"
_FORMAT = "tallyrank-retriever"


def default_model() -> type[Base]:
    """tallyrank.counts.Lucene: BM25 as bm25s, Lucene and tantivy score it.
    Imported on first use, so that a retriever of another model needs no
    tallyrank.counts."""
    from ..counts import Lucene

    return Lucene


def model_params(
    params: Mapping[str, Any] | None, bm25_params: Mapping[str, Any] | None = None
) -> dict[str, Any]:
    """set_model's keyword arguments; bm25_params (LangChain's name) may call
    k by rank_bm25's name, k1."""
    if params is not None and bm25_params is not None:
        raise TypeError("give model_params or bm25_params, not both")
    if bm25_params is not None:
        return {"k" if name == "k1" else name: value for name, value in bm25_params.items()}
    return dict(params or {})


def build(
    texts: Sequence[str],
    tokenizer: TokenizerType,
    model: type[Base] | None,
    params: Mapping[str, Any],
) -> Base:
    """A model of class `model` (default_model() when None) on the texts."""
    if not texts:
        raise ValueError("a retriever needs at least one document")
    cls = default_model() if model is None else model
    if not (isinstance(cls, type) and issubclass(cls, Base)):
        raise TypeError(f"model must be a tallyrank model class, not {cls!r}")
    built = cls()
    known = dict(_models()).get(index._index.class_name(built))
    for name in params:
        if known is not None and name not in known:
            raise TypeError(unknown_parameter(f"{cls.__name__}.set_model()", name, known))
    built.set_model([list(tokenizer(t)) for t in texts], **params)
    return built


def check_k(k: int) -> int:
    if isinstance(k, bool) or not isinstance(k, int) or k < 0:
        raise ValueError(f"the number of results must be an int of 0 or more, not {k!r}")
    return k


def search(
    model: Base,
    tokenizer: TokenizerType,
    queries: Sequence[str],
    k: int,
    *,
    threads: int | None = 1,
    include_zero_scores: bool = False,
    keep: npt.NDArray[np.bool_] | None = None,
) -> list[Hits]:
    """The best k documents of each query, on `threads` threads (None: every
    core), among those `keep` (a mask, see passing) holds if given. Unless
    include_zero_scores, only documents that hold a query term are ranked,
    and those that score 0 or NaN are left out. Equal scores come in corpus
    order."""
    tokens = [list(tokenizer(q)) for q in queries]
    n = min(check_k(k), model.doc_n if keep is None else int(keep.sum()))
    matching = not include_zero_scores
    scores, numbers = arrays.get_topk(
        model, tokens, n, doc_ids=keep, threads=threads, matching_only=matching, ties="number"
    )
    return [
        [
            (int(i), float(s))
            for s, i in zip(row_s, row_n)
            if include_zero_scores or (i != arrays.UNMATCHED and s != 0.0 and s == s)
        ]
        for row_s, row_n in zip(scores, numbers)
    ]


MetadataTest = Callable[[Mapping[str, Any]], bool]


def passing(
    items: Sequence[Any], test: Callable[[Any], bool] | None
) -> npt.NDArray[np.bool_] | None:
    """The documents whose item (their metadata, or the document) passes
    `test`, as a mask for search (None: every document)."""
    if test is None:
        return None
    return np.fromiter((bool(test(m)) for m in items), dtype=np.bool_, count=len(items))


class Prepared:
    """Hits found ahead (by a batch) for the next retrieval of a query on
    this thread, so that the framework's own call, with its callbacks, returns
    them."""

    def __init__(self) -> None:
        self._local = threading.local()

    @contextlib.contextmanager
    def ahead(self, query: str, hits: Hits) -> Iterator[None]:
        self._local.ready = (query, hits)
        try:
            yield
        finally:
            self._local.ready = None

    def take(self, query: str) -> Hits | None:
        ready: tuple[str, Hits] | None = getattr(self._local, "ready", None)
        if ready is None or ready[0] != query:
            return None
        self._local.ready = None
        return ready[1]


# --- persisted retrievers ---------------------------------------------------------


def save(
    folder: str | os.PathLike[str],
    framework: str,
    model: Base,
    tokenizer: TokenizerType,
    settings: dict[str, Any],
    documents: list[Any],
) -> None:
    """Commits the model's index file and the sidecar (JSON: the tokenizer's
    settings, or null for one of the caller's, the retriever's settings and
    its documents) to `folder` as one store folder: a crash or a failure
    leaves the earlier pair or the new one, never a mix."""
    sidecar = {
        "format": _FORMAT,
        "version": 1,
        "framework": framework,
        "model": f"{type(model).__module__}.{type(model).__name__}",
        "tokenizer": tokenizer.settings() if type(tokenizer) is Tokenizer else None,
        "settings": settings,
        "documents": documents,
    }
    try:
        text = json.dumps(sidecar, ensure_ascii=False, allow_nan=False, indent=1)
    except (TypeError, ValueError) as e:
        raise TypeError(
            f"cannot persist the retriever: its documents must be JSON data ({e})"
        ) from e
    _folder.commit(folder, {MODEL_FILE: model, SIDECAR: (text + "\n").encode()})


def load(
    folder: str | os.PathLike[str], framework: str, tokenizer: TokenizerType | None
) -> tuple[Base, TokenizerType, dict[str, Any], list[Any]]:
    """What save wrote: the model (its index file mapped), the tokenizer (the
    one given, else the saved default one), the settings and the documents.
    A folder of the layout before store folders (model.idx and
    retriever.json alone) is read too."""
    path = Path(folder)
    files = _folder.read(path, indexes=[MODEL_FILE], blobs=[SIDECAR])
    sidecar = json.loads(files[SIDECAR].decode("utf-8"))
    if (
        not isinstance(sidecar, dict)
        or sidecar.get("format") != _FORMAT
        or sidecar.get("version") != 1
    ):
        raise ValueError(f"{path / SIDECAR} is not a tallyrank retriever's file")
    if sidecar.get("framework") != framework:
        raise ValueError(
            f"{path} holds a {sidecar.get('framework')} retriever, not a {framework} one"
        )
    if tokenizer is None:
        if sidecar["tokenizer"] is None:
            raise ValueError(
                "this retriever was built with a tokenizer of the caller's: pass it again "
                "to from_persist_dir"
            )
        tokenizer = Tokenizer(**sidecar["tokenizer"])
    model = files[MODEL_FILE]
    documents = sidecar["documents"]
    if model.doc_n != len(documents):
        raise ValueError(
            f"{path}: the index holds {model.doc_n} documents but the sidecar {len(documents)}"
        )
    return model, tokenizer, sidecar["settings"], documents
