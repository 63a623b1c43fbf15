"""Scores summed straight from the postings, a block of documents at a time:
every score the sum the model's rows give (m.tf times m.idf, in token
order), to the bit, across blocks of documents, segments of an index, wide
length classes, large counts and fills; the model's order of get_topk the
order of a sort of those scores."""

import random

import numpy as np
import pytest

import reference as ref
import tallyrank
from tallyrank import arrays, counts, index

PRESENCE = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
COUNTS = ["Lucene", "Robertson", "ATIRE", "BM25L", "BM25Plus", "Okapi"]
CLASSES = [(tallyrank, name) for name in PRESENCE] + [(counts, name) for name in COUNTS]
IDS = [f"{module.__name__}.{name}" for module, name in CLASSES]
WORDS = [f"w{i}" for i in range(10)]
QUERIES = [
    ["x", "w0"],
    ["w1", "w2", "w3", "w1"],  # a repeated token
    ["w5", "zz", "x", "w9"],  # an unknown one
    ["w9"],
    ["x"],
]


def wide_corpus(size, seed):
    """Short documents past several blocks of documents; "x" stands up to 40
    times in a document, past the counts whose weights are tabled."""
    rng = random.Random(seed)
    weights = [1 / (i + 1) for i in range(len(WORDS))]
    docs = []
    for _ in range(size):
        doc = rng.choices(WORDS, weights, k=rng.randint(1, 6))
        if rng.random() < 0.05:
            doc += ["x"] * rng.choice([1, 2, 15, 16, 17, 40])
        docs.append(doc)
    return docs


def long_corpus(size, seed):
    """More distinct lengths than a byte numbers."""
    rng = random.Random(seed)
    docs = []
    for d in range(size):
        doc = rng.choices(WORDS, k=1 + d % 600)
        doc += ["x"] * rng.choice([0, 1, 3, 16, 33])
        docs.append(doc)
    return docs


@pytest.fixture(scope="module")
def corpora():
    return {"wide": wide_corpus(70_000, 1), "long": long_corpus(1_500, 2)}


def made(module, name, docs):
    m = getattr(module, name)()
    m.set_model(docs)
    return m


def row_sums(m, queries):
    """Each query's scores from the model's rows: weight times IDF added up
    from 0.0 in token order, tokens without a row left out."""
    tf, idf = m.tf, m.idf
    out = []
    for q in queries:
        s = np.zeros(m.doc_n)
        for t in q:
            if t in tf:
                s = s + np.asarray(tf[t]) * idf.get(t, 0.0)
        out.append(s)
    return out


def answers(m, queries, n):
    scores = [np.asarray(row).tobytes() for row in m.get_scores(queries)]
    top_scores, numbers = m.get_topk(queries, n)
    return scores, [np.asarray(r).tobytes() for r in top_scores], [list(r) for r in numbers]


@pytest.mark.parametrize("corpus", ["wide", "long"])
@pytest.mark.parametrize("module, name", CLASSES, ids=IDS)
def test_scores_are_the_rows_sums_and_the_order_a_sort(corpora, module, name, corpus):
    docs = corpora[corpus]
    m = made(module, name, docs)
    want = row_sums(m, QUERIES)
    got = m.get_scores(QUERIES)
    assert [np.asarray(r).tobytes() for r in got] == [w.tobytes() for w in want]
    n = 10
    top_scores, numbers = m.get_topk(QUERIES, n)
    for w, s, d in zip(want, top_scores, numbers, strict=True):
        order = ref.ranked(w.tolist())[:n]
        assert list(d) == order
        assert np.asarray(s).tobytes() == w[order].tobytes()
    for ties in ("model", "number"):
        a_scores, a_numbers = arrays.get_topk(m, QUERIES, n, threads=2, ties=ties)
        for w, s, d in zip(want, a_scores, a_numbers, strict=True):
            assert s.tobytes() == w[d].tobytes()
        if ties == "model":
            assert a_numbers.tolist() == [list(r) for r in numbers]


@pytest.mark.parametrize("module, name", CLASSES, ids=IDS)
def test_segments_added_and_deleted_score_as_a_built_model(corpora, tmp_path, module, name):
    """Postings split over segments, documents numbered on from each, each
    segment with length classes of its own."""
    wide = corpora["wide"][:40_000]
    docs = [d + ["w8"] * (i // 15_000 * (1 + i % 50)) for i, d in enumerate(wide)]
    first, rest = docs[:15_000], docs[15_000:]
    m = made(module, name, first)
    index.save(m, tmp_path / "m.idx")
    grown = index.load(tmp_path / "m.idx", mmap=True)
    index.add(grown, rest)  # a second segment, too large to merge with the first
    n = 10
    assert answers(grown, QUERIES, n) == answers(made(module, name, docs), QUERIES, n)
    gone = set(range(3, 40_000, 7)) | {0, 14_999, 15_000, 32_767, 32_768}
    index.delete(grown, sorted(gone))
    alive = [d for i, d in enumerate(docs) if i not in gone]
    assert answers(grown, QUERIES, n) == answers(made(module, name, alive), QUERIES, n)


@pytest.mark.parametrize("replaced", [False, True])
@pytest.mark.parametrize(
    "module, name",
    [(tallyrank, "BM25"), (tallyrank, "BM25L"), (counts, "Lucene"), (counts, "BM25Plus")],
    ids=["BM25", "BM25L", "counts.Lucene", "counts.BM25Plus"],
)
def test_rows_assigned_from_python_beside_the_postings(corpora, module, name, replaced):
    """A row set from Python for a term the documents lack, and with
    `replaced` one in place of a term's postings, in queries beside derived
    terms: sums that are equal on paper but one unit in the last place apart
    (0.1 + 0.2 and 0.3), ties at the n-th place, and n past the documents
    that match."""
    m = made(module, name, corpora["wide"][:40_000])
    rng = random.Random(5)
    rows = {"mine": [rng.choice([0.2, 0.0, 0.0, 0.0, 0.0]) for _ in range(m.doc_n)]}
    if replaced:
        rows["w0"] = [rng.choice([0.1, 0.3, 0.0, 0.0]) for _ in range(m.doc_n)]
    m.tf = dict(m.tf, **rows)
    m.idf = dict(m.idf, **dict.fromkeys(rows, 1.0))
    queries = [["w0", "mine"], ["x", "w0", "mine", "x"], ["w9", "mine"], ["mine", "w0", "w1"]]
    want = row_sums(m, queries)
    assert [np.asarray(r).tobytes() for r in m.get_scores(queries)] == [w.tobytes() for w in want]
    if replaced:
        assert 0.1 + 0.2 in want[0] and 0.3 in want[0]
    for n in (10, 5_000):
        top_scores, numbers = m.get_topk(queries, n)
        for w, s, d in zip(want, top_scores, numbers, strict=True):
            order = ref.ranked(w.tolist())[:n]
            assert list(d) == order
            assert np.asarray(s).tobytes() == w[order].tobytes()
    matched = arrays.get_topk(m, [["x"]], 5000, matching_only=True, threads=2)[1][0]
    held = [i for i, d in enumerate(corpora["wide"][:40_000]) if "x" in d]
    assert len(held) < 5000
    assert sorted(int(i) for i in matched[: len(held)]) == held
