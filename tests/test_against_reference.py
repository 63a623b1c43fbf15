"""The module against the pure-Python reference, bit for bit, on random input."""

import math
import random

import pytest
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
b_values = st.one_of(
    st.sampled_from([0.0, 0.75, 1.0, -0.5, 2.0]), st.floats(-2, 3, allow_nan=False)
)

eps_values = st.one_of(
    st.sampled_from([0.05, 0.0, -1.0, 1e-9, 1.0]), st.floats(-1, 2, allow_nan=False)
)
iterations = st.one_of(st.sampled_from([0, 1, 2, 100]), st.integers(0, 300))

MODELS = {
    "TFIDF": (tallyrank.TFIDF, st.just(())),
    "BM25": (tallyrank.BM25, st.tuples(reals, b_values)),
    "BM11": (tallyrank.BM11, st.tuples(reals)),
    "BM15": (tallyrank.BM15, st.tuples(reals)),
    "BM25L": (tallyrank.BM25L, st.tuples(reals, b_values, reals)),
    "BM25Plus": (tallyrank.BM25Plus, st.tuples(reals, b_values, reals)),
    "BM25T": (tallyrank.BM25T, st.tuples(reals, b_values, eps_values, iterations)),
}


def check_queries(m, tf, idf, n_docs, batch):
    got = m.get_scores(batch)
    want = reference.get_scores(tf, idf, n_docs, batch)
    assert reference.bits_equal(got, want)
    assert reference.bits_equal(m.idf, idf)
    for n in sorted({0, 1, 3, n_docs // 2, n_docs} - {n for n in (1, 3) if n > n_docs}):
        scores, numbers = m.get_topk(batch, n)
        assert numbers == [reference.ranked(s)[:n] for s in want]
        assert reference.bits_equal(scores, [[s[i] for i in reference.ranked(s)[:n]] for s in want])


def check_model(name, corpus, params, batch):
    cls, _ = MODELS[name]
    m = cls()
    m.set_model(corpus, *params)
    ref = reference.build(name, corpus, *params)
    fields = ["doc_n", "dl", "freq", "df", "avgdl", "idf", "tf"]
    for field in fields + (["optk_set"] if name == "BM25T" else []):
        assert reference.bits_equal(getattr(m, field), getattr(ref, field)), field
    check_queries(m, ref.tf, dict(ref.idf), ref.doc_n, batch)


@pytest.mark.parametrize("name", list(MODELS))
def test_model(name):
    @settings(max_examples=200, deadline=None)
    @given(corpora, MODELS[name][1], queries)
    def check(corpus, params, batch):
        check_model(name, corpus, params, batch)

    check()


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


@settings(max_examples=500, deadline=None)
@given(
    st.one_of(st.none(), st.sampled_from([0.0, 1.0, 2.0, 4.0, 0.5]), st.floats(0, 50)),
    st.one_of(st.sampled_from([1.5, 2.0, 3.0, 1.0, 0.0, -1.0]), st.floats(-5, 20, allow_nan=False)),
    st.one_of(st.sampled_from([0.0, 1.0, -0.22]), st.floats(-20, 5, allow_nan=False)),
    eps_values,
    iterations,
)
def test_solver(df_word, k, sum_log_c, eps, max_iter):
    m = tallyrank.BM25T()
    df = {} if df_word is None else {"w": df_word}
    m.df = df
    got = m.compute_optimal_k("w", k, sum_log_c, eps, max_iter)
    want_df = {b"w": df_word} if df_word is not None else {}
    want = reference.compute_optimal_k(want_df, b"w", k, sum_log_c, eps, max_iter)
    assert reference.bits_equal(got, want)
    assert reference.bits_equal(m.df, want_df)


# --- larger corpora, and statistics assigned from Python -------------------------------

SET_TF_PARAMS = {
    "TFIDF": st.just(()),
    "BM25": st.tuples(reals, b_values),
    "BM11": st.tuples(reals),
    "BM15": st.tuples(reals),
    "BM25L": st.tuples(reals, b_values, reals),
    "BM25Plus": st.tuples(reals, b_values, reals),
    "BM25T": st.tuples(reals, b_values, eps_values, st.integers(0, 30)),
}
REFERENCE_ROWS = {
    "TFIDF": reference.tfidf_tf,
    "BM25": reference.bm25_tf,
    "BM11": reference.bm11_tf,
    "BM15": reference.bm15_tf,
    "BM25L": reference.bm25l_tf,
    "BM25Plus": reference.bm25plus_tf,
    "BM25T": reference.bm25t_tf,
}


@st.composite
def big_corpora(draw):
    """Thousands of documents over a small vocabulary, so that scores tie often."""
    rng = random.Random(draw(st.integers(0, 2**32)))
    n_docs = rng.randint(1000, 3000)
    vocab = [f"t{i}" for i in range(rng.randint(5, 60))]
    return [
        [rng.choice(vocab[: rng.randint(1, len(vocab))]) for _ in range(rng.randint(0, 12))]
        for _ in range(n_docs)
    ]


@pytest.mark.parametrize("name", ["BM25", "BM25T", "TFIDF"])
def test_thousands_of_documents(name):
    @settings(max_examples=8, deadline=None)
    @given(
        big_corpora(),
        MODELS[name][1],
        st.lists(st.lists(st.sampled_from([f"t{i}" for i in range(70)]), max_size=5), max_size=6),
    )
    def check(corpus, params, batch):
        check_model(name, corpus, params, batch)

    check()


@st.composite
def assigned_statistics(draw):
    terms = ["a", "b", "c", "é"]
    doc_n = draw(st.integers(0, 25))
    dl = draw(st.lists(st.integers(0, 9), min_size=doc_n, max_size=doc_n + 3))
    freq = draw(
        st.lists(
            st.dictionaries(st.sampled_from(terms), st.integers(0, 3), max_size=4),
            min_size=doc_n,
            max_size=doc_n + 3,
        )
    )
    df = draw(
        st.dictionaries(
            st.sampled_from(terms + ["unseen"]),
            st.sampled_from([1.0, 2.0, 0.0, 5.0, 0.5]),
            max_size=5,
        )
    )
    avgdl = draw(st.sampled_from([1.0, 2.5, 0.0, 7.0, -1.0]))
    return doc_n, dl, freq, df, avgdl


@pytest.mark.parametrize("name", list(MODELS))
def test_set_tf_on_statistics_assigned_from_python(name):
    @settings(max_examples=150, deadline=None)
    @given(assigned_statistics(), SET_TF_PARAMS[name], queries)
    def check(stats, params, batch):
        doc_n, dl, freq, df, avgdl = stats
        m = MODELS[name][0]()
        m.dl, m.freq, m.df, m.avgdl = dl, freq, df, avgdl
        m.doc_n = doc_n
        m.set_tf(*params)
        ref = reference.Stats([])
        ref.doc_n, ref.dl, ref.avgdl = doc_n, dl, avgdl
        ref.freq = [reference.keyed(d) for d in freq]
        ref.df = reference.keyed(df)
        rows = REFERENCE_ROWS[name](ref, *params)
        if name == "BM25T":
            rows, optk = rows
            assert reference.bits_equal(m.optk_set, optk)
        assert reference.bits_equal(m.tf, rows)
        assert reference.bits_equal(m.df, ref.df)
        idf = reference.tfidf_idf_table(ref) if name == "TFIDF" else reference.base_idf_table(ref)
        m.set_idf()
        assert reference.bits_equal(m.idf, idf)
        check_queries(m, rows, dict(idf), doc_n, batch)

    check()
