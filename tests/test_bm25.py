"""BM25 weights on the occurrence indicator."""

import math

import pytest

from tallyrank import BM25

CORPUS = [["a", "a", "b"], ["a", "c"]]


@pytest.fixture
def built():
    m = BM25()
    m.set_model(CORPUS)
    return m


def test_worked_example(built):
    assert (built.doc_n, built.dl, built.avgdl) == (2, [3, 2], 2.5)
    assert built.tf == {
        "a": [pytest.approx(100 / 109), pytest.approx(100 / 91)],
        "b": [pytest.approx(100 / 109), 0.0],
        "c": [0.0, pytest.approx(100 / 91)],
    }
    assert built.idf == {
        "a": math.log(3) - math.log(2.5),
        "b": math.log(3) - math.log(1.5),
        "c": math.log(3) - math.log(1.5),
    }


def test_parameters_are_fields_of_the_last_build(built):
    assert (BM25().k, BM25().b) == (0.0, 0.0)
    assert (built.k, built.b) == (1.5, 0.75)
    before = built.tf
    built.set_tf(2.0, 0.5)
    assert (built.k, built.b) == (1.5, 0.75)
    assert built.tf != before
    built.k = 9.0  # a field only: nothing is recomputed
    assert built.tf["a"][0] == pytest.approx(3.0 / (1.0 + 2.0 * (0.5 + 0.5 * 3 / 2.5)))


@pytest.mark.parametrize("k", [0.5, 1.5, 10.0])
@pytest.mark.parametrize("b", [0.0, 0.3, 1.0])
def test_average_length_documents_weigh_one(k, b):
    m = BM25()
    m.set_model([["a", "b"], ["a", "c"]], k, b)  # both of average length
    assert m.tf["a"] == [pytest.approx(1.0)] * 2
    assert m.tf["b"] == [pytest.approx(1.0), 0.0]


def test_b_zero_ignores_length():
    m = BM25()
    m.set_model([["a"] * 7 + ["x"], ["a"]], 1.2, 0.0)
    assert m.tf["a"] == [1.0, 1.0]


def test_k_zero_makes_absent_documents_nan():
    m = BM25()
    m.set_model(CORPUS, 0.0, 0.75)
    assert m.tf["a"] == [1.0, 1.0]
    assert m.tf["b"][0] == 1.0 and math.isnan(m.tf["b"][1])


def test_b_one_makes_an_empty_document_nan_for_every_term():
    m = BM25()
    m.set_model([["a"], [], ["a", "b"]], 1.5, 1.0)
    for row in m.tf.values():
        assert math.isnan(row[1])
        assert not math.isnan(row[0]) and not math.isnan(row[2])


def test_set_tf_keeps_rows_of_terms_outside_df(built):
    built.tf = dict(built.tf, z=[5.0, 6.0])
    built.set_tf(1.5, 0.75)
    assert built.tf["z"] == [5.0, 6.0]
    fresh = BM25()
    fresh.set_tf(1.5, 0.75)
    assert fresh.tf == {}


@pytest.mark.parametrize("field, value", [("dl", [3]), ("freq", [{"a": 2}])])
def test_set_tf_refuses_statistics_shorter_than_the_count(built, field, value):
    setattr(built, field, value)
    before = built.tf
    with pytest.raises(ValueError, match=rf"len\({field}\) is 1 but doc_n is 2"):
        built.set_tf(1.5, 0.75)
    assert built.tf == before


def test_statistics_longer_than_the_count_are_read_up_to_it(built):
    built.doc_n = 1
    built.set_tf(1.5, 0.75)
    assert built.tf == {
        "a": [pytest.approx(2.5 / (1 + 1.5 * (0.25 + 0.75 * 3 / 2.5)))],
        "b": [built.tf["a"][0]],
        "c": [0.0],
    }


def test_assigned_freq_drives_the_weights():
    m = BM25()
    m.set_model(CORPUS)
    long, short = m.tf["a"]
    m.freq = [{"c": 0}, {"a": 3}]  # a key with count 0 still marks the term present
    m.set_tf(1.5, 0.75)
    assert m.tf == {"a": [0.0, short], "b": [0.0, 0.0], "c": [long, 0.0]}
