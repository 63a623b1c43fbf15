"""The module against the pure-Python reference, bit for bit, on random input."""

import math

from hypothesis import given, settings
from hypothesis import strategies as st

import reference
import tallyrank

TOKENS = ["a", "b", "c", "d", "", "A", "é", "日本", b"a", bytearray(b"b"), b"\xc3\xa9"]
UNKNOWN = ["zz", "", b"q"]

tokens = st.sampled_from(TOKENS)
documents = st.lists(tokens, max_size=8)
corpora = st.one_of(
    st.lists(documents, max_size=8),
    st.lists(documents, min_size=17, max_size=60),  # past the insertion-sort range
)
queries = st.lists(st.lists(st.sampled_from(TOKENS + UNKNOWN), max_size=5), max_size=4)
reals = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, 0.5, 1.5, 2.0, -1.0, 1e-300, 1e300, math.inf]),
    st.floats(-10, 10, allow_nan=False),
)
b_values = st.one_of(st.sampled_from([0.0, 0.75, 1.0, -0.5, 2.0]), st.floats(-2, 3, allow_nan=False))

MODELS = {
    "BM25": (tallyrank.BM25, st.tuples(reals, b_values)),
}


def ranked(scores):
    """The documented top-n order: std::sort for numbers, NaN last by number."""
    kept = [i for i, s in enumerate(scores) if not math.isnan(s)]
    order = reference.std_sort_order([scores[i] for i in kept])
    return [kept[j] for j in order] + [i for i, s in enumerate(scores) if math.isnan(s)]


def check_queries(m, tf, idf, n_docs, batch):
    got = m.get_scores(batch)
    want = reference.get_scores(tf, idf, n_docs, batch)
    assert reference.bits_equal(got, want)
    assert reference.bits_equal(m.idf, idf)
    for n in sorted({0, 1, 3, n_docs // 2, n_docs} - {n for n in (1, 3) if n > n_docs}):
        scores, numbers = m.get_topk(batch, n)
        assert numbers == [ranked(s)[:n] for s in want]
        assert reference.bits_equal(scores, [[s[i] for i in ranked(s)[:n]] for s in want])


def check_model(name, corpus, params, batch):
    cls, _ = MODELS[name]
    m = cls()
    m.set_model(corpus, *params)
    ref = reference.build(name, corpus, *params)
    for field in ["doc_n", "dl", "freq", "df", "avgdl", "idf", "tf"]:
        assert reference.bits_equal(getattr(m, field), getattr(ref, field)), field
    check_queries(m, ref.tf, dict(ref.idf), ref.doc_n, batch)


@settings(max_examples=300, deadline=None)
@given(corpora, MODELS["BM25"][1], queries)
def test_bm25(corpus, params, batch):
    check_model("BM25", corpus, params, batch)


@settings(max_examples=200, deadline=None)
@given(corpora, queries)
def test_base_statistics(corpus, batch):
    m = tallyrank.Base()
    m.init(corpus)
    m.set_idf()
    ref = reference.stats(corpus)
    for field in ["doc_n", "dl", "freq", "df", "avgdl"]:
        assert reference.bits_equal(getattr(m, field), getattr(ref, field)), field
    assert reference.bits_equal(m.idf, reference.base_idf_table(ref))
    assert m.get_scores(batch) == [[0.0] * len(corpus) for _ in batch]


weights = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, math.nan, math.inf, -math.inf]),
    st.floats(allow_nan=True, allow_infinity=True),
)


@st.composite
def assigned_tables(draw):
    n_docs = draw(st.integers(0, 40))
    terms = draw(st.lists(st.sampled_from(["a", "b", "c", "é", ""]), unique=True, max_size=5))
    fill = draw(weights)
    tf = {}
    for t in terms:
        length = draw(st.integers(n_docs, n_docs + 3))
        row = [fill] * length
        for i in draw(st.lists(st.integers(0, max(length - 1, 0)), max_size=length)):
            if length:
                row[i] = draw(weights)
        tf[t] = row
    idf = {t: draw(weights) for t in terms if draw(st.booleans())}
    return n_docs, tf, idf


@settings(max_examples=400, deadline=None)
@given(assigned_tables(), queries)
def test_tables_assigned_from_python(tables, batch):
    n_docs, tf, idf = tables
    m = tallyrank.Base()
    m.tf = tf
    m.idf = idf
    m.doc_n = n_docs
    assert reference.bits_equal(m.tf, tf)
    check_queries(m, reference.keyed(tf), reference.keyed(idf), n_docs, batch)
