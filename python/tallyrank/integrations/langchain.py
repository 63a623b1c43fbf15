"""A LangChain retriever that ranks with tallyrank, shaped like LangChain's
``BM25Retriever`` (langchain_community.retrievers), so that switching is one
import::

    from tallyrank.integrations.langchain import TallyRankRetriever

    retriever = TallyRankRetriever.from_texts(texts, metadatas=metadatas, k=4)
    retriever.invoke("laminar flow")       # Documents, best first
    retriever.batch(["wing tip", "shock"])  # one call on several threads

Each returned Document is a copy of the stored one with its score in
``metadata["score"]``. A filter on the metadata is applied inside the
ranking (the best k of the documents that pass)::

    retriever = TallyRankRetriever.from_texts(texts, metadatas, filter={"lang": "en"})
    retriever.invoke("laminar flow", filter={"year": [2023, 2024]})
    retriever.invoke("laminar flow", filter=lambda meta: meta["year"] > 2020)
 Needs langchain-core (``pip install
'tallyrank[langchain]'``).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

try:
    from langchain_core.callbacks import CallbackManagerForRetrieverRun
    from langchain_core.documents import Document
    from langchain_core.retrievers import BaseRetriever
    from langchain_core.runnables import RunnableConfig
    from langchain_core.runnables.config import get_config_list
    from pydantic import ConfigDict, Field, PrivateAttr
except ModuleNotFoundError as e:
    if e.name is None or e.name.split(".")[0] not in ("langchain_core", "pydantic"):
        raise
    raise ModuleNotFoundError(
        "tallyrank.integrations.langchain needs langchain-core: pip install 'tallyrank[langchain]'",
        name=e.name.split(".")[0],
    ) from e

from .. import Base
from ..text import Tokenizer
from . import _search

__all__ = ["TallyRankRetriever"]

_FRAMEWORK = "langchain"
_UNSET: Any = object()  # no filter given for the call: the retriever's own


def _metadata_test(given: Any) -> _search.MetadataTest | None:
    """A filter as a test of a document's metadata: a dict of values that
    must be equal (a list: equal to one of its items), or a function."""
    if given is None:
        return None
    if callable(given):
        return given  # type: ignore[no-any-return]
    if not isinstance(given, Mapping):
        raise TypeError(
            f"filter must be a dict of metadata values or a function, not {type(given).__name__}"
        )
    wanted = dict(given)

    def test(metadata: Mapping[str, Any]) -> bool:
        for key, value in wanted.items():
            if key not in metadata:
                return False
            if isinstance(value, list):
                if metadata[key] not in value:
                    return False
            elif metadata[key] != value:
                return False
        return True

    return test


class TallyRankRetriever(BaseRetriever):
    """Ranks ``docs`` with a tallyrank model built on their ``page_content``.

    ``k`` results at most; ``preprocess_func`` turns a text (document or
    query) into tokens; ``threads`` is the number of threads a ``batch``
    uses (None: the config's ``max_concurrency``, else every core); documents
    that score 0 (for most models: those holding no query term) or NaN (an
    empty document, for TFIDF and BM11) are left out unless
    ``include_zero_scores``.

    ``filter`` keeps the documents whose metadata pass it, and ranks only
    those: a dict of metadata values (each key's value must equal the one
    given; a list means any one of its items) or a function of a document's
    metadata returning a bool. ``invoke(query, filter=...)`` and
    ``batch(queries, filter=...)`` replace it for the call.
    """

    model: Any
    """The tallyrank model (any ``tallyrank.Base``)."""
    docs: list[Document] = Field(repr=False)
    k: int = Field(default=4, ge=0)
    preprocess_func: Callable[[str], Sequence[str]] = Field(default_factory=Tokenizer)
    threads: int | None = Field(default=None, ge=1)
    include_zero_scores: bool = False
    filter: dict[str, Any] | Callable[[dict[str, Any]], bool] | None = None

    model_config = ConfigDict(arbitrary_types_allowed=True)

    _prepared: _search.Prepared = PrivateAttr(default_factory=_search.Prepared)

    @classmethod
    def from_texts(
        cls,
        texts: Iterable[str],
        metadatas: Iterable[dict[str, Any]] | None = None,
        ids: Iterable[str] | None = None,
        bm25_params: Mapping[str, Any] | None = None,
        preprocess_func: Callable[[str], Sequence[str]] | None = None,
        *,
        k: int = 4,
        model: type[Base] | None = None,
        model_params: Mapping[str, Any] | None = None,
        **kwargs: Any,
    ) -> TallyRankRetriever:
        """A retriever over the texts, with their metadata and ids if given.

        ``model`` is the model class (default ``tallyrank.counts.Lucene``),
        built with ``set_model(tokens, **model_params)``; ``bm25_params``
        (LangChain's name) may be given instead, its ``k1`` read as ``k``.
        ``preprocess_func`` defaults to ``Tokenizer()``: lower-case, split on
        what is not a letter or digit. Raises ValueError for no texts, or
        metadatas or ids of another length.
        """
        texts = list(texts)
        metas = [{} for _ in texts] if metadatas is None else list(metadatas)
        id_list = [None] * len(texts) if ids is None else list(ids)
        if not len(metas) == len(id_list) == len(texts):
            raise ValueError(
                f"{len(texts)} texts but {len(metas)} metadatas and {len(id_list)} ids"
            )
        tokenizer = Tokenizer() if preprocess_func is None else preprocess_func
        params = _search.model_params(model_params, bm25_params)
        built = _search.build(texts, tokenizer, model, params)
        docs = [
            Document(page_content=t, metadata=m, id=i) for t, m, i in zip(texts, metas, id_list)
        ]
        return cls(model=built, docs=docs, k=k, preprocess_func=tokenizer, **kwargs)

    @classmethod
    def from_documents(
        cls,
        documents: Iterable[Document],
        *,
        bm25_params: Mapping[str, Any] | None = None,
        preprocess_func: Callable[[str], Sequence[str]] | None = None,
        **kwargs: Any,
    ) -> TallyRankRetriever:
        """A retriever over the documents (their text, metadata and id kept);
        other arguments as :meth:`from_texts`."""
        documents = list(documents)
        return cls.from_texts(
            [d.page_content for d in documents],
            [d.metadata for d in documents],
            [d.id for d in documents],  # type: ignore[misc]
            bm25_params=bm25_params,
            preprocess_func=preprocess_func,
            **kwargs,
        )

    def _get_relevant_documents(
        self,
        query: str,
        *,
        run_manager: CallbackManagerForRetrieverRun,
        filter: Any = _UNSET,  # noqa: A002 (LangChain's name)
    ) -> list[Document]:
        hits = self._prepared.take(query)
        if hits is None:
            hits = self._find([query], threads=1, filter=filter)[0]
        return [self._scored(i, score) for i, score in hits]

    def batch(
        self,
        inputs: list[str],
        config: RunnableConfig | list[RunnableConfig] | None = None,
        *,
        return_exceptions: bool = False,
        **kwargs: Any,
    ) -> list[list[Document]]:
        """Answers every query in one call on several threads; each query
        then passes through ``invoke`` (with its callbacks) as in LangChain's
        own ``batch``."""
        if not inputs:
            return []
        configs = get_config_list(config, len(inputs))
        if not all(isinstance(q, str) for q in inputs):
            return super().batch(inputs, config, return_exceptions=return_exceptions, **kwargs)
        threads = self.threads or configs[0].get("max_concurrency")
        found = self._find(inputs, threads=threads, filter=kwargs.get("filter", _UNSET))
        out: list[Any] = []
        for query, cfg, hits in zip(inputs, configs, found):
            with self._prepared.ahead(query, hits):
                try:
                    out.append(self.invoke(query, cfg, **kwargs))
                except Exception as e:
                    if not return_exceptions:
                        raise
                    out.append(e)
        return out

    def persist(self, path: str | os.PathLike[str]) -> None:
        """Writes the retriever into the folder ``path``: the model's index
        file and a JSON sidecar (texts, metadata, ids, settings), published
        together: a crash leaves the earlier pair or the new one. Metadata
        must be JSON data. A ``preprocess_func`` of the caller's is not
        written: pass it again to :meth:`from_persist_dir`."""
        settings = {"k": self.k, "include_zero_scores": self.include_zero_scores}
        docs = [
            {"page_content": d.page_content, "metadata": d.metadata, "id": d.id} for d in self.docs
        ]
        _search.save(path, _FRAMEWORK, self.model, self.preprocess_func, settings, docs)

    @classmethod
    def from_persist_dir(
        cls,
        path: str | os.PathLike[str],
        preprocess_func: Callable[[str], Sequence[str]] | None = None,
        **kwargs: Any,
    ) -> TallyRankRetriever:
        """The retriever :meth:`persist` wrote into ``path``, its index file
        mapped; keyword arguments override the stored settings (``k``, ...)."""
        model, tokenizer, settings, docs = _search.load(path, _FRAMEWORK, preprocess_func)
        return cls(
            model=model,
            docs=[Document(**d) for d in docs],
            preprocess_func=tokenizer,
            **{**settings, **kwargs},
        )

    def _find(
        self,
        queries: list[str],
        threads: int | None,
        filter: Any = _UNSET,  # noqa: A002
    ) -> list[_search.Hits]:
        test = _metadata_test(self.filter if filter is _UNSET else filter)
        return _search.search(
            self.model,
            self.preprocess_func,
            queries,
            self.k,
            threads=threads,
            include_zero_scores=self.include_zero_scores,
            keep=_search.passing([d.metadata for d in self.docs], test),
        )

    def _scored(self, i: int, score: float) -> Document:
        d = self.docs[i]
        return Document(
            page_content=d.page_content, metadata={**d.metadata, "score": score}, id=d.id
        )
