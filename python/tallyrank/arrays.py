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
same order for equal scores, whatever the number of threads.

While a call runs, the model is being read: changing it from another thread
raises RuntimeError. Several calls may read one model at once. Ctrl-C stops a
batch and raises KeyboardInterrupt.

Needs NumPy (``pip install tallyrank[arrays]``).
"""

from __future__ import annotations

import importlib
import operator
from collections.abc import Sequence
from typing import Protocol, SupportsIndex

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
from .index import _cores

__all__ = ["get_scores", "get_topk", "UNMATCHED"]

Queries = Sequence[Sequence[str | bytes | bytearray]]
DocIds = Sequence[SupportsIndex] | npt.NDArray[np.integer]


class _Native(Protocol):
    def get_scores(
        self, model: Base, queries: Queries, doc_ids: npt.NDArray[np.int64] | None, threads: int
    ) -> npt.NDArray[np.float64]: ...

    def get_topk(
        self,
        model: Base,
        queries: Queries,
        n: int,
        doc_ids: npt.NDArray[np.int64] | None,
        threads: int,
        matching_only: bool,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint32]]: ...


_native: _Native = importlib.import_module("tallyrank._core")._arrays

_INT64_MAX = np.iinfo(np.int64).max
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
    if ids.size == 0:
        return np.empty(0, dtype=np.int64)
    if ids.dtype == object:  # Python ints beyond 64 bits, or not integers at all
        numbers = [operator.index(i) for i in ids]
        for i in numbers:
            if not 0 <= i <= _INT64_MAX:
                raise IndexError(_outside(model, i))
        return np.array(numbers, dtype=np.int64)
    if ids.dtype.kind not in "iu":
        raise TypeError(f"doc_ids must hold integers, not {ids.dtype}")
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

    Raises IndexError for a document number outside ``0..doc_n - 1`` and
    ValueError for ``threads`` below 1.
    """
    return _native.get_scores(model, queries, _doc_ids(model, doc_ids), _threads(threads))


def get_topk(
    model: Base,
    queries: Queries,
    n: int = 5,
    *,
    doc_ids: DocIds | None = None,
    threads: SupportsIndex | None = None,
    matching_only: bool = False,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint32]]:
    """The ``n`` best documents of every query, as ``model.get_topk(queries, n)``.

    Returns ``(scores, numbers)``: a float64 and a uint32 array, both of shape
    ``(len(queries), n)``, best first, equal scores in the model's order. With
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

    Raises IndexError "Parameter 'n' exceeds the document length." (then the
    figures: "n is 10 but the model holds 3 documents.") when ``n`` exceeds
    the number of documents (or of ``doc_ids``), and as
    :func:`get_scores` does for ``doc_ids`` and ``threads``.
    """
    ids = _doc_ids(model, doc_ids)
    try:
        return _native.get_topk(model, queries, n, ids, _threads(threads), bool(matching_only))
    except IndexError as e:
        if str(e) != _NOT_ENOUGH:
            raise
        held = f"the model holds {model.doc_n}" if ids is None else f"doc_ids holds {len(ids)}"
        raise IndexError(f"{_NOT_ENOUGH} n is {n} but {held} documents.") from None
