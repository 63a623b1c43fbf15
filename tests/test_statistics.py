"""Corpus statistics and the base IDF rule."""

import math

import pytest

from tallyrank import BM25, BM25T, Base


def stats(m):
    return m.doc_n, m.dl, m.freq, m.df, m.avgdl


def test_new_object_is_empty():
    m = Base()
    assert stats(m) == (0, [], [], {}, 0.0)
    assert m.idf == {} and m.tf == {}


@pytest.mark.parametrize(
    "corpus, expected",
    [
        (
            [["a", "b", "a"], ["b"]],
            (2, [3, 1], [{"a": 2, "b": 1}, {"b": 1}], {"a": 1.0, "b": 2.0}, 2.0),
        ),
        ([[]], (1, [0], [{}], {}, 0.0)),
        ([], (0, [], [], {}, 0.0)),
        ([["", ""]], (1, [2], [{"": 2}], {"": 1.0}, 2.0)),
        ([["A", "a"], ["a"]], (2, [2, 1], [{"A": 1, "a": 1}, {"a": 1}], {"A": 1.0, "a": 2.0}, 1.5)),
        ([["é", b"\xc3\xa9"]], (1, [2], [{"é": 2}], {"é": 1.0}, 2.0)),
        (
            [["a"], [], ["a", "b", "c"]],
            (
                3,
                [1, 0, 3],
                [{"a": 1}, {}, {"a": 1, "b": 1, "c": 1}],
                {"a": 2.0, "b": 1.0, "c": 1.0},
                4 / 3,
            ),
        ),
    ],
)
def test_init(corpus, expected):
    m = Base()
    m.init(corpus)
    assert stats(m) == expected
    assert m.idf == {} and m.tf == {}


def test_set_idf():
    m = Base()
    m.init([["a", "b", "a"], ["b"]])
    m.set_idf()
    assert m.idf == {"a": math.log(3) - math.log(1.5), "b": math.log(3) - math.log(2.5)}
    assert m.idf["a"] == pytest.approx(0.693147, abs=1e-6)
    assert m.idf["b"] == pytest.approx(0.182322, abs=1e-6)

    one = Base()
    one.init([["x"]])
    one.set_idf()
    assert one.idf == {"x": pytest.approx(0.287682, abs=1e-6)}


def test_set_idf_keeps_entries_of_other_terms():
    m = Base()
    m.init([["a"]])
    m.idf = {"old": 9.0, "a": 0.0}
    m.set_idf()
    assert m.idf == {"old": 9.0, "a": math.log(2) - math.log(1.5)}
    empty = Base()
    empty.set_idf()
    assert empty.idf == {}


def test_a_second_init_describes_the_new_corpus_alone():
    m = Base()
    m.init([["a", "b"], ["a"], ["c"]])
    m.set_idf()
    m.init([["b", "b"]])
    assert stats(m) == (1, [2], [{"b": 2}], {"b": 1.0}, 2.0)
    assert set(m.idf) == {"a", "b", "c"}  # until set_idf runs again
    m.init([])
    assert stats(m) == (0, [], [], {}, 0.0)


def test_a_rebuild_keeps_nothing_of_the_old_corpus():
    m = BM25()
    m.set_model([["a", "b"], ["a"], ["c"]])
    m.tf = dict(m.tf, extra=[1.0, 2.0, 3.0])
    m.idf = dict(m.idf, extra=5.0)
    m.set_model([["b", "d"]], 1.2, 0.5)
    fresh = BM25()
    fresh.set_model([["b", "d"]], 1.2, 0.5)
    for name in ["doc_n", "dl", "freq", "df", "avgdl", "idf", "tf", "k", "b"]:
        assert getattr(m, name) == getattr(fresh, name), name


def test_copying_is_not_offered():
    import copy
    import pickle

    m = BM25()
    m.set_model([["a"]])
    for attempt in (lambda: copy.copy(m), lambda: pickle.dumps(m)):
        with pytest.raises(TypeError):
            attempt()


def test_terms_that_come_and_go_leave_every_field_intact():
    m = BM25T()
    m.set_model([["a", "b", "a"], ["b", "é"], []])
    m.tf = dict(m.tf, extra=[1.0, 2.0, 3.0])
    state = {name: getattr(m, name) for name in ["df", "tf", "freq", "optk_set", "dl"]}
    scores = m.get_scores([["a", "extra"], ["é"]])
    for i in range(5000):  # enough new terms to make the vocabulary compact itself
        m.idf = {f"gone{i}": float(i), "a": 0.5}
    for name, value in state.items():
        assert getattr(m, name) == value, name
    assert m.idf == {"gone4999": 4999.0, "a": 0.5}
    m.idf = {"a": m.idf["a"]}
    m.set_idf()
    assert m.get_scores([["a", "extra"], ["é"]]) == scores
