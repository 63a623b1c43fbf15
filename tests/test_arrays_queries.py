"""tallyrank.arrays's masks, weighted queries, explanations and sparse vectors
against sums computed here from the models' own tf and idf."""

import math
import sys

import numpy as np
import pytest
from test_arrays import CORPUS, engine_order

import tallyrank
from tallyrank import arrays, counts
from tallyrank.distributed import InProcess, ShardedModel

PRESENCE = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
COUNTED = [f"counts.{name}" for name in counts.__all__]
CLASSES = PRESENCE + COUNTED
# a document without a term still weighs it
FILLED = {"BM25L", "BM25Plus", "counts.BM25L", "counts.BM25Plus"}
WEIGHTED = [
    {"a": 2.0, "c": -0.5},
    {"e": 0.25, "zzz": 3.0, "b": 1.0},
    {"d": 1e-300, "a": 7.5, "b": -1.0, "c": 0.1},
    {},
]


def built(name, corpus=CORPUS):
    if name == "Base":  # statistics, IDF and weights set by hand
        m = tallyrank.Base()
        m.init(corpus)
        m.set_idf()
        m.tf = built("BM25", corpus).tf
        return m
    m = model_class(name)()
    m.set_model(corpus)
    return m


def model_class(name):
    return getattr(counts, name[7:]) if name in COUNTED else getattr(tallyrank, name)


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def by_hand(m, query):
    """Each document's sum, from 0.0 in the query's order, of weight * (tf * idf)."""
    tf, idf = m.tf, m.idf
    items = query.items() if isinstance(query, dict) else ((t, 1.0) for t in query)
    out = [0.0] * m.doc_n
    for token, w in items:
        if token not in tf:
            continue
        for i in range(m.doc_n):
            part = tf[token][i] * idf.get(token, 0.0)
            out[i] += part if w == 1.0 else w * part
    return out


@pytest.mark.parametrize("name", ["BM25", "BM25L", "counts.Lucene"])
@pytest.mark.parametrize(
    "mask",
    [
        [True] * 10,
        [False] * 10,
        [False, True, False, False, True, True, False, True, False, True],
        [True, False, False, True, False, False, False, False, False, False],
    ],
)
def test_a_mask_ranks_as_the_numbers_where_it_is_true(name, mask):
    m = built(name)
    queries = [["a"], ["b", "c"], ["e", "d", "c"], ["zzz"], {"a": 2.0, "b": -1.0}]
    numbers = [i for i, keep in enumerate(mask) if keep]
    as_array = np.array(mask)
    assert (
        bits(arrays.get_scores(m, queries, doc_ids=as_array))
        == bits(arrays.get_scores(m, queries, doc_ids=numbers))
    ).all()
    for n in range(len(numbers) + 1):
        for matching_only in (False, True):
            got = arrays.get_topk(m, queries, n, doc_ids=as_array, matching_only=matching_only)
            want = arrays.get_topk(m, queries, n, doc_ids=numbers, matching_only=matching_only)
            assert (bits(got[0]) == bits(want[0])).all() and (got[1] == want[1]).all()


@pytest.mark.parametrize(
    "mask, error, message",
    [
        (np.ones(9, dtype=bool), ValueError, "one entry per document (10), not 9"),
        (np.ones(11, dtype=bool), ValueError, "one entry per document (10), not 11"),
        (
            np.ones(10, dtype=np.float64),
            TypeError,
            "integers or be a NumPy boolean mask, not float64",
        ),
        (np.ones((2, 5), dtype=bool), ValueError, "one-dimensional"),
        (
            [True] * 10,
            TypeError,
            "integers or be a NumPy boolean mask, not bool",
        ),  # only an array is a mask
    ],
)
def test_masks_of_another_length_or_type_are_refused(mask, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        arrays.get_topk(built("BM25"), [["a"]], 1, doc_ids=mask)


@pytest.mark.parametrize("name", CLASSES)
def test_weighted_queries_sum_weight_times_tf_idf_in_order(name):
    m = built(name)
    want = [by_hand(m, q) for q in WEIGHTED]
    got = arrays.get_scores(m, WEIGHTED)
    assert (bits(got) == bits(want)).all()
    picks = [9, 0, 5, 5, 2]
    assert (bits(arrays.get_scores(m, WEIGHTED, doc_ids=picks)) == bits(got[:, picks])).all()
    # the top n of a weighted query: its scores in the engine's order
    for n in (1, 4, m.doc_n):
        scores, numbers = arrays.get_topk(m, WEIGHTED, n)
        for j in range(len(WEIGHTED)):
            assert list(numbers[j]) == engine_order(want[j], n)
            assert (bits(scores[j]) == bits(got[j, numbers[j]])).all()


@pytest.mark.parametrize("name", CLASSES)
def test_weights_of_one_give_the_token_lists_scores(name):
    m = built(name)
    lists = [["a", "a", "e"], ["b", "c"], ["zzz", "d"], [b"d", "b"]]
    ones = [{"a": 1.0, "e": 1}, {"b": 1.0, "c": 1.0}, {"zzz": 1.0, "d": 1.0}, {b"d": 1.0, "b": 1.0}]
    keys = [list(q) for q in ones]
    assert (bits(arrays.get_scores(m, ones)) == bits(arrays.get_scores(m, keys))).all()
    assert (bits(arrays.get_scores(m, ones)) == bits(m.get_scores(keys))).all()
    for n in (1, 4, 10):
        got, want = arrays.get_topk(m, ones, n), arrays.get_topk(m, keys, n)
        assert (bits(got[0]) == bits(want[0])).all() and (got[1] == want[1]).all()
    # a batch mixing lists and mappings scores each as if alone
    mixed = arrays.get_scores(m, [lists[0], WEIGHTED[0], lists[1]])
    assert (bits(mixed[0]) == bits(arrays.get_scores(m, lists[:1])[0])).all()
    assert (bits(mixed[1]) == bits(by_hand(m, WEIGHTED[0]))).all()


@pytest.mark.parametrize(
    "weight, error, message",
    [
        (math.nan, ValueError, "'c' is nan, not a finite number"),
        (math.inf, ValueError, "'c' is inf, not a finite number"),
        (-math.inf, ValueError, "'c' is -inf, not a finite number"),
        (np.float64("nan"), ValueError, "'c' is nan"),
        ("2", TypeError, "'c' must be a real number, not str"),
        (None, TypeError, "'c' must be a real number, not NoneType"),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda m, q: arrays.get_scores(m, [["a"], q]),
        lambda m, q: arrays.get_topk(m, [q], 2),
        lambda m, q: arrays.explain(m, q, 0),
        lambda m, q: arrays.query_vectors(m, [q]),
    ],
)
def test_weights_that_are_not_finite_numbers_are_refused(call, weight, error, message):
    with pytest.raises(error, match=message):
        call(built("BM25"), {"a": 1.0, "c": weight})


@pytest.mark.parametrize(
    "name", ["BM25", "BM25L", "TFIDF", "counts.Lucene", "counts.BM25Plus", "counts.Okapi"]
)
def test_sharded_weighted_queries_answer_as_one_model(name):
    m = built(name)
    cls = model_class(name)
    queries = [*WEIGHTED, ["a", "b"], {"b": 1.0, "c": 1.0}]
    with ShardedModel(cls, [CORPUS[:4], CORPUS[4:7], CORPUS[7:]], InProcess()) as sharded:
        assert (bits(sharded.get_scores(queries)) == bits(arrays.get_scores(m, queries))).all()
        for n in (1, 3, 10):
            scores, numbers = sharded.get_topk(queries, n)
            want = arrays.get_topk(m, queries, n)
            assert (bits(scores) == bits(want[0])).all() and (np.array(numbers) == want[1]).all()
        with pytest.raises(ValueError, match="'a' is nan"):
            sharded.get_scores([{"a": math.nan}])


EXPLAINED = [
    ["a", "zzz", "c", "a"],  # a repeated token counts each time, an unknown one not at all
    ["e", "e", "b"],
    {"c": -2.0, "zzz": 1.0, "a": 0.5, "e": 3.0},
    ["zzz"],
    [],
]


@pytest.mark.parametrize("name", CLASSES)
def test_explanations_add_up_to_get_scores(name):
    m = built(name)
    tf, idf = m.tf, m.idf
    for query in EXPLAINED:
        scores = arrays.get_scores(m, [query])[0]
        items = list(query.items()) if isinstance(query, dict) else [(t, 1.0) for t in query]
        found = [(t, w) for t, w in items if t in tf]
        for doc in range(m.doc_n):
            e = arrays.explain(m, query, doc)
            assert bits(e.score) == bits(scores[doc])
            assert [(t.token, t.query_weight) for t in e.terms] == found
            total = 0.0
            for t in e.terms:
                assert bits(t.weight) == bits(tf[t.token][doc])
                assert bits(t.idf) == bits(idf[t.token])
                assert bits(t.contribution) == bits(t.query_weight * (t.weight * t.idf))
                total += t.contribution
                if name in COUNTED:
                    assert t.count == m.freq[doc].get(t.token, 0)
                    assert t.length == m.dl[doc]
                    assert bits(t.norm) == bits((1.0 - m.b) + (m.b * m.dl[doc]) / m.avgdl)
                else:
                    assert t.count is t.length is t.norm is None
            assert bits(total) == bits(e.score)
            text = str(e)
            assert text.splitlines()[0].startswith(repr(e.score))
            assert all(repr(t.contribution) in text for t in e.terms)


@pytest.mark.parametrize("doc", [-1, 10, 2**40])
def test_explaining_a_document_outside_the_model(doc):
    with pytest.raises(IndexError, match="outside 0..9"):
        arrays.explain(built("BM25"), ["a"], doc)


def holding(corpus, term):
    return [i for i, d in enumerate(corpus) if term in d]


@pytest.mark.parametrize("name", CLASSES)
def test_sparse_vectors_multiply_to_get_scores(name):
    corpus = [d for d in CORPUS if d]  # TF-IDF weighs an empty document's terms NaN
    m = built(name, corpus)
    matrix, vocabulary = arrays.document_vectors(m)
    tf, idf = m.tf, m.idf
    assert sorted(vocabulary) == sorted(tf) and matrix.shape == (m.doc_n, len(vocabulary))
    dense, by_term = matrix.toarray(), matrix.tocsc()
    for j, term in enumerate(vocabulary):
        column = np.zeros(m.doc_n)
        for i in holding(corpus, term):
            column[i] = tf[term][i] * idf[term]
        assert (bits(dense[:, j]) == bits(column)).all()
        listed = by_term.indices[by_term.indptr[j] : by_term.indptr[j + 1]]
        assert sorted(listed) == holding(corpus, term)
    queries = [["a", "a", "e"], ["b", "c"], ["zzz", "d"], *WEIGHTED]
    q = arrays.query_vectors(m, queries)
    assert q.shape == (len(queries), len(vocabulary))
    product = (matrix @ q.T).T.toarray()
    scores = arrays.get_scores(m, queries)
    if name in FILLED:
        # what the matrix leaves out: each query term's fill where a document lacks it
        for r, query in enumerate(queries):
            items = query.items() if isinstance(query, dict) else ((t, 1.0) for t in query)
            for t, w in items:
                if t in tf:
                    for i in set(range(m.doc_n)) - set(holding(corpus, t)):
                        product[r, i] += w * tf[t][i] * idf[t]
    np.testing.assert_allclose(product, scores, rtol=1e-12, atol=0)


def test_sparse_vectors_name_their_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    with pytest.raises(ModuleNotFoundError, match=r"pip install 'tallyrank\[vectors\]'"):
        arrays.document_vectors(built("BM25"))


@pytest.mark.parametrize("name", ["BM25", "BM25L", "counts.Lucene", "counts.BM25Plus"])
def test_explanations_and_vectors_of_a_model_changed_in_place(name):
    """Documents added and deleted in segments: as set_model on what is left."""
    from tallyrank import index

    changed = built(name, CORPUS[:3])
    index.add(changed, CORPUS[3:6])
    index.add(changed, [["zzz", "a"], *CORPUS[6:]])
    index.delete(changed, [6])
    m = built(name)
    for query in EXPLAINED:
        for doc in range(m.doc_n):
            assert arrays.explain(changed, query, doc) == arrays.explain(m, query, doc)
    (a, vocabulary_a), (b, vocabulary_b) = (
        arrays.document_vectors(changed),
        arrays.document_vectors(m),
    )
    assert vocabulary_a == vocabulary_b
    assert (bits(a.toarray()) == bits(b.toarray())).all()
