"""Count-aware BM25: models that weigh how often a term occurs in a document.

The eight classes of ``tallyrank`` weigh a term by its presence alone: a
document that holds "dog" three times scores as one that holds it once.
The classes here weigh the count, as bm25s, rank_bm25, Lucene and tantivy
do, and give their scores::

    import tallyrank.counts

    model = tallyrank.counts.Lucene()
    model.set_model(corpus)            # k=1.5, b=0.75
    scores, numbers = model.get_topk(queries, n=10)

Which class to pick:

- ``Lucene``: BM25 as Lucene (8 and later), Elasticsearch, tantivy and bm25s
  (its default method) compute it. The usual choice.
- ``Robertson``, ``ATIRE``, ``BM25L``, ``BM25Plus``: bm25s's methods
  "robertson", "atire", "bm25l" and "bm25+", with its IDFs and defaults
  (``delta=0.5`` for the last two).
- ``Okapi``: rank_bm25's ``BM25Okapi`` (the model behind LangChain's
  ``BM25Retriever``): a term in more than half of the documents gets
  ``epsilon`` times the mean IDF in place of its negative one.

Each is a ``tallyrank.Base``: ``tallyrank.arrays``, ``tallyrank.index`` and
``tallyrank.distributed`` take it like any model, and it has the same
fields. ``tf`` holds each term's count-based weight without the IDF for every
document; where a document lacks the term that is the weight at count 0,
which is 0 except for ``BM25L`` and ``BM25Plus``. A score is the sum over the
query's tokens (a repeated token counts twice) of weight times IDF, and top-n
results are ordered as for the other models. Scores are computed in double:
within 1e-12 (relative) of rank_bm25's for ``Okapi`` and for ``BM25Plus``
with ``delta=1.0``, and within float32 precision of bm25s's, which keeps
float32. docs/counts.md has the formulas and where the two libraries differ.
"""

from ._core import _counts

__all__ = ["Lucene", "Robertson", "ATIRE", "BM25L", "BM25Plus", "Okapi"]

Lucene = _counts.Lucene
Robertson = _counts.Robertson
ATIRE = _counts.ATIRE
BM25L = _counts.BM25L
BM25Plus = _counts.BM25Plus
Okapi = _counts.Okapi

# The classes' own documentation; docs/counts.md has their formulas.
Lucene.__doc__ = """BM25 on counts as Lucene (8 and later), Elasticsearch, tantivy and bm25s's
default method "lucene" compute it. ``set_model(corpus, k=1.5, b=0.75)``."""
Robertson.__doc__ = """bm25s's method "robertson": Lucene's weight with Robertson's IDF (0 for a
term in more than half of the documents). ``set_model(corpus, k=1.5, b=0.75)``."""
ATIRE.__doc__ = """bm25s's method "atire": its weight with the IDF ln(N / df).
``set_model(corpus, k=1.5, b=0.75)``."""
BM25L.__doc__ = """bm25s's method "bm25l": the count normalised by length, shifted by delta.
``set_model(corpus, k=1.5, b=0.75, delta=0.5)``."""
BM25Plus.__doc__ = """bm25s's method "bm25+": the weight plus delta for every query term.
``set_model(corpus, k=1.5, b=0.75, delta=0.5)``; with ``delta=1.0``, rank_bm25's BM25Plus."""
Okapi.__doc__ = """rank_bm25's BM25Okapi (behind LangChain's BM25Retriever): a term in more
than half of the documents gets epsilon times the mean IDF in place of its negative one.
``set_model(corpus, k=1.5, b=0.75, epsilon=0.25)``."""
