"""Text to tokens for the models: the tokenizer of the retrievers, the
command line and the examples.

The models take documents and queries already split into tokens and compare
tokens as exact strings. :class:`Tokenizer` makes those tokens from text the
same way for documents and queries::

    from tallyrank.text import Tokenizer

    tokenize = Tokenizer()                        # lower-case, split on non-alphanumerics
    tokenize("Laminar flow, over a flat-plate")   # ['laminar', 'flow', 'over', 'a', 'flat', 'plate']
    Tokenizer(stopwords="en", stemmer="english")("The shells buckled")  # ['shell', 'buckl']

It needs nothing beyond the standard library, except PyStemmer for stemming
(``pip install '.[stem]'``). It is also importable as
``tallyrank.integrations.Tokenizer``.
"""

from __future__ import annotations

import importlib
import re
import threading
from collections.abc import Iterable
from typing import Any

__all__ = ["ENGLISH_STOP_WORDS", "Tokenizer"]

#: Lucene's English stop words (also bm25s's "en" list).
ENGLISH_STOP_WORDS: frozenset[str] = frozenset(
    "a an and are as at be but by for if in into is it no not of on or such "
    "that the their then there these they this to was will with".split()
)

_WORD = re.compile(r"[^\W_]+")  # runs of letters and digits (str.isalnum)


class Tokenizer:
    """Text to tokens: lower-cased, split on every character that is not a
    letter or a digit, then (optionally) stop words dropped and the rest
    stemmed.

    ``stopwords``: ``"en"`` for :data:`ENGLISH_STOP_WORDS`, any collection of
    words (compared lower-cased), or None for none. ``stemmer``: the name of a
    Snowball algorithm of PyStemmer (``"english"``, ``"porter"``, ``"french"``,
    ...; ``pip install 'tallyrank[stem]'``), or None for none.

    Nothing is downloaded. A tokenizer may be called from several threads at
    once (each thread gets a stemmer of its own).
    """

    def __init__(self, *, stopwords: str | Iterable[str] | None = None, stemmer: str | None = None):
        if stopwords is None:
            self._stopwords: frozenset[str] = frozenset()
        elif isinstance(stopwords, str):
            if stopwords != "en":
                raise ValueError(f'stopwords: "en" or a collection of words, not {stopwords!r}')
            self._stopwords = ENGLISH_STOP_WORDS
        else:
            self._stopwords = frozenset(w.lower() for w in stopwords)
        self._stopwords_setting: str | None = stopwords if isinstance(stopwords, str) else None
        self._stemmer_name = stemmer
        self._local = threading.local()
        if stemmer is not None:
            self._stemmer()  # an unknown algorithm or a missing PyStemmer fails here

    def __call__(self, text: str) -> list[str]:
        """The tokens of ``text``, in order."""
        words = _WORD.findall(text.lower())
        if self._stopwords:
            words = [w for w in words if w not in self._stopwords]
        if self._stemmer_name is not None:
            words = self._stemmer().stemWords(words)
        return words

    def _stemmer(self) -> Any:
        stemmer = getattr(self._local, "stemmer", None)
        if stemmer is None:
            try:
                Stemmer = importlib.import_module("Stemmer")
            except ImportError as e:
                raise ImportError(
                    "Tokenizer(stemmer=...) needs PyStemmer: pip install 'tallyrank[stem]'"
                ) from e
            try:
                stemmer = self._local.stemmer = Stemmer.Stemmer(self._stemmer_name)
            except KeyError:
                known = ", ".join(Stemmer.algorithms())
                raise ValueError(
                    f"stemmer: PyStemmer has no {self._stemmer_name!r}; it has {known}"
                ) from None
        return stemmer

    # copies and pickles leave the per-thread stemmers behind
    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        del state["_local"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._local = threading.local()

    def settings(self) -> dict[str, Any]:
        """The keyword arguments that make this tokenizer again, as JSON values:
        ``Tokenizer(**t.settings()) == t``."""
        stopwords: str | list[str] | None = self._stopwords_setting
        if stopwords is None and self._stopwords:
            stopwords = sorted(self._stopwords)
        return {"stopwords": stopwords, "stemmer": self._stemmer_name}

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Tokenizer):
            return NotImplemented
        return (self._stopwords, self._stemmer_name) == (other._stopwords, other._stemmer_name)

    def __hash__(self) -> int:
        return hash((self._stopwords, self._stemmer_name))

    def __repr__(self) -> str:
        s = self.settings()
        stopwords = s["stopwords"] if not isinstance(s["stopwords"], list) else "[...]"
        return f"Tokenizer(stopwords={stopwords!r}, stemmer={s['stemmer']!r})"
