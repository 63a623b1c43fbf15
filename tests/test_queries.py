"""Scores, top-n selection and its order, and inconsistent inputs."""

import math
import random

import pytest

import reference
from tallyrank import BM25, Base

NOT_ENOUGH = "Parameter 'n' exceeds the document length."
A = 2 * (math.log(3) - math.log(1.5))
B = 2 * (math.log(3) - math.log(2.5))


@pytest.fixture
def scored():
    m = Base()
    m.init([["a", "b", "a"], ["b"]])
    m.set_idf()
    m.tf = {"a": [2.0, 0.0], "b": [1.0, 1.0]}
    return m


def test_scores(scored):
    assert scored.get_scores([["a"], ["b", "b"], ["c"], []]) == [
        [A, 0.0],
        [B, B],
        [0.0, 0.0],
        [0.0, 0.0],
    ]


@pytest.mark.parametrize(
    "queries, n, expected",
    [
        ([["a"]], 1, ([[A]], [[0]])),
        ([["a"]], 2, ([[A, 0.0]], [[0, 1]])),
        ([["b"]], 2, ([[B / 2, B / 2]], [[0, 1]])),
        ([["a"]], 0, ([[]], [[]])),
        ([], 2, ([], [])),
        ([[b"a"], ["nothing"]], 1, ([[A], [0.0]], [[0], [0]])),
    ],
)
def test_topk(scored, queries, n, expected):
    assert scored.get_topk(queries, n) == expected
    assert scored.get_topk(queries=queries, n=n) == expected


def test_topk_docs(scored):
    assert scored.get_topk_docs([["a"], ["b"]], ["first", "second"], 1) == [["first"], ["first"]]
    assert scored.get_topk_docs([["a"]], (b"one", bytearray(b"two")), n=2) == [["one", "two"]]


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.get_topk([["a"]], 3),
        lambda m: m.get_topk([], 3),
        lambda m: m.get_topk_docs([["a"]], ["x", "y", "z"], 3),
    ],
)
def test_n_above_the_document_count(scored, call):
    with pytest.raises(IndexError, match=f"^{NOT_ENOUGH}$"):
        call(scored)


def test_n_check_comes_after_scoring(scored):
    scored.tf = dict(scored.tf, z=[1.0, 1.0])
    with pytest.raises(IndexError):
        scored.get_topk([["z"]], 3)
    assert scored.idf["z"] == 0.0


def test_missing_idf_counts_zero_and_is_added(scored):
    scored.tf = dict(scored.tf, z=[1.0, 1.0])
    assert scored.get_scores([["z"], ["unknown"]]) == [[0.0, 0.0], [0.0, 0.0]]
    assert scored.idf["z"] == 0.0 and "unknown" not in scored.idf


def test_no_documents():
    m = Base()
    assert m.get_scores([["a"]]) == [[]]
    assert m.get_topk([["a"]], n=0) == ([[]], [[]])
    with pytest.raises(IndexError, match=NOT_ENOUGH):
        m.get_topk([["a"]])
    m.tf = {"a": []}
    assert m.get_scores([["a"]]) == [[]]
    assert m.idf == {}


def with_scores(values):
    """A Base whose scores for the query ['t'] are `values`."""
    m = Base()
    m.doc_n = len(values)
    m.tf = {"t": list(values)}
    m.idf = {"t": 1.0}
    return m


@pytest.mark.parametrize("n_docs", [1, 5, 16])
def test_ties_keep_document_order_up_to_sixteen(n_docs):
    m = with_scores([1.0] * n_docs)
    assert m.get_topk([["t"]], n_docs)[1] == [list(range(n_docs))]


@pytest.mark.parametrize("seed", range(40))
def test_tie_order_is_that_of_std_sort(seed):
    rng = random.Random(seed)
    n_docs = rng.choice([17, 18, 31, 64, 200, 1000])
    values = [float(rng.randrange(rng.choice([1, 2, 3, 10]))) for _ in range(n_docs)]
    m = with_scores(values)
    expected = reference.std_sort_order(values)
    for n in sorted({0, 1, 10, n_docs // 2, n_docs}):
        scores, numbers = m.get_topk([["t"]], n)
        assert numbers == [expected[:n]]
        assert scores == [[values[i] for i in expected[:n]]]


def test_nan_scores_go_last_in_document_order():
    values = [1.0, math.nan, 3.0, 2.0, math.nan, 3.0] + [0.0] * 20 + [math.nan]
    m = with_scores(values)
    numbers = m.get_topk([["t"]], len(values))[1][0]
    kept = [i for i, v in enumerate(values) if not math.isnan(v)]
    order = [kept[j] for j in reference.std_sort_order([values[i] for i in kept])]
    assert numbers == order + [1, 4, 26]


def test_heavy_nan_sorting_stays_in_bounds(isolated):
    proc = isolated("""
        import math, random
        from tallyrank import Base
        rng = random.Random(7)
        for size in [2, 17, 100, 5000]:
            for _ in range(20):
                values = [rng.choice([math.nan, 0.0, 1.0, -math.inf, math.inf]) for _ in range(size)]
                m = Base()
                m.doc_n = size
                m.tf = {"t": values}
                m.idf = {"t": 1.0}
                scores, numbers = m.get_topk([["t"]], size)
                assert sorted(numbers[0]) == list(range(size))
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_tf_row_shorter_than_the_count_is_refused(scored):
    scored.tf = {"a": [1.0], "b": [1.0, 1.0]}
    scored.idf = {"b": 1.0}
    for call in (lambda: scored.get_scores([["b"], ["a"]]), lambda: scored.get_topk([["a"]], 1)):
        with pytest.raises(ValueError, match=r"len\(tf\['a'\]\) is 1 but doc_n is 2"):
            call()
    assert scored.idf == {"b": 1.0}  # refused before anything was scored
    assert scored.get_scores([["b"]]) == [[1.0, 1.0]]


def test_tf_row_longer_than_the_count_is_read_up_to_it(scored):
    scored.tf = {"a": [1.0, 2.0, 3.0]}
    scored.idf = {"a": 1.0}
    assert scored.get_scores([["a"]]) == [[1.0, 2.0]]
    assert scored.get_topk([["a"]], 2) == ([[2.0, 1.0]], [[1, 0]])


def test_docs_shorter_than_the_selection(scored):
    assert scored.get_topk_docs([["a"]], ["only"], 1) == [["only"]]
    with pytest.raises(IndexError, match="docs holds 1 strings but document 1 is among the top n"):
        scored.get_topk_docs([["a"]], ["only"], 2)


def test_bytes_documents_that_are_not_utf8(scored):
    with pytest.raises(UnicodeDecodeError):
        scored.get_topk_docs([["a"]], [b"\xff", b"ok"], 1)


@pytest.mark.parametrize(
    "call",
    ["m.get_scores([['a']])", "m.get_topk([['a']], 3)", "m.get_topk_docs([['a']], ['x'], 1)"],
)
def test_an_enormous_count_fails_cleanly(isolated, call):
    proc = isolated(f"""
        from tallyrank import Base
        m = Base()
        m.doc_n = 10**12
        try:
            {call}
        except MemoryError:
            print("MemoryError")
        m.tf = {{"a": [1.0]}}
        try:
            {call}
        except ValueError as e:
            print("ValueError")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "ValueError"]


def test_negative_weights_and_signed_zeros_add_in_token_order():
    m = Base()
    m.doc_n = 3
    m.tf = {"p": [-0.0, 1.0, -0.0], "q": [0.0, -1.0, 0.0], "r": [-0.0] * 3}
    m.idf = {"p": 1.0, "q": 1.0, "r": -1.0}
    got = m.get_scores([["p"], ["p", "q"], ["q", "p"], ["p", "r"]])
    want = reference.get_scores(
        reference.keyed(m.tf),
        reference.keyed(m.idf),
        3,
        [["p"], ["p", "q"], ["q", "p"], ["p", "r"]],
    )
    assert reference.bits_equal(got, want)


def test_models_answer_through_base():
    m = BM25()
    m.set_model([["a", "x"], ["b"], ["a", "b", "c"]])
    scores, numbers = m.get_topk([["a"]], 3)
    assert numbers == [[0, 2, 1]]
    assert scores[0][2] == 0.0 and scores[0][0] > scores[0][1] > 0
