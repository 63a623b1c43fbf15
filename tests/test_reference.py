"""Checks of the pure-Python reference against hand-worked numbers.

These run without the compiled module, so the reference can be trusted
before it is used to judge the module.
"""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref

NAN = math.nan
INF = math.inf
TWO_DOCS = [["a", "a", "b"], ["a", "c"]]
SHORT_DOCS = [["a", "b"], ["a"]]


def approx_rows(rows, tol):
    return {ref.key(t): pytest.approx(v, abs=tol, nan_ok=True) for t, v in rows.items()}


def is_nan(x):
    return x != x


corpora = st.lists(st.lists(st.sampled_from(["a", "b", "c", "d", ""]), max_size=6), max_size=8)


# --- IEEE helpers -----------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, want",
    [
        (6.0, 3.0, 2.0),
        (1.0, 0.0, INF),
        (-1.0, 0.0, -INF),
        (1.0, -0.0, -INF),
        (-1.0, -0.0, INF),
        (0.0, 0.0, NAN),
        (NAN, 0.0, NAN),
        (1.0, INF, 0.0),
        (-1.0, INF, -0.0),
        (INF, INF, NAN),
    ],
)
def test_div_follows_ieee(a, b, want):
    assert ref.bits_equal(ref.div(a, b), want)


@pytest.mark.parametrize(
    "x, want",
    [
        (0.0, -INF),
        (-0.0, -INF),
        (-1.0, NAN),
        (-INF, NAN),
        (NAN, NAN),
        (INF, INF),
        (math.e, 1.0),
        (1.0, 0.0),
    ],
)
def test_ln_follows_c_log(x, want):
    assert ref.bits_equal(ref.ln(x), want)


@pytest.mark.parametrize(
    "a, b, same",
    [
        (0.0, -0.0, False),
        (NAN, -NAN, True),
        (1.0, 1, False),
        (1.0, math.nextafter(1.0, 2.0), False),
        ({"a": [1.0, NAN]}, {b"a": [1.0, NAN]}, True),
        ({"a": [1.0]}, {"a": [1.0], "b": [1.0]}, False),
        (([[0.5]], [[0]]), ([[0.5]], [[0]]), True),
        ([["x"]], [[b"x"]], True),
    ],
)
def test_bits_equal(a, b, same):
    assert ref.bits_equal(a, b) is same


# --- statistics -------------------------------------------------------------


def test_stats_of_small_corpus():
    s = ref.stats([["a", "b", "a"], ["b"]])
    assert s.doc_n == 2
    assert s.dl == [3, 1]
    assert s.freq == [{b"a": 2, b"b": 1}, {b"b": 1}]
    assert s.df == {b"a": 1.0, b"b": 2.0}
    assert ref.bits_equal(s.avgdl, 2.0)
    idf = ref.base_idf_table(s)
    assert idf[b"a"] == pytest.approx(0.693147, abs=1e-6)
    assert idf[b"b"] == pytest.approx(0.182322, abs=1e-6)
    assert idf[b"a"] == math.log(3) - math.log(1.5)


@pytest.mark.parametrize(
    "corpus, doc_n, dl, freq, df",
    [
        ([[]], 1, [0], [{}], {}),
        ([], 0, [], [], {}),
        ([["A", "a"]], 1, [2], [{b"A": 1, b"a": 1}], {b"A": 1.0, b"a": 1.0}),
        ([["", ""]], 1, [2], [{b"": 2}], {b"": 1.0}),
        ([["a", b"a"], [bytearray(b"a")]], 2, [2, 1], [{b"a": 2}, {b"a": 1}], {b"a": 2.0}),
        ([["é"]], 1, [1], [{"é".encode(): 1}], {"é".encode(): 1.0}),
    ],
)
def test_stats_edges(corpus, doc_n, dl, freq, df):
    s = ref.stats(corpus)
    assert (s.doc_n, s.dl, s.freq, s.df) == (doc_n, dl, freq, df)
    if not any(dl):
        assert ref.bits_equal(s.avgdl, 0.0)


def test_avgdl_divides_doubles():
    s = ref.stats([["a"] * 3, ["a"] * 3, ["a"]])
    assert ref.bits_equal(s.avgdl, 7.0 / 3.0)


def test_idf_rules():
    assert ref.base_idf_table(ref.stats([["x"]]))[b"x"] == pytest.approx(0.287682, abs=1e-6)
    assert ref.bits_equal(ref.tfidf_idf_table(ref.stats([["x"]]))[b"x"], -math.log(2))
    idf = ref.tfidf_idf_table(ref.stats(TWO_DOCS))
    assert idf[b"a"] == pytest.approx(math.log(2 / 3), rel=1e-15)
    assert idf[b"a"] < 0
    assert ref.bits_equal(idf[b"b"], 0.0) and ref.bits_equal(idf[b"c"], 0.0)


# --- model weights ----------------------------------------------------------


@pytest.mark.parametrize(
    "model, params, corpus, rows, tol",
    [
        (
            "BM25",
            (),
            TWO_DOCS,
            {"a": [100 / 109, 100 / 91], "b": [100 / 109, 0.0], "c": [0.0, 100 / 91]},
            1e-15,
        ),
        (
            "BM11",
            (1.5,),
            TWO_DOCS,
            {"a": [25 / 28, 25 / 22], "b": [25 / 28, 0.0], "c": [0.0, 25 / 22]},
            1e-15,
        ),
        ("BM15", (1.5,), TWO_DOCS, {"a": [1.0, 1.0], "b": [1.0, 0.0], "c": [0.0, 1.0]}, 0.0),
        ("TFIDF", (), TWO_DOCS, {"a": [1 / 3, 1 / 2], "b": [1 / 3, 0.0], "c": [0.0, 1 / 2]}, 0.0),
        ("BM25L", (), SHORT_DOCS, {"a": [1.363636, 1.521739], "b": [1.363636, 1.0]}, 1e-6),
        ("BM25Plus", (), SHORT_DOCS, {"a": [1.869565, 2.176471], "b": [1.869565, 1.0]}, 1e-6),
        ("BM25T", (), SHORT_DOCS, {"a": [0.914662, 1.102901], "b": [0.893087, 0.0]}, 1e-6),
    ],
)
def test_worked_weights(model, params, corpus, rows, tol):
    m = ref.build(model, corpus, *params)
    assert m.tf == approx_rows(rows, tol)
    assert all(len(row) == m.doc_n for row in m.tf.values())


def test_bm25t_worked_solver_values():
    m = ref.build("BM25T", SHORT_DOCS)
    assert ref.sum_log_c(m, b"a", 0.75) == pytest.approx(0.0645385, abs=1e-7)
    assert ref.sum_log_c(m, b"b", 0.75) == pytest.approx(-0.223144, abs=1e-6)
    assert m.optk_set == approx_rows({"a": 0.595405, "b": 0.918814}, 1e-6)
    assert m.df == {b"a": 2.0, b"b": 1.0}


@pytest.mark.parametrize(
    "model, params, corpus, rows",
    [
        # k = 0: documents lacking the term divide 0 by 0
        ("BM25", (0.0, 0.75), TWO_DOCS, {"b": [1.0, NAN]}),
        ("BM11", (0.0,), TWO_DOCS, {"b": [1.0, NAN]}),
        ("BM15", (0.0,), TWO_DOCS, {"b": [1.0, NAN]}),
        ("BM25T", (0.0,), TWO_DOCS, {"b": [1.0, NAN]}),
        # b = 1 gives an empty document a zero norm
        ("BM25", (1.5, 1.0), [["a"], []], {"a": [0.625, NAN]}),
        ("BM25L", (1.5, 1.0, 1.0), [["a"], []], {"a": [1.25, NAN]}),
        ("BM25Plus", (1.5, 1.0, 1.0), [["a"], []], {"a": [1.625, NAN]}),
        ("BM11", (1.5,), [["a"], []], {"a": [0.625, NAN]}),
        ("BM15", (1.5,), [["a"], []], {"a": [1.0, 0.0]}),
        ("TFIDF", (), [["a"], []], {"a": [1.0, NAN]}),
        # delta = 0 drops the floor for absent terms
        ("BM25L", (1.5, 0.75, 0.0), SHORT_DOCS, {"b": [0.8 * 2.5 / 2.3, 0.0]}),
        ("BM25Plus", (1.5, 0.75, 0.0), SHORT_DOCS, {"b": [2.5 / 2.875, 0.0]}),
    ],
)
def test_degenerate_weights(model, params, corpus, rows):
    m = ref.build(model, corpus, *params)
    for t, want in rows.items():
        got = m.tf[ref.key(t)]
        assert [is_nan(x) for x in got] == [is_nan(x) for x in want]
        assert got == pytest.approx(want, rel=1e-15, nan_ok=True)


@settings(max_examples=200)
@given(corpora, st.floats(-5, 5, allow_nan=False))
def test_bm11_and_bm15_are_bm25_at_the_ends(corpus, k):
    s = ref.stats(corpus)
    assert ref.bits_equal(ref.bm11_tf(s, k), ref.bm25_tf(s, k, 1.0))
    if s.avgdl > 0:
        assert ref.bits_equal(ref.bm15_tf(s, k), ref.bm25_tf(s, k, 0.0))


@settings(max_examples=200)
@given(corpora)
def test_weights_ignore_repeat_counts(corpus):
    # repeats replaced by a filler term: same lengths, same presence
    once = [list(dict.fromkeys(doc)) for doc in corpus]
    filled = [o + ["pad"] * (len(d) - len(o)) for d, o in zip(corpus, once)]
    s, p = ref.stats(corpus), ref.stats(filled)
    assert s.dl == p.dl
    for tf_of in (
        lambda x: ref.bm25_tf(x, 1.5, 0.75),
        ref.tfidf_tf,
        lambda x: ref.bm25l_tf(x, 1.5, 0.75, 1.0),
    ):
        a, b = tf_of(s), tf_of(p)
        assert all(ref.bits_equal(a[t], b[t]) for t in a)


def test_bm15_independent_of_k():
    s = ref.stats(TWO_DOCS)
    assert ref.bm15_tf(s, 0.5) == ref.bm15_tf(s, 1.5) == ref.bm15_tf(s, 10)


# --- BM25T solver -----------------------------------------------------------


@pytest.mark.parametrize(
    "df_word, slc, k, max_iter, want",
    [
        (None, 0.0, 1.5, 100, 1.5),  # unknown word: infinite target
        (1.0, 1.0, 1.5, 100, 1.5),  # target above g(k): f' < 0
        (1.0, 0.0, 2.0, 1, 1.370554),  # shrinking full steps
        (1.0, 0.0, 2.0, 2, 1.164766),
        (1.0, 0.0, 2.0, 3, 1.078087),
        (1.0, 0.0, 2.0, 100, 1.078087),
        (4.0, 0.0, 3.0, 1, 1.449149),  # first candidate too long: damped
        (4.0, 0.0, 3.0, 100, 0.227307),
        (2.0, 0.0645385, 1.5, 100, 0.595405),
    ],
)
def test_compute_optimal_k_traces(df_word, slc, k, max_iter, want):
    df = {} if df_word is None else {b"w": df_word}
    got = ref.compute_optimal_k(df, "w", k, slc, 0.05, max_iter)
    assert got == pytest.approx(want, abs=1e-6)
    assert df == {b"w": 0.0 if df_word is None else df_word}


@pytest.mark.parametrize(
    "k, eps, max_iter",
    [
        (2.0, 0.05, 0),  # no iteration at all
        (1.0, 0.05, 100),  # flat g at or below 1
        (-3.0, 0.05, 100),
    ],
)
def test_compute_optimal_k_returns_start_without_touching_df(k, eps, max_iter):
    df = {b"other": 1.0}
    assert ref.bits_equal(ref.compute_optimal_k(df, "w", k, 0.0, eps, max_iter), k)
    assert df == {b"other": 1.0}


@pytest.mark.parametrize("k", [0.5, 1.0])
def test_compute_optimal_k_without_tolerance_blows_up(k):
    df = {b"w": 1.0}
    got = ref.compute_optimal_k(df, "w", k, 0.0, 0.0, 100)
    assert not math.isfinite(got)


def test_bm25t_only_keeps_df_keys_on_a_build():
    m = ref.build("BM25T", TWO_DOCS)
    assert set(m.optk_set) == set(m.df) == set(m.tf) == {b"a", b"b", b"c"}


# --- scoring and top-k ------------------------------------------------------


@pytest.fixture
def base():
    """Base.init on [['a','b','a'],['b']], set_idf, tf assigned."""
    s = ref.stats([["a", "b", "a"], ["b"]])
    s.idf = ref.base_idf_table(s)
    s.tf = {b"a": [2.0, 0.0], b"b": [1.0, 1.0]}
    return s


def test_get_scores(base):
    got = ref.get_scores(base.tf, base.idf, 2, [["a"], ["b", "b"], ["c"], []])
    ia, ib = base.idf[b"a"], base.idf[b"b"]
    assert got == [[2.0 * ia, 0.0], [ib + ib, ib + ib], [0.0, 0.0], [0.0, 0.0]]
    assert got[0][0] == pytest.approx(1.386294, abs=1e-6)
    assert got[1][0] == pytest.approx(0.364643, abs=1e-6)


def test_get_scores_sums_in_query_order():
    tf = {b"x": [1.0], b"y": [1.0]}
    idf = {b"x": 1e16, b"y": 1.0}
    # 1e16 + 1 rounds back to 1e16; 2 + 1e16 is exact
    assert ref.get_scores(tf, idf, 1, [["x", "y", "y"]]) == [[1e16]]
    assert ref.get_scores(tf, idf, 1, [["y", "y", "x"]]) == [[1e16 + 2.0]]
    assert ref.get_scores(tf, idf, 1, [["y", "x", "y"]]) == [[1e16]]


def test_known_token_missing_from_idf_counts_zero(base):
    base.tf[b"z"] = [1.0, 1.0]
    assert ref.get_scores(base.tf, base.idf, 2, [["z"]]) == [[0.0, 0.0]]
    assert ref.bits_equal(base.idf[b"z"], 0.0)
    idf = {}
    assert ref.get_scores({b"z": []}, idf, 0, [["z"]]) == [[]]
    assert idf == {}


def test_unknown_token_leaves_idf_alone(base):
    before = dict(base.idf)
    ref.get_scores(base.tf, base.idf, 2, [["c"]])
    assert base.idf == before


@pytest.mark.parametrize(
    "queries, n, scores, docs",
    [
        ([["a"]], 1, [[1.386294]], [[0]]),
        ([["a"]], 2, [[1.386294, 0.0]], [[0, 1]]),
        ([["b"]], 2, [[0.182322, 0.182322]], [[0, 1]]),
        ([["a"]], 0, [[]], [[]]),
        ([], 2, [], []),
    ],
)
def test_get_topk(base, queries, n, scores, docs):
    got_scores, got_docs = ref.get_topk(base.tf, base.idf, 2, queries, n)
    assert got_docs == docs
    assert got_scores == [pytest.approx(s, abs=1e-6) for s in scores]


@pytest.mark.parametrize(
    "n_docs, queries, n",
    [
        (2, [["a"]], 3),
        (2, [], 3),
        (0, [["a"]], 5),
    ],
)
def test_get_topk_rejects_n_above_doc_count(base, n_docs, queries, n):
    for call in (
        lambda: ref.get_topk(base.tf, base.idf, n_docs, queries, n),
        lambda: ref.get_topk_docs(base.tf, base.idf, n_docs, queries, ["x", "y"], n),
    ):
        with pytest.raises(
            IndexError,
            match="^Parameter 'n' exceeds the document "
            r"length\.$",
        ):
            call()


def test_get_topk_n_zero_on_empty_object():
    assert ref.get_topk({}, {}, 0, [["a"]], 0) == ([[]], [[]])


def test_get_topk_docs(base):
    got = ref.get_topk_docs(base.tf, base.idf, 2, [["a"], ["b"]], ["first", "second"], 1)
    assert got == [["first"], ["first"]]


# --- std::sort port ---------------------------------------------------------

# Orders printed by a C++ program calling std::sort (GCC 12 libstdc++) with
# the comparator scores[a] > scores[b].  The second array drives the
# quicksort phase into its depth limit, so its tail goes through heap sort.
SORT_GOLDEN = [
    (
        [
            0,
            2,
            2,
            0,
            1,
            2,
            1,
            2,
            2,
            0,
            2,
            0,
            1,
            1,
            2,
            0,
            0,
            2,
            1,
            2,
            2,
            1,
            1,
            2,
            0,
            0,
            2,
            0,
            2,
            1,
            2,
            0,
            2,
            0,
            0,
            2,
            0,
            1,
            0,
            1,
        ],
        [
            1,
            35,
            32,
            30,
            28,
            26,
            23,
            20,
            19,
            17,
            14,
            10,
            2,
            5,
            8,
            7,
            12,
            39,
            37,
            29,
            4,
            6,
            21,
            22,
            18,
            13,
            11,
            38,
            36,
            0,
            34,
            33,
            15,
            31,
            3,
            16,
            9,
            27,
            25,
            24,
        ],
    ),
    (
        [
            -31,
            -1,
            -19,
            -3,
            -35,
            -5,
            -34,
            -7,
            -31,
            -9,
            -32,
            -11,
            -34,
            -13,
            -31,
            -15,
            -37,
            -18,
            0,
            -2,
            -5,
            -6,
            -8,
            -10,
            -12,
            -14,
            -16,
            -19,
            -31,
            -26,
            -27,
            -24,
            -25,
            -22,
            -23,
            -20,
            -21,
        ],
        [
            18,
            1,
            19,
            3,
            5,
            20,
            21,
            7,
            22,
            9,
            23,
            11,
            24,
            13,
            25,
            15,
            26,
            17,
            2,
            27,
            35,
            36,
            33,
            34,
            31,
            32,
            29,
            30,
            0,
            28,
            14,
            8,
            10,
            6,
            12,
            4,
            16,
        ],
    ),
]


@pytest.mark.parametrize("values, order", SORT_GOLDEN)
def test_std_sort_matches_libstdcxx(values, order):
    assert ref.std_sort_order([float(v) for v in values]) == order


def test_heap_fallback_runs_on_adversarial_input(monkeypatch):
    calls = []
    real = ref._partial_sort
    monkeypatch.setattr(ref, "_partial_sort", lambda *a: calls.append(a[1:4]) or real(*a))
    ref.std_sort_order([float(v) for v in SORT_GOLDEN[1][0]])
    assert calls


# std::partial_sort(first, last, last): the heap sort used past the depth
# limit, on its own.
HEAP_GOLDEN = (
    [2, 2, 0, 3, 1, 0, 1, 0, 2, 3, 1, 3, 0, 1, 0, 1, 3, 2, 1, 3, 1, 0, 1, 3, 1, 1, 0, 0, 1, 1],
    [
        19,
        16,
        11,
        3,
        9,
        23,
        17,
        8,
        1,
        0,
        15,
        18,
        20,
        10,
        4,
        22,
        24,
        13,
        25,
        28,
        6,
        29,
        7,
        21,
        5,
        12,
        26,
        2,
        27,
        14,
    ],
)


def heap_sort_order(scores):
    a = list(range(len(scores)))
    ref._partial_sort(a, 0, len(a), len(a), lambda x, y: scores[x] > scores[y])
    return a


def test_heap_sort_matches_libstdcxx():
    values, order = HEAP_GOLDEN
    assert heap_sort_order([float(v) for v in values]) == order


scores_with_ties = st.lists(st.sampled_from([0.0, -0.0, 0.5, 1.0, -2.0, INF]), max_size=80)


@settings(max_examples=300)
@given(scores_with_ties)
def test_heap_sort_is_a_descending_permutation(scores):
    order = heap_sort_order(scores)
    assert sorted(order) == list(range(len(scores)))
    assert all(scores[a] >= scores[b] for a, b in zip(order, order[1:]))


@settings(max_examples=300)
@given(scores_with_ties)
def test_std_sort_is_a_descending_permutation(scores):
    order = ref.std_sort_order(scores)
    assert sorted(order) == list(range(len(scores)))
    assert all(scores[a] >= scores[b] for a, b in zip(order, order[1:]))
    if len(scores) <= 16:
        assert order == sorted(range(len(scores)), key=lambda i: -scores[i])


def test_std_sort_refuses_nan():
    with pytest.raises(ValueError):
        ref.std_sort_order([1.0, NAN])
