"""A Haystack document store ranked by a tallyrank model, and its BM25
retriever, shaped like Haystack's ``InMemoryDocumentStore`` and
``InMemoryBM25Retriever``::

    from haystack import Document, Pipeline
    from tallyrank.integrations.haystack import TallyRankBM25Retriever, TallyRankDocumentStore

    store = TallyRankDocumentStore()                # tallyrank.counts.Lucene
    store.write_documents([Document(content="Laminar flow", meta={"year": 2024}), ...])
    retriever = TallyRankBM25Retriever(store, top_k=5)
    retriever.run("laminar flow", filters={"field": "meta.year", "operator": ">=", "value": 2020})

Writes and deletes change the model in place (``tallyrank.index.add`` and
``delete``); filters (Haystack's filter dicts) are applied inside the ranking.

Haystack's own ``bm25_algorithm`` rankings and the classes that give them:
``"BM25Okapi"`` is ``tallyrank.counts.Okapi`` (with ``k=1.5, b=0.75``) on
Haystack's tokens (``tokenizer=InMemoryDocumentStore()._tokenize_bm25``: NFC,
lower case, its regex) for queries without a repeated token (Haystack counts
one once); ``"BM25L"`` and ``"BM25Plus"`` are close to
``tallyrank.counts.BM25L`` and ``BM25Plus``, which give a document that lacks
a query term the weight of count 0 where Haystack's give it none. The default
here, ``tallyrank.counts.Lucene``, scores as Lucene, Elasticsearch and bm25s
do. Needs haystack-ai (``pip install 'tallyrank[haystack]'``).
"""

from __future__ import annotations

import asyncio
import dataclasses
import importlib
import json
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

try:
    from haystack import Document, component, default_from_dict, default_to_dict
    from haystack.document_stores.errors import DocumentStoreError, DuplicateDocumentError
    from haystack.document_stores.types import DuplicatePolicy, FilterPolicy, apply_filter_policy
    from haystack.utils import expit
    from haystack.utils.callable_serialization import deserialize_callable, serialize_callable
    from haystack.utils.filters import document_matches_filter
except ModuleNotFoundError as e:
    if e.name is None or e.name.split(".")[0] != "haystack":
        raise
    raise ModuleNotFoundError(
        "tallyrank.integrations.haystack needs haystack-ai: pip install 'tallyrank[haystack]'",
        name=e.name.split(".")[0],
    ) from e

from .. import Base, index
from ..text import Tokenizer
from . import _search

__all__ = ["TallyRankDocumentStore", "TallyRankBM25Retriever"]

#: Haystack's scaling of BM25 scores into (0, 1): expit(score / 8).
BM25_SCALING_FACTOR = 8


def _class_name(cls: type[Base]) -> str:
    module = cls.__module__
    if module.startswith("tallyrank._core"):  # as users import it
        module = "tallyrank.counts" if module.endswith("_counts") else "tallyrank"
    return f"{module}.{cls.__qualname__}"


def _class_of(name: str) -> type[Base]:
    module, _, attr = name.rpartition(".")
    cls = getattr(importlib.import_module(module), attr)
    if not (isinstance(cls, type) and issubclass(cls, Base)):
        raise TypeError(f"{name} is not a tallyrank model class")
    return cls


class TallyRankDocumentStore:
    """Haystack documents, their content ranked by a tallyrank model.

    ``model`` is the model class (default ``tallyrank.counts.Lucene``, any
    ``tallyrank.Base`` class allowed) with ``set_model``'s ``model_params``;
    ``tokenizer`` turns a text into tokens (default ``Tokenizer()``, as the
    other retrievers). Documents without content are stored and filtered but
    not ranked, as in Haystack's own store. Documents are ranked in the order
    they were written (a document overwritten counts as written again).
    """

    def __init__(
        self,
        model: type[Base] | str | None = None,
        model_params: Mapping[str, Any] | None = None,
        tokenizer: Callable[[str], Sequence[str]] | None = None,
    ) -> None:
        cls = _class_of(model) if isinstance(model, str) else model or _search.default_model()
        if not (isinstance(cls, type) and issubclass(cls, Base)):
            raise TypeError(f"model must be a tallyrank model class, not {cls!r}")
        self.model_class = cls
        self.model_params = dict(model_params or {})
        self.tokenizer = Tokenizer() if tokenizer is None else tokenizer
        self.model = cls()
        self.model.set_model([], **self.model_params)
        self._storage: dict[str, Document] = {}  # in the order written
        self._ranked: list[str] = []  # the ids of the model's documents, by number

    # --- the DocumentStore protocol ---

    def to_dict(self) -> dict[str, Any]:
        """The store's settings (not its documents: see save_to_disk)."""
        tokenizer: Any
        if type(self.tokenizer) is Tokenizer:
            tokenizer = {"settings": self.tokenizer.settings()}
        else:
            tokenizer = {"callable": serialize_callable(self.tokenizer)}
        return default_to_dict(
            self,
            model=_class_name(self.model_class),
            model_params=self.model_params,
            tokenizer=tokenizer,
        )

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> TallyRankDocumentStore:
        params = data.get("init_parameters", {})
        tokenizer = params.get("tokenizer")
        if isinstance(tokenizer, dict):
            if "settings" in tokenizer:
                params["tokenizer"] = Tokenizer(**tokenizer["settings"])
            else:
                params["tokenizer"] = deserialize_callable(tokenizer["callable"])
        return default_from_dict(cls, data)

    def count_documents(self) -> int:
        return len(self._storage)

    def filter_documents(self, filters: dict[str, Any] | None = None) -> list[Document]:
        """The documents that match Haystack's filter dict, in the order written."""
        _check_filters(filters)
        if not filters:
            return list(self._storage.values())
        return [d for d in self._storage.values() if document_matches_filter(filters, d)]

    def write_documents(
        self, documents: list[Document], policy: DuplicatePolicy = DuplicatePolicy.NONE
    ) -> int:
        """Writes the documents (NONE means FAIL, as in Haystack's own store);
        returns how many were written. With FAIL nothing is written when one
        is there already."""
        if (
            not isinstance(documents, Sequence)
            or isinstance(documents, str)
            or any(not isinstance(d, Document) for d in documents)
        ):
            raise ValueError("Please provide a list of Documents.")
        if policy == DuplicatePolicy.NONE:
            policy = DuplicatePolicy.FAIL
        new: dict[str, Document] = {}
        for d in documents:
            there = d.id in self._storage or d.id in new
            if there and policy == DuplicatePolicy.FAIL:
                raise DuplicateDocumentError(f"ID '{d.id}' already exists.")
            if there and policy == DuplicatePolicy.SKIP:
                continue
            new.pop(d.id, None)
            new[d.id] = d
        self.delete_documents([i for i in new if i in self._storage])
        ranked = [d for d in new.values() if d.content is not None]
        index.add(self.model, [list(self.tokenizer(d.content or "")) for d in ranked])
        self._ranked += [d.id for d in ranked]
        self._storage.update(new)
        return len(new)

    def delete_documents(self, document_ids: list[str]) -> None:
        """Deletes the documents with these ids (ids not there are ignored)."""
        gone = {i for i in document_ids if i in self._storage}
        if not gone:
            return
        numbers = [n for n, i in enumerate(self._ranked) if i in gone]
        if numbers:
            index.delete(self.model, numbers)
            self._ranked = [i for i in self._ranked if i not in gone]
        for i in gone:
            del self._storage[i]

    # --- as InMemoryDocumentStore ---

    def save_to_disk(self, path: str) -> None:
        """Writes the settings and the documents to a JSON file."""
        data = self.to_dict()
        data["documents"] = [d.to_dict(flatten=False) for d in self._storage.values()]
        Path(path).write_text(json.dumps(data), encoding="utf-8")

    @classmethod
    def load_from_disk(cls, path: str) -> TallyRankDocumentStore:
        """The store save_to_disk wrote, its documents written again in order."""
        try:
            data = json.loads(Path(path).read_text(encoding="utf-8"))
        except FileNotFoundError:
            raise
        except Exception as e:
            raise DocumentStoreError(f"Error loading {cls.__name__} from disk. error: {e}") from e
        documents = [Document.from_dict(d) for d in data.pop("documents")]
        store = cls.from_dict(data)
        store.write_documents(documents)
        return store

    def bm25_retrieval(
        self,
        query: str,
        filters: dict[str, Any] | None = None,
        top_k: int = 10,
        scale_score: bool = False,
    ) -> list[Document]:
        """The best top_k documents that hold a query term (and match the
        filters), best first, equal scores in the order written, each a copy
        with its score."""
        if not query:
            raise ValueError("Query should be a non-empty string")
        if top_k < 0:
            raise ValueError(f"top_k must be greater than or equal to 0, but got {top_k}")
        _check_filters(filters)
        keep = None
        if filters:
            keep = _search.passing(
                [self._storage[i] for i in self._ranked],
                lambda d: document_matches_filter(filters, d),
            )
        hits = _search.search(self.model, self.tokenizer, [query], top_k + 1, keep=keep)[0]
        if len(hits) > top_k > 0 and hits[top_k][1] == hits[top_k - 1][1]:
            # a tie at the last place: the earliest written of the tied ones
            everything = self.model.doc_n if keep is None else int(keep.sum())
            hits = _search.search(self.model, self.tokenizer, [query], everything, keep=keep)[0]
        hits = sorted(hits, key=lambda h: (-h[1], h[0]))[:top_k]
        return [
            dataclasses.replace(
                self._storage[self._ranked[i]],
                score=expit(s / BM25_SCALING_FACTOR) if scale_score else s,
            )
            for i, s in hits
        ]


def _check_filters(filters: dict[str, Any] | None) -> None:
    if filters and "operator" not in filters and "conditions" not in filters:
        raise ValueError(
            "Invalid filter syntax. See https://docs.haystack.deepset.ai/docs/metadata-filtering "
            "for details."
        )


@component
class TallyRankBM25Retriever:
    """The best documents of a :class:`TallyRankDocumentStore` for a query,
    as ``InMemoryBM25Retriever`` retrieves them from its store: ``filters``
    (Haystack's filter dicts) applied inside the ranking, ``top_k`` at most,
    ``scale_score`` mapping scores into (0, 1) as Haystack does, and
    ``filter_policy`` deciding whether the filters of ``run`` replace or
    merge with those given here."""

    def __init__(
        self,
        document_store: TallyRankDocumentStore,
        filters: dict[str, Any] | None = None,
        top_k: int = 10,
        scale_score: bool = False,
        filter_policy: FilterPolicy = FilterPolicy.REPLACE,
    ) -> None:
        if not isinstance(document_store, TallyRankDocumentStore):
            raise TypeError("document_store must be an instance of TallyRankDocumentStore")
        if top_k <= 0:
            raise ValueError(f"top_k must be greater than 0, but got {top_k}")
        self.document_store = document_store
        self.filters = filters
        self.top_k = top_k
        self.scale_score = scale_score
        self.filter_policy = (
            FilterPolicy.from_str(filter_policy)
            if isinstance(filter_policy, str)
            else filter_policy
        )

    def to_dict(self) -> dict[str, Any]:
        return default_to_dict(
            self,
            document_store=self.document_store,
            filters=self.filters,
            top_k=self.top_k,
            scale_score=self.scale_score,
            filter_policy=self.filter_policy.value,
        )

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> TallyRankBM25Retriever:
        params = data.get("init_parameters", {})
        if "filter_policy" in params:
            params["filter_policy"] = FilterPolicy.from_str(params["filter_policy"])
        store = params.get("document_store")
        if isinstance(store, dict):
            params["document_store"] = TallyRankDocumentStore.from_dict(store)
        return default_from_dict(cls, data)

    @component.output_types(documents=list[Document])
    def run(
        self,
        query: str,
        filters: dict[str, Any] | None = None,
        top_k: int | None = None,
        scale_score: bool | None = None,
    ) -> dict[str, list[Document]]:
        filters = apply_filter_policy(self.filter_policy, self.filters, filters)
        top_k = self.top_k if top_k is None else top_k
        if top_k < 0:
            raise ValueError(f"top_k must be greater than or equal to 0, but got {top_k}")
        scale = self.scale_score if scale_score is None else scale_score
        docs = self.document_store.bm25_retrieval(query, filters, top_k, scale)
        return {"documents": docs}

    @component.output_types(documents=list[Document])
    async def run_async(
        self,
        query: str,
        filters: dict[str, Any] | None = None,
        top_k: int | None = None,
        scale_score: bool | None = None,
    ) -> dict[str, list[Document]]:
        """run on a worker thread: the ranking runs without the interpreter
        lock, so other queries go on."""
        return await asyncio.to_thread(self.run, query, filters, top_k, scale_score)
