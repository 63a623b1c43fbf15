"""The six models beside BM25: worked examples, identities, degenerate parameters."""

import math

import pytest

import reference
from tallyrank import BM11, BM15, BM25, BM25L, BM25T, TFIDF, Base, BM25Plus

CORPUS = [["a", "a", "b"], ["a", "c"]]
SHORT = [["a", "b"], ["a"]]
approx = pytest.approx


def built(cls, corpus, *params):
    m = cls()
    m.set_model(corpus, *params)
    return m


def is_nan_column(m, i):
    return all(math.isnan(row[i]) for row in m.tf.values())


# --- TF-IDF ----------------------------------------------------------------------------


def test_tfidf_worked_example():
    m = built(TFIDF, CORPUS)
    assert m.tf == {"a": [1 / 3, 1 / 2], "b": [1 / 3, 0.0], "c": [0.0, 1 / 2]}
    assert m.idf == {"a": math.log(2) - math.log(3), "b": 0.0, "c": 0.0}
    assert m.avgdl == 2.5


def test_tfidf_rules():
    one = built(TFIDF, [["x", "y", "x", "x", "z", "w"]])
    assert one.idf == {t: -math.log(2) for t in "xyzw"}
    assert one.tf["x"] == one.tf["y"] == [1 / 6]
    assert is_nan_column(built(TFIDF, [["a"], [], ["a", "b"]]), 1)
    fresh = TFIDF()
    fresh.set_tf()
    fresh.set_idf()
    assert (fresh.tf, fresh.idf) == ({}, {})


def test_tfidf_steps_one_by_one_equal_set_model():
    m = TFIDF()
    m.init(CORPUS)
    m.set_idf()
    m.set_tf()
    ref = built(TFIDF, CORPUS)
    assert (m.idf, m.tf) == (ref.idf, ref.tf)
    m.idf = {"a": 5.0, "old": 1.0}
    m.set_idf()
    assert m.idf["old"] == 1.0 and m.idf["a"] == ref.idf["a"]


# --- BM11 and BM15 ---------------------------------------------------------------------


def test_bm11_and_bm15_worked_examples():
    assert built(BM11, CORPUS).tf == {
        "a": [approx(25 / 28), approx(25 / 22)],
        "b": [approx(25 / 28), 0.0],
        "c": [0.0, approx(25 / 22)],
    }
    assert built(BM15, CORPUS).tf == {"a": [1.0, 1.0], "b": [1.0, 0.0], "c": [0.0, 1.0]}


@pytest.mark.parametrize("k", [0.5, 1.5, 10.0])
def test_bm15_ignores_k_and_length(k):
    m = built(BM15, [["a"] * 9, ["a", "b"]], k)
    assert m.tf == {"a": [approx(1.0), approx(1.0)], "b": [0.0, approx(1.0)]}


@pytest.mark.parametrize("k", [0.0, 0.5, 1.5, 7.0])
def test_bm11_and_bm15_are_bm25_at_the_ends_of_b(k):
    corpus = [["a", "b", "a"], ["c"], ["a", "c", "d", "e"], []]
    assert reference.bits_equal(built(BM11, corpus, k).tf, built(BM25, corpus, k, 1.0).tf)
    assert reference.bits_equal(built(BM15, corpus, k).tf, built(BM25, corpus, k, 0.0).tf)


def test_bm11_and_bm15_degenerate():
    corpus = [["a"], [], ["a", "b"]]
    assert is_nan_column(built(BM11, corpus), 1)
    assert all(row[1] == 0.0 for row in built(BM15, corpus).tf.values())
    for cls in (BM11, BM15):
        m = built(cls, CORPUS, 0.0)
        assert m.tf["a"] == [1.0, 1.0]
        assert math.isnan(m.tf["b"][1]) and math.isnan(m.tf["c"][0])


@pytest.mark.parametrize("cls", [BM11, BM15])
def test_k_field(cls):
    assert cls().k == 0.0
    m = built(cls, CORPUS)
    assert m.k == 1.5
    before = m.tf
    m.set_tf(3.0)
    assert m.k == 1.5 and (m.tf != before or cls is BM15)


# --- BM25L and BM25Plus ----------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, a, b",
    [
        (BM25L, [1.363636, 1.521739], [1.363636, 1.0]),
        (BM25Plus, [1.869565, 2.176471], [1.869565, 1.0]),
    ],
)
def test_delta_models_worked_examples(cls, a, b):
    assert (cls().k, cls().b, cls().delta) == (0.0, 0.0, 0.0)
    m = built(cls, SHORT)
    assert (m.k, m.b, m.delta) == (1.5, 0.75, 1.0)
    assert m.tf == {"a": approx(a, abs=1e-6), "b": approx(b, abs=1e-6)}
    assert m.tf["b"][1] == 1.0  # exactly, for a document without the term


def test_delta_models_without_delta():
    lm, p = built(BM25L, SHORT, 1.5, 0.75, 0.0), built(BM25Plus, SHORT, 1.5, 0.75, 0.0)
    assert lm.tf["b"][1] == p.tf["b"][1] == 0.0
    assert lm.tf["a"][0] == approx((1 / 1.25) * 2.5 / (1 / 1.25 + 1.5))
    assert p.tf["a"][0] == approx(2.5 / (1 + 1.5 * 1.25))


@pytest.mark.parametrize("cls", [BM25L, BM25Plus])
def test_delta_models_with_an_empty_document_and_b_one(cls):
    assert is_nan_column(built(cls, [["a"], [], ["a", "b"]], 1.5, 1.0, 1.0), 1)


def test_bm25plus_with_k_zero_is_nan_where_the_term_is_absent():
    m = built(BM25Plus, SHORT, 0.0, 0.75, 1.0)
    assert math.isnan(m.tf["b"][1]) and m.tf["a"] == [2.0, 2.0]


# --- BM25T -----------------------------------------------------------------------------


def test_bm25t_fields_and_worked_corpus():
    fresh = BM25T()
    assert (fresh.k, fresh.b, fresh.eps, fresh.max_iter, fresh.optk_set) == (0.0, 0.0, 0.0, 0, {})
    m = built(BM25T, SHORT)
    assert (m.k, m.b, m.eps, m.max_iter) == (1.5, 0.75, 0.05, 100)
    assert list(m.optk_set) == list(m.df)
    assert m.optk_set == {"a": approx(0.595405, abs=1e-6), "b": approx(0.918814, abs=1e-6)}
    assert m.tf == {
        "a": approx([0.914662, 1.102901], abs=1e-6),
        "b": approx([0.893087, 0.0], abs=1e-6),
    }


def solver(df_word=None, **kwargs):
    m = BM25T()
    if df_word is not None:
        m.df = {"w": df_word}
    return m, m.compute_optimal_k("w", **kwargs)


@pytest.mark.parametrize(
    "df_word, args, expected",
    [
        (1.0, dict(k=1.5, sum_log_c=0.0, eps=0.05, max_iter=0), 1.5),  # no iteration
        (None, dict(k=0.8, sum_log_c=0.0, eps=0.05, max_iter=100), 0.8),  # k <= 1
        (1.0, dict(k=1.5, sum_log_c=1.0, eps=0.05, max_iter=100), 1.5),  # target above g(k)
        (1.0, dict(k=2.0, sum_log_c=0.0, eps=0.05, max_iter=100), 1.078087),  # shrinking steps
        (4.0, dict(k=3.0, sum_log_c=0.0, eps=0.05, max_iter=100), 0.227307),  # one damped step
        (4.0, dict(k=3.0, sum_log_c=0.0, eps=0.05, max_iter=1), 1.449149),
    ],
)
def test_solver_traces(df_word, args, expected):
    m, k = solver(df_word, **args)
    assert k == approx(expected, abs=1e-6)
    assert m.df == ({} if df_word is None else {"w": df_word})


def test_solver_adds_an_unknown_word_to_df():
    m, k = solver(None, k=1.5, sum_log_c=0.0, eps=0.05, max_iter=100)
    assert k == 1.5 and m.df == {"w": 0.0}


def test_bm25t_degenerate():
    zero = built(BM25T, CORPUS, 0.0)
    assert set(zero.optk_set.values()) == {0.0}
    assert zero.tf["a"] == [1.0, 1.0] and math.isnan(zero.tf["b"][1])
    assert is_nan_column(built(BM25T, [["a"], [], ["a", "b"]], 1.5, 1.0), 1)
    m, k = solver(1.0, k=0.5, sum_log_c=0.0, eps=0.0, max_iter=10)
    assert math.isnan(k) or math.isinf(k)


def test_bm25t_set_tf_keeps_the_fields():
    m = built(BM25T, SHORT)
    m.set_tf(3.0, 0.2, 0.01, 7)
    assert (m.k, m.b, m.eps, m.max_iter) == (1.5, 0.75, 0.05, 100)
    ref = reference.build("BM25T", SHORT, 3.0, 0.2, 0.01, 7)
    assert reference.bits_equal(m.optk_set, ref.optk_set) and reference.bits_equal(m.tf, ref.tf)


def test_bm25t_attributes():
    m = BM25T()
    m.max_iter = 2**32 - 1
    m.optk_set = {"x": 1.0}
    assert (m.max_iter, m.optk_set) == (2**32 - 1, {"x": 1.0})
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            m.max_iter = bad
    with pytest.raises(TypeError):
        m.compute_optimal_k("w", 1.5, 0.0, 0.05, -1)


def test_bm25t_rebuild_drops_old_optimal_k():
    m = built(BM25T, SHORT)
    m.set_model([["z"]])
    assert list(m.optk_set) == ["z"]


# --- every model -----------------------------------------------------------------------

SIX = [TFIDF, BM11, BM15, BM25L, BM25Plus, BM25T]


@pytest.mark.parametrize("cls", SIX)
def test_base_slots_do_nothing_on_the_other_models(cls):
    m = built(cls, SHORT)
    before = (m.doc_n, m.df, m.idf, m.tf)
    Base.set_tf(m, 2.0, 0.1)
    Base.set_model(m, [["q"]], 2.0, 0.1)
    assert (m.doc_n, m.df, m.idf, m.tf) == before


@pytest.mark.parametrize("cls", SIX + [BM25])
def test_every_model_rebuilds_from_nothing_and_refuses_short_lists(cls):
    m = built(cls, [["a", "b"], ["c"], ["a"]])
    m.set_model(SHORT)
    assert m.tf == built(cls, SHORT).tf and m.idf == built(cls, SHORT).idf
    m.freq = [{"a": 1}]
    before = m.tf
    with pytest.raises(ValueError, match="but doc_n is 2"):
        m.set_tf(
            *(
                []
                if cls is TFIDF
                else [1.5]
                if cls in (BM11, BM15)
                else [1.5, 0.75]
                if cls is BM25
                else [1.5, 0.75, 1.0]
                if cls is not BM25T
                else [1.5, 0.75, 0.05, 10]
            )
        )
    assert m.tf == before
