"""Query batches as NumPy arrays, on several threads.

The model's own ``get_scores`` and ``get_topk`` return lists of Python
floats and run on one thread at a time. The functions here take any model
(``tallyrank.Base`` or one of its classes), return arrays, score a batch on
several threads without holding the interpreter lock, and can restrict the
work to a list of document numbers::

    import tallyrank.arrays

    scores = tallyrank.arrays.get_scores(model, queries)           # (queries, N)
    top, numbers = tallyrank.arrays.get_topk(model, queries, n=10)  # (queries, 10)
    rerank = tallyrank.arrays.get_scores(model, queries, doc_ids=[4, 17, 9])

Without ``doc_ids`` the results equal the model's methods bit for bit, in the
same order for equal scores, whatever the number of threads; with
``get_topk(..., ties="number")`` equal scores come by document number.
``doc_ids`` may
also be a NumPy boolean array of ``doc_n`` entries, a mask: the documents
where it is true, in order, as the list of their numbers would give them.

A query may be a mapping of token to weight in place of a token list:
document i then scores the sum, over the mapping's items in order, of
``weight * (tf[token][i] * idf[token])`` for the tokens in ``tf``; weights
all 1.0 give the scores of the list of its tokens, bit for bit::

    scores = tallyrank.arrays.get_scores(model, [{"dog": 2.0, "cat": 0.5}])
    print(tallyrank.arrays.explain(model, ["dog", "cat"], doc=17))

:func:`document_vectors` and :func:`query_vectors` give the same scores as
sparse matrices, for hybrid search beside dense vectors.

While a call runs, the model is being read: changing it from another thread
raises RuntimeError. Several calls may read one model at once. Ctrl-C stops a
batch and raises KeyboardInterrupt.

Needs NumPy (``pip install tallyrank[arrays]``).
"""

from __future__ import annotations

import importlib
import operator
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, Protocol, SupportsIndex

try:
    import numpy as np
    import numpy.typing as npt
except ModuleNotFoundError as e:
    if e.name != "numpy":
        raise
    raise ModuleNotFoundError(
        "tallyrank.arrays needs NumPy: pip install 'tallyrank[arrays]'", name="numpy"
    ) from e

from . import Base
from ._queries import split, weights_of
from .index import _cores

__all__ = [
    "get_scores",
    "get_topk",
    "explain",
    "document_vectors",
    "query_vectors",
    "Explanation",
    "TermExplanation",
    "UNMATCHED",
]

Token = str | bytes | bytearray
Query = Sequence[Token] | Mapping[Token, float]
Queries = Sequence[Query]
DocIds = Sequence[SupportsIndex] | npt.NDArray[np.integer] | npt.NDArray[np.bool_]


class _Native(Protocol):
    def get_scores(
        self,
        model: Base,
        queries: Any,
        weights: list[float] | None,
        doc_ids: npt.NDArray[np.int64] | None,
        threads: int,
    ) -> npt.NDArray[np.float64]: ...

    def get_topk(
        self,
        model: Base,
        queries: Any,
        weights: list[float] | None,
        n: int,
        doc_ids: npt.NDArray[np.int64] | None,
        threads: int,
        matching_only: bool,
        by_number: bool = False,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint32]]: ...

    def term_parts(
        self, model: Base, tokens: list[list[Token]], doc: int
    ) -> tuple[int | None, list[tuple[float, float, int] | None]]: ...

    def vocabulary(self, model: Base) -> list[str]: ...

    def term_columns(
        self, model: Base
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.uint32], npt.NDArray[np.float64]]: ...


_native: _Native = importlib.import_module("tallyrank._core")._arrays

_INT64_MAX = np.iinfo(np.int64).max
_TIES = ("model", "number")
_NOT_ENOUGH = "Parameter 'n' exceeds the document length."

#: The document number of a place that ``get_topk(..., matching_only=True)``
#: leaves empty (its score is NaN): 2**32 - 1.
UNMATCHED: int = int(importlib.import_module("tallyrank._core")._arrays.UNMATCHED)


def _threads(threads: SupportsIndex | None) -> int:
    """The threads to start: as asked, at most the cores this process may use."""
    if threads is None:
        return _cores()
    count = operator.index(threads)
    if count <= 0:
        raise ValueError(f"threads must be at least 1, not {count}")
    return min(count, _cores())


def _doc_ids(model: Base, doc_ids: DocIds | None) -> npt.NDArray[np.int64] | None:
    """doc_ids as a one-dimensional int64 array (range checked natively)."""
    if doc_ids is None:
        return None
    ids = np.asarray(doc_ids)
    if ids.ndim != 1:
        raise ValueError(f"doc_ids must be one-dimensional, not of shape {ids.shape}")
    if ids.dtype == np.bool_ and isinstance(doc_ids, np.ndarray):  # a list of bools is refused
        if ids.size != model.doc_n:
            raise ValueError(
                f"a doc_ids mask must have one entry per document ({model.doc_n}), not {ids.size}"
            )
        return np.flatnonzero(ids).astype(np.int64)
    if ids.size == 0:
        return np.empty(0, dtype=np.int64)
    if ids.dtype == object:  # Python ints beyond 64 bits, or not integers at all
        numbers = [operator.index(i) for i in ids]
        for i in numbers:
            if not 0 <= i <= _INT64_MAX:
                raise IndexError(_outside(model, i))
        return np.array(numbers, dtype=np.int64)
    if ids.dtype.kind not in "iu":
        raise TypeError(f"doc_ids must hold integers or be a NumPy boolean mask, not {ids.dtype}")
    if ids.dtype.kind == "u" and ids.dtype.itemsize == 8 and int(ids.max()) > _INT64_MAX:
        raise IndexError(_outside(model, int(ids.max())))
    return np.ascontiguousarray(ids, dtype=np.int64)


def _outside(model: Base, number: int) -> str:
    n = model.doc_n
    within = f"0..{n - 1}" if n > 0 else "a model without documents"
    return f"doc_ids holds document {number}, outside {within}"


def get_scores(
    model: Base,
    queries: Queries,
    *,
    doc_ids: DocIds | None = None,
    threads: SupportsIndex | None = None,
) -> npt.NDArray[np.float64]:
    """Every query's score for every document, as ``model.get_scores(queries)``.

    Returns a float64 array of shape ``(len(queries), model.doc_n)``, or
    ``(len(queries), len(doc_ids))`` with the scores of the given document
    numbers in their order (repeats allowed). ``threads`` is the number of
    threads to score on: all the cores this process may use by default, and
    never more than those.

    Raises IndexError for a document number outside ``0..doc_n - 1``,
    ValueError for ``threads`` below 1, for a mask of another length and for
    a query weight that is not a finite number.
    """
    tokens, weights = split(queries)
    return _native.get_scores(model, tokens, weights, _doc_ids(model, doc_ids), _threads(threads))


def get_topk(
    model: Base,
    queries: Queries,
    n: int = 5,
    *,
    doc_ids: DocIds | None = None,
    threads: SupportsIndex | None = None,
    matching_only: bool = False,
    ties: Literal["model", "number"] = "model",
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint32]]:
    """The ``n`` best documents of every query, as ``model.get_topk(queries, n)``.

    Returns ``(scores, numbers)``: a float64 and a uint32 array, both of shape
    ``(len(queries), n)``, best first, equal scores in the model's order (but see ``ties``). With
    ``doc_ids`` the best ``n`` of those documents: they are ordered as the
    model orders all documents, with the positions in ``doc_ids`` in place of
    document numbers; ``numbers`` holds the document numbers.

    With ``matching_only`` only the documents that hold a query term are
    ranked (for a model built from documents; where rows were assigned, those
    a query term's row lists apart from its most common weight), in the same
    order, as if ``doc_ids`` held just them: a query that matches fewer than
    ``n`` documents gets the rest of its places filled with ``UNMATCHED`` as
    the number and NaN as the score. Retrieval front ends use it to leave out
    documents that score only by a fill.

    ``ties="number"`` orders equal scores by ascending document number
    instead (NaN scores still last, among them by number), with and without
    ``doc_ids``: the order of engines that break ties by document, and much
    cheaper than the model's own where many documents tie. The scores are the
    same either way.

    Raises ValueError for ``ties`` other than "model" and "number",
    IndexError "Parameter 'n' exceeds the document length." (then the
    figures: "n is 10 but the model holds 3 documents.") when ``n`` exceeds
    the number of documents (or of ``doc_ids``), and as :func:`get_scores`
    does for ``doc_ids`` and ``threads``.
    """
    if ties not in _TIES:
        raise ValueError(f"ties must be 'model' or 'number', not {ties!r}")
    tokens, weights = split(queries)
    ids = _doc_ids(model, doc_ids)
    try:
        return _native.get_topk(
            model,
            tokens,
            weights,
            n,
            ids,
            _threads(threads),
            bool(matching_only),
            ties == "number",
        )
    except IndexError as e:
        if str(e) != _NOT_ENOUGH:
            raise
        held = f"the model holds {model.doc_n}" if ids is None else f"doc_ids holds {len(ids)}"
        raise IndexError(f"{_NOT_ENOUGH} n is {n} but {held} documents.") from None


@dataclass(frozen=True)
class TermExplanation:
    """One query item's part of a score: ``contribution`` is
    ``query_weight * (weight * idf)``. ``count``, ``length`` and ``norm``
    (the term's count in the document, the document's length and its length
    normalisation) are set for the count-aware models only."""

    token: Token
    query_weight: float
    weight: float
    idf: float
    contribution: float
    count: int | None = None
    length: int | None = None
    norm: float | None = None


@dataclass(frozen=True)
class Explanation:
    """A document's score for a query and the terms it adds up from: their
    contributions, added from 0.0 in order, give ``score``."""

    score: float
    doc: int
    terms: tuple[TermExplanation, ...]

    def __str__(self) -> str:
        lines = [f"{self.score!r} = sum of {len(self.terms)} terms for document {self.doc}"]
        for t in self.terms:
            lines.append(
                f"  {t.contribution!r} = {t.query_weight!r} * weight * idf, token {_shown(t.token)}"
            )
            lines.append(f"    {t.weight!r} = weight (tf)")
            if t.count is not None:
                lines.append(f"      {t.count} = count in the document")
                lines.append(f"      {t.length} = document length")
                lines.append(f"      {t.norm!r} = length norm")
            lines.append(f"    {t.idf!r} = idf")
        return "\n".join(lines)


def _shown(token: Token) -> str:
    return repr(token if isinstance(token, str) else bytes(token))


def explain(model: Base, query: Query, doc: SupportsIndex) -> Explanation:
    """How document ``doc`` scores for ``query`` (a token list or a mapping
    of token to weight): its score, bit for bit the one :func:`get_scores`
    gives, and per query item found in ``tf``, in order (a repeated token
    each time), its weight in the document, IDF and contribution.

    Raises IndexError for a document outside ``0..doc_n - 1``.
    """
    doc = operator.index(doc)
    if isinstance(query, Mapping):
        tokens = list(query)
        query_weights = weights_of(query)
    else:
        tokens = list(query)
        query_weights = [1.0] * len(tokens)
    if not 0 <= doc < model.doc_n:
        raise IndexError(_outside(model, doc).replace("doc_ids holds document", "doc"))
    dl, parts = _native.term_parts(model, [[t] for t in tokens], doc)
    score = float(get_scores(model, [query], doc_ids=[doc], threads=1)[0, 0])
    counted = isinstance(model, _count_classes())
    length = None
    norm = None
    if counted and dl is not None and any(p is not None for p in parts):
        length = dl
        b = float(model.b)  # type: ignore[attr-defined]
        norm = (1.0 - b) + (b * length) / model.avgdl
    terms = []
    for token, q, part in zip(tokens, query_weights, parts, strict=True):
        if part is None:
            continue
        weight, idf, count = part
        contribution = weight * idf if q == 1.0 else q * (weight * idf)
        terms.append(
            TermExplanation(
                token,
                q,
                weight,
                idf,
                contribution,
                count if counted else None,
                length,
                norm,
            )
        )
    return Explanation(score, doc, tuple(terms))


def _count_classes() -> tuple[type, ...]:
    from . import counts

    return tuple(getattr(counts, name) for name in counts.__all__)


def _scipy_sparse() -> Any:
    try:
        import scipy.sparse  # type: ignore[import-untyped,unused-ignore]
    except ModuleNotFoundError as e:
        if (e.name or "").split(".")[0] != "scipy":
            raise
        raise ModuleNotFoundError(
            "tallyrank.arrays's sparse vectors need SciPy: pip install 'tallyrank[vectors]'",
            name="scipy",
        ) from e
    return scipy.sparse


def document_vectors(model: Base) -> tuple[Any, list[str]]:
    """The documents as sparse vectors: ``(matrix, vocabulary)``, a
    ``scipy.sparse.csr_array`` of shape ``(doc_n, len(vocabulary))`` whose
    entry (i, j) is ``tf[vocabulary[j]][i] * idf[vocabulary[j]]`` for every
    document i that holds the term (where tf was assigned, whose weight is
    not 0), and tf's terms as the columns.

    ``matrix @ query_vectors(model, queries).T`` gives ``get_scores`` to
    rounding (the sum is taken in another order) for the models without a
    fill. BM25L and BM25Plus weigh a term a document lacks by its fill: the
    matrix leaves those entries out, so its products miss, for each query
    term a document lacks, the fill times IDF (times the query's count or
    weight of the term). TF-IDF weighs the terms of an empty document NaN,
    which the matrix leaves out too."""
    sparse = _scipy_sparse()
    starts, docs, values = _native.term_columns(model)
    vocabulary = _native.vocabulary(model)
    columns = sparse.csc_array(
        (values, docs.astype(np.int64), starts), shape=(model.doc_n, len(vocabulary))
    )
    return sparse.csr_array(columns), vocabulary


def query_vectors(model: Base, queries: Queries) -> Any:
    """The queries as sparse vectors over :func:`document_vectors`'s columns:
    a ``scipy.sparse.csr_array`` with a row per query holding each token's
    count (a token list) or weight (a mapping); tokens outside tf are left
    out."""
    sparse = _scipy_sparse()
    column: dict[str | bytes, int] = {t: j for j, t in enumerate(_native.vocabulary(model))}
    rows: list[int] = []
    cols: list[int] = []
    values: list[float] = []
    for i, query in enumerate(queries):
        items = (
            zip(query, weights_of(query), strict=True)
            if isinstance(query, Mapping)
            else ((t, 1.0) for t in query)
        )
        for token, weight in items:
            j = column.get(_term_key(token))
            if j is not None:
                rows.append(i)
                cols.append(j)
                values.append(weight)
    # coo sums the entries of a repeated token into its count
    matrix = sparse.coo_array((values, (rows, cols)), shape=(len(queries), len(column)))
    return sparse.csr_array(matrix)


def _term_key(token: Token) -> str | bytes:
    """A token as the vocabulary lists it: text where the bytes are UTF-8."""
    if isinstance(token, str):
        return token
    try:
        return bytes(token).decode("utf-8")
    except UnicodeDecodeError:
        return bytes(token)
