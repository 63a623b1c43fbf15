"""A LlamaIndex retriever that ranks with tallyrank, shaped like LlamaIndex's
``BM25Retriever`` (llama-index-retrievers-bm25)::

    from tallyrank.integrations.llama_index import TallyRankRetriever

    retriever = TallyRankRetriever.from_defaults(nodes=nodes, similarity_top_k=5)
    retriever.retrieve("laminar flow")             # NodeWithScore, best first
    await retriever.aretrieve("laminar flow")      # on a worker thread
    retriever.retrieve_batch(["wing tip", "shock"])  # one call on several threads

A node's text is ``node.get_content(metadata_mode=MetadataMode.EMBED)``, as
for LlamaIndex's own retriever. ``filters`` (LlamaIndex's ``MetadataFilters``,
nested as deep as wanted) are applied inside the ranking: the best
``similarity_top_k`` of the nodes that pass::

    from llama_index.core.vector_stores import MetadataFilter, MetadataFilters

    filters = MetadataFilters(filters=[MetadataFilter(key="year", operator=">=", value=2020)])
    retriever = TallyRankRetriever.from_defaults(nodes=nodes, filters=filters)
 Needs llama-index-core (``pip install
'tallyrank[llama-index]'``).
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any

try:
    from llama_index.core.base.base_retriever import BaseRetriever
    from llama_index.core.callbacks.base import CallbackManager
    from llama_index.core.constants import DEFAULT_SIMILARITY_TOP_K
    from llama_index.core.schema import (
        BaseNode,
        IndexNode,
        MetadataMode,
        NodeWithScore,
        QueryBundle,
        QueryType,
    )
    from llama_index.core.vector_stores.types import FilterCondition, MetadataFilters
    from llama_index.core.vector_stores.utils import (
        build_metadata_filter_fn,
        metadata_dict_to_node,
        node_to_metadata_dict,
    )
except ModuleNotFoundError as e:
    if e.name is None or e.name.split(".")[0] not in ("llama_index",):
        raise
    raise ModuleNotFoundError(
        "tallyrank.integrations.llama_index needs llama-index-core: pip install 'tallyrank[llama-index]'",
        name=e.name.split(".")[0],
    ) from e

from .. import Base
from ..text import Tokenizer
from . import _search

__all__ = ["TallyRankRetriever"]

_FRAMEWORK = "llama-index"


def _itself(metadata: Any) -> Any:
    """The lookup of a node's metadata: the filter is given the metadata."""
    return metadata


def _filters_test(filters: MetadataFilters) -> _search.MetadataTest:
    """MetadataFilters as a test of a node's metadata: each filter as
    LlamaIndex's own stores apply it, nested ones by their own condition."""
    parts: list[Callable[[Any], bool]] = []
    for f in filters.filters:
        if isinstance(f, MetadataFilters):
            parts.append(_filters_test(f))
        else:
            parts.append(build_metadata_filter_fn(_itself, MetadataFilters(filters=[f])))
    condition = filters.condition or FilterCondition.AND
    if condition == FilterCondition.AND:
        return lambda m: all(p(m) for p in parts)
    if condition == FilterCondition.OR:
        return lambda m: any(p(m) for p in parts)
    if condition == FilterCondition.NOT:
        return lambda m: not any(p(m) for p in parts)
    raise ValueError(f"unknown filter condition {condition!r}")


class TallyRankRetriever(BaseRetriever):
    """Ranks ``nodes`` with a tallyrank model built on their text.

    ``similarity_top_k`` results at most; ``model`` is the model class
    (default ``tallyrank.counts.Lucene``), built with ``set_model(tokens,
    **model_params)``; ``tokenizer`` turns a text into tokens (default
    ``Tokenizer()``: lower-case, split on what is not a letter or digit;
    ``Tokenizer(stopwords="en", stemmer="english")`` comes close to LlamaIndex's
    own retriever); ``threads`` is the number of threads ``retrieve_batch``
    uses (None: every core); nodes that score 0 (for most models: those
    holding no query term) or NaN (an empty node, for TFIDF and BM11) are
    left out unless ``include_zero_scores``; with ``filters`` only the nodes
    whose metadata pass them are ranked (operators ==, !=, >, >=, <, <=, in,
    nin, any, all, text_match, contains, is_empty; conditions and, or, not).
    Raises ValueError for no nodes.
    """

    def __init__(
        self,
        nodes: Sequence[BaseNode] | None = None,
        *,
        similarity_top_k: int = DEFAULT_SIMILARITY_TOP_K,
        tokenizer: Callable[[str], Sequence[str]] | None = None,
        model: type[Base] | None = None,
        model_params: Mapping[str, Any] | None = None,
        threads: int | None = None,
        include_zero_scores: bool = False,
        filters: MetadataFilters | None = None,
        existing_model: Base | None = None,
        callback_manager: CallbackManager | None = None,
        objects: list[IndexNode] | None = None,
        object_map: dict[str, Any] | None = None,
        verbose: bool = False,
    ) -> None:
        self.nodes: list[BaseNode] = list(nodes or [])
        self.similarity_top_k = _search.check_k(similarity_top_k)
        self.tokenizer = Tokenizer() if tokenizer is None else tokenizer
        self.threads = threads
        self.include_zero_scores = include_zero_scores
        if filters is not None and not isinstance(filters, MetadataFilters):
            raise TypeError(f"filters must be MetadataFilters, not {type(filters).__name__}")
        self.filters = filters
        if existing_model is None:
            texts = [n.get_content(metadata_mode=MetadataMode.EMBED) for n in self.nodes]
            params = _search.model_params(model_params)
            existing_model = _search.build(texts, self.tokenizer, model, params)
        self.model = existing_model
        self._prepared = _search.Prepared()
        super().__init__(
            callback_manager=callback_manager,
            object_map=object_map,
            objects=objects,
            verbose=verbose,
        )

    @classmethod
    def from_defaults(
        cls,
        index: Any = None,
        nodes: Sequence[BaseNode] | None = None,
        docstore: Any = None,
        similarity_top_k: int = DEFAULT_SIMILARITY_TOP_K,
        verbose: bool = False,
        **kwargs: Any,
    ) -> TallyRankRetriever:
        """A retriever over exactly one of: the nodes of ``index`` (its
        docstore), of ``docstore``, or ``nodes``; other arguments as the
        constructor."""
        if sum(x is not None for x in (index, nodes, docstore)) != 1:
            raise ValueError("give exactly one of index, nodes or docstore")
        if index is not None:
            docstore = index.docstore
        if docstore is not None:
            nodes = list(docstore.docs.values())
        return cls(nodes, similarity_top_k=similarity_top_k, verbose=verbose, **kwargs)

    def _retrieve(self, query_bundle: QueryBundle) -> list[NodeWithScore]:
        query = query_bundle.query_str
        hits = self._prepared.take(query)
        if hits is None:
            hits = self._find([query], threads=1)[0]
        return [NodeWithScore(node=self.nodes[i].model_copy(), score=s) for i, s in hits]

    async def _aretrieve(self, query_bundle: QueryBundle) -> list[NodeWithScore]:
        # the ranking runs without the interpreter lock: other queries go on
        return await asyncio.to_thread(self._retrieve, query_bundle)

    def retrieve_batch(self, queries: Sequence[QueryType]) -> list[list[NodeWithScore]]:
        """``retrieve`` for each query, the ranking done in one call on
        several threads; callbacks and events as for each ``retrieve``."""
        bundles = [QueryBundle(q) if isinstance(q, str) else q for q in queries]
        found = self._find([b.query_str for b in bundles], threads=self.threads)
        out = []
        for bundle, hits in zip(bundles, found):
            with self._prepared.ahead(bundle.query_str, hits):
                out.append(self.retrieve(bundle))
        return out

    def persist(self, path: str | os.PathLike[str]) -> None:
        """Writes the retriever into the folder ``path``: the model's index
        file and a JSON sidecar (the nodes, settings), published together: a
        crash leaves the earlier pair or the new one. A tokenizer of the
        caller's is not written: pass it again to :meth:`from_persist_dir`."""
        settings = {
            "similarity_top_k": self.similarity_top_k,
            "include_zero_scores": self.include_zero_scores,
        }
        nodes = [node_to_metadata_dict(n) for n in self.nodes]
        _search.save(path, _FRAMEWORK, self.model, self.tokenizer, settings, nodes)

    @classmethod
    def from_persist_dir(
        cls,
        path: str | os.PathLike[str],
        tokenizer: Callable[[str], Sequence[str]] | None = None,
        **kwargs: Any,
    ) -> TallyRankRetriever:
        """The retriever :meth:`persist` wrote into ``path``, its index file
        mapped; keyword arguments override the stored settings."""
        model, tokenizer, settings, nodes = _search.load(path, _FRAMEWORK, tokenizer)
        return cls(
            [metadata_dict_to_node(n) for n in nodes],
            tokenizer=tokenizer,
            existing_model=model,
            **{**settings, **kwargs},
        )

    def _find(self, queries: list[str], threads: int | None) -> list[_search.Hits]:
        return _search.search(
            self.model,
            self.tokenizer,
            queries,
            self.similarity_top_k,
            threads=threads,
            include_zero_scores=self.include_zero_scores,
            keep=_search.passing(
                [n.metadata for n in self.nodes],
                None if self.filters is None else _filters_test(self.filters),
            ),
        )
