"""tallyrank.arrays against the models' own list methods: every class, 1 to 4
threads, ties, NaN scores, lists of document numbers, and bad arguments."""

import math
import random
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
import tallyrank
from tallyrank import arrays

NOT_ENOUGH = "Parameter 'n' exceeds the document length."
CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]

# Equal documents tie; the empty one makes TF-IDF's scores NaN.
CORPUS = [
    ["a", "b"],
    ["b", "c", "c"],
    ["a", "b"],
    [],
    ["d"],
    ["a", "c", "d", "e"],
    ["b"],
    ["b"],
    ["c", "a"],
    ["e", "e", "a"],
]
QUERIES = [
    ["a"],
    ["b", "c"],
    ["c", "b"],
    ["a", "a", "e"],
    ["zzz"],
    [],
    [b"d", "b"],
    ["e", "d", "c"],
]


def built(name, corpus=CORPUS):
    if name == "Base":  # statistics, IDF and weights set by hand
        m = tallyrank.Base()
        m.init(corpus)
        m.set_idf()
        m.tf = built("BM25", corpus).tf
        return m
    m = getattr(tallyrank, name)()
    m.set_model(corpus)
    return m


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def assert_same(array, lists, dtype=np.float64):
    assert array.dtype == dtype and array.flags.c_contiguous
    want = np.asarray(lists, dtype=dtype).reshape(array.shape)
    if dtype == np.float64:
        assert (array.view(np.uint64) == want.view(np.uint64)).all()
    else:
        assert (array == want).all()


def engine_order(scores, n):
    """The engine's order of positions 0..M-1: std::sort by descending score
    over the positions whose score is a number, then the NaN ones."""
    numbers = [i for i, s in enumerate(scores) if not math.isnan(s)]
    reference.std_sort(numbers, lambda a, b: scores[a] > scores[b])
    return (numbers + [i for i, s in enumerate(scores) if math.isnan(s)])[:n]


@pytest.mark.parametrize("threads", [1, 2, 3, 4])
@pytest.mark.parametrize("name", CLASSES)
def test_equal_to_the_list_methods(name, threads):
    m = built(name)
    want = m.get_scores(QUERIES)
    if name == "TFIDF":
        assert any(math.isnan(s) for row in want for s in row)
    got = arrays.get_scores(m, QUERIES, threads=threads)
    assert got.shape == (len(QUERIES), len(CORPUS))
    assert_same(got, want)
    everything = np.arange(len(CORPUS))
    assert_same(arrays.get_scores(m, QUERIES, doc_ids=everything, threads=threads), want)
    for n in [0, 1, 4, len(CORPUS)]:
        scores, numbers = m.get_topk(QUERIES, n)
        for doc_ids in [None, everything]:
            top, found = arrays.get_topk(m, QUERIES, n, doc_ids=doc_ids, threads=threads)
            assert top.shape == found.shape == (len(QUERIES), n)
            assert_same(top, scores)
            assert_same(found, numbers, np.uint32)


@pytest.fixture(scope="module")
def large():
    """Enough documents for the sparse selections: few listed documents, with
    exact ties from repeated documents."""
    rng = random.Random(3)
    docs = [
        [f"t{int(rng.paretovariate(1.2))}" for _ in range(rng.randint(1, 12))] for _ in range(4000)
    ]
    docs += [docs[i] for i in range(0, 400, 10) for _ in range(3)]
    queries = [[f"t{rng.randint(5, 300)}" for _ in range(rng.randint(1, 4))] for _ in range(60)]
    queries += [["t1"], ["t2", "t3"], ["none"]]
    m = tallyrank.BM25()
    m.set_model(docs)
    return m, queries


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_equal_to_the_list_methods_on_a_larger_corpus(large, threads):
    m, queries = large
    for n in [1, 10, 100]:
        scores, numbers = m.get_topk(queries, n)
        top, found = arrays.get_topk(m, queries, n, threads=threads)
        assert_same(top, scores)
        assert_same(found, numbers, np.uint32)
    assert_same(arrays.get_scores(m, queries[:10], threads=threads), m.get_scores(queries[:10]))


def test_document_lists_on_a_larger_corpus(large):
    m, queries = large
    doc_ids = np.random.default_rng(1).integers(0, m.doc_n, 3000)
    doc_ids[:40] = doc_ids[40:80]  # repeats
    full = np.asarray(m.get_scores(queries))
    top, found = arrays.get_topk(m, queries, 10, doc_ids=doc_ids, threads=2)
    for q in range(len(queries)):
        gathered = full[q, doc_ids].tolist()
        order = engine_order(gathered, 10)
        assert_same(found[q], doc_ids[order], np.uint32)
        assert_same(top[q], [gathered[j] for j in order])


@settings(max_examples=150, deadline=None)
@given(
    name=st.sampled_from(CLASSES),
    corpus=st.lists(st.lists(st.sampled_from("abcde"), max_size=4), min_size=1, max_size=12),
    queries=st.lists(st.lists(st.sampled_from("abcdez"), max_size=3), max_size=4),
    picks=st.lists(st.integers(0, 10**6), max_size=20),
    n_share=st.floats(0, 1),
    threads=st.integers(1, 4),
)
def test_document_lists(name, corpus, queries, picks, n_share, threads):
    m = built(name, corpus)
    doc_ids = [p % len(corpus) for p in picks]
    n = int(n_share * len(doc_ids))
    full = m.get_scores(queries)
    scores = arrays.get_scores(m, queries, doc_ids=doc_ids, threads=threads)
    assert_same(scores, [[row[i] for i in doc_ids] for row in full])
    top, found = arrays.get_topk(m, queries, n, doc_ids=doc_ids, threads=threads)
    for q, row in enumerate(full):
        gathered = [row[i] for i in doc_ids]
        order = engine_order(gathered, n)
        assert_same(found[q], [doc_ids[j] for j in order], np.uint32)
        assert_same(top[q], [gathered[j] for j in order])


@pytest.mark.parametrize(
    "doc_ids",
    [
        [2, 2, 0],
        (2, 2, 0),
        np.array([2, 2, 0], dtype=np.int8),
        np.array([2, 2, 0], dtype=np.uint64),
        np.array([0, 2, 2, 0])[1:],
    ],
)
def test_document_list_forms(doc_ids):
    m = built("BM25")
    want = [[row[2], row[2], row[0]] for row in m.get_scores(QUERIES)]
    assert_same(arrays.get_scores(m, QUERIES, doc_ids=doc_ids), want)


@pytest.mark.parametrize("name", ["BM25", "TFIDF"])
def test_empty_batches_and_empty_lists(name):
    m = built(name)
    assert arrays.get_scores(m, []).shape == (0, len(CORPUS))
    top, found = arrays.get_topk(m, [], 3)
    assert top.shape == found.shape == (0, 3) and found.dtype == np.uint32
    assert arrays.get_scores(m, QUERIES, doc_ids=[]).shape == (len(QUERIES), 0)
    assert arrays.get_topk(m, QUERIES, 0, doc_ids=[])[1].shape == (len(QUERIES), 0)
    empty = tallyrank.BM25()
    assert arrays.get_scores(empty, [["a"]]).shape == (1, 0)
    assert arrays.get_topk(empty, [["a"]], 0)[0].shape == (1, 0)


@pytest.mark.parametrize(
    "n, doc_ids, figures",
    [
        (len(CORPUS) + 1, None, f"n is {len(CORPUS) + 1} but the model holds {len(CORPUS)}"),
        (3, [1, 1], "n is 3 but doc_ids holds 2"),
        (1, [], "n is 1 but doc_ids holds 0"),
    ],
)
def test_n_above_the_number_of_documents(n, doc_ids, figures):
    with pytest.raises(IndexError, match=f"^{re.escape(NOT_ENOUGH)} {figures} documents.$"):
        arrays.get_topk(built("BM25"), QUERIES, n, doc_ids=doc_ids)


@pytest.mark.parametrize(
    "doc_ids, number",
    [
        ([0, 10], "10"),
        ([-1], "-1"),
        (np.array([3, 2**64 - 1], dtype=np.uint64), str(2**64 - 1)),
        ([2**70], str(2**70)),
        (np.array([5, 99], dtype=np.int16), "99"),
    ],
)
def test_document_numbers_outside_the_model(doc_ids, number):
    m = built("BM25")
    message = f"^doc_ids holds document {number}, outside 0..9$"
    with pytest.raises(IndexError, match=message):
        arrays.get_scores(m, QUERIES, doc_ids=doc_ids)
    with pytest.raises(IndexError, match=message):
        arrays.get_topk(m, QUERIES, 1, doc_ids=doc_ids)
    with pytest.raises(IndexError, match="outside a model without documents"):
        arrays.get_scores(tallyrank.BM25(), QUERIES, doc_ids=[0])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"threads": 0}, ValueError),
        ({"threads": -2}, ValueError),
        ({"threads": 1.5}, TypeError),
        ({"doc_ids": [0.0, 1.0]}, TypeError),
        ({"doc_ids": [True]}, TypeError),
        ({"doc_ids": [[0, 1]]}, ValueError),
        ({"doc_ids": ["1"]}, TypeError),
    ],
)
def test_bad_arguments(kwargs, error):
    m = built("BM25")
    with pytest.raises(error):
        arrays.get_scores(m, QUERIES, **kwargs)
    with pytest.raises(error):
        arrays.get_topk(m, QUERIES, 1, **kwargs)


def test_more_threads_than_queries_or_cores():
    m = built("BM25L")
    assert_same(arrays.get_scores(m, QUERIES[:2], threads=64), m.get_scores(QUERIES[:2]))


@pytest.mark.parametrize(
    "call",
    [
        lambda m: arrays.get_scores(m, [["z"], ["unknown"]]),
        lambda m: arrays.get_topk(m, [["z"]], 1),
        lambda m: arrays.get_topk(m, [["z"]], 99),  # the change comes before the check of n
    ],
)
def test_missing_idf_counts_zero_and_is_added_as_the_methods_do(call):
    m = built("BM25")
    m.tf = dict(m.tf, z=[1.0] * len(CORPUS))
    try:
        call(m)
    except IndexError:
        pass
    assert m.idf["z"] == 0.0 and "unknown" not in m.idf
    twin = built("BM25")
    twin.tf = dict(twin.tf, z=[1.0] * len(CORPUS))
    twin.idf = dict(twin.idf, z=0.0)
    assert_same(
        arrays.get_scores(m, QUERIES + [["z", "a"]]), twin.get_scores(QUERIES + [["z", "a"]])
    )


def test_inconsistent_rows_fail_as_the_methods_do():
    m = built("BM25")
    m.tf = dict(m.tf, short=[1.0])
    with pytest.raises(ValueError) as want:
        m.get_scores([["short"]])
    with pytest.raises(ValueError) as got:
        arrays.get_scores(m, [["short"]])
    assert str(got.value) == str(want.value)


def test_results_that_cannot_fit_are_refused_before_allocating():
    m = tallyrank.BM25()
    m.doc_n = 10**13
    with pytest.raises(MemoryError):
        arrays.get_scores(m, [["a"]])
    with pytest.raises(MemoryError):
        arrays.get_topk(m, [["a"]], 1)


# --- only the documents that hold a query term --------------------------------


def holding(corpus, query):
    """The documents that hold a token of `query`, ascending."""
    wanted = {reference.key(t) for t in query}
    return [i for i, d in enumerate(corpus) if wanted & {reference.key(t) for t in d}]


@pytest.mark.parametrize(
    "name, params", [("BM25", ()), ("BM25Plus", ()), ("BM25L", (1.5, 1.0, 0.5)), ("TFIDF", ())]
)
@pytest.mark.parametrize("doc_ids", [None, [9, 3, 0, 5, 0, 8]])
def test_matching_only_ranks_the_documents_that_hold_a_query_term(name, params, doc_ids):
    """As get_topk over just those documents (in their order among the
    columns), the places left over UNMATCHED with NaN: whatever the fills
    (BM25Plus gives every document delta; BM25L with b = 1 a fill per
    document, as the empty document's norm is 0)."""
    m = getattr(tallyrank, name)()
    m.set_model(CORPUS, *params)
    columns = list(range(len(CORPUS))) if doc_ids is None else doc_ids
    n = 4
    for threads in (1, 3):
        scores, numbers = arrays.get_topk(
            m, QUERIES, n, doc_ids=doc_ids, threads=threads, matching_only=True
        )
        for q, query in enumerate(QUERIES):
            held = set(holding(CORPUS, query))
            kept = [d for d in columns if d in held]
            take = min(n, len(kept))
            if take:
                want_s, want_n = arrays.get_topk(m, [query], take, doc_ids=kept)
                assert numbers[q, :take].tolist() == want_n[0].tolist()
                assert bits(scores[q, :take]).tolist() == bits(want_s[0]).tolist()
            assert (numbers[q, take:] == arrays.UNMATCHED).all()
            assert np.isnan(scores[q, take:]).all()
