"""The tokenizer's former home: it is :mod:`tallyrank.text` now."""

from ..text import ENGLISH_STOP_WORDS, Tokenizer

__all__ = ["ENGLISH_STOP_WORDS", "Tokenizer"]
