"""The tokenizer of the retrievers and the command line (tallyrank.text.Tokenizer)."""

import copy
import pickle
import sys

import pytest

from tallyrank.text import ENGLISH_STOP_WORDS, Tokenizer

TEXT = "The Boundary-layer's flows_over 2.5 WINGS, Über die Strömung: ünïcode!"


@pytest.mark.parametrize(
    "kwargs, tokens",
    [
        (
            {},
            "the boundary layer s flows over 2 5 wings über die strömung ünïcode".split(),
        ),
        (
            {"stopwords": "en"},
            "boundary layer s flows over 2 5 wings über die strömung ünïcode".split(),
        ),
        (
            {"stopwords": ["Die", "FLOWS"]},
            "the boundary layer s over 2 5 wings über strömung ünïcode".split(),
        ),
        (
            {"stopwords": "en", "stemmer": "english"},
            "boundari layer s flow over 2 5 wing über die strömung ünïcode".split(),
        ),
    ],
)
def test_tokens(kwargs, tokens):
    assert Tokenizer(**kwargs)(TEXT) == tokens
    assert Tokenizer(**kwargs)("") == []


def test_english_stop_words_are_lucenes():
    assert len(ENGLISH_STOP_WORDS) == 33
    assert {"the", "a", "with", "into"} <= ENGLISH_STOP_WORDS


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"stopwords": "english"}, "stopwords"),
        ({"stemmer": "klingon"}, "no 'klingon'"),
    ],
)
def test_bad_arguments_are_named(kwargs, error):
    with pytest.raises(ValueError, match=error):
        Tokenizer(**kwargs)


def test_stemmer_without_pystemmer_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "Stemmer", None)
    with pytest.raises(ImportError, match=r"tallyrank\[stem\]"):
        Tokenizer(stemmer="english")


@pytest.mark.parametrize(
    "kwargs", [{}, {"stopwords": "en"}, {"stopwords": {"b", "a"}, "stemmer": "porter"}]
)
def test_settings_copies_and_pickles_make_the_same_tokenizer(kwargs):
    t = Tokenizer(**kwargs)
    again = Tokenizer(**t.settings())
    for other in (again, copy.deepcopy(t), pickle.loads(pickle.dumps(t))):
        assert other == t
        assert other(TEXT) == t(TEXT)


def test_former_import_paths():
    import tallyrank.integrations
    import tallyrank.integrations._text

    for module in (tallyrank.integrations, tallyrank.integrations._text):
        assert module.Tokenizer is Tokenizer and module.ENGLISH_STOP_WORDS is ENGLISH_STOP_WORDS
