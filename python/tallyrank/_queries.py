"""Weighted queries: a mapping of token to weight in place of a token list."""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping, Sequence
from typing import Any

Token = str | bytes | bytearray
Query = Sequence[Token] | Mapping[Token, float]


def weights_of(query: Mapping[Any, Any]) -> list[float]:
    """The mapping's weights in its order, each a finite real number."""
    out = []
    for token, weight in query.items():
        if isinstance(weight, bool) or not isinstance(weight, numbers.Real):
            raise TypeError(
                f"the weight of query token {token!r} must be a real number, "
                f"not {type(weight).__name__}"
            )
        value = float(weight)
        if not math.isfinite(value):
            raise ValueError(f"the weight of query token {token!r} is {value}, not a finite number")
        out.append(value)
    return out


def split(queries: Sequence[Query]) -> tuple[Any, list[float] | None]:
    """The queries as token lists, and their tokens' weights back to back
    (None when no query is a mapping: every token weighs 1.0)."""
    if isinstance(queries, str | bytes | bytearray | Mapping) or not any(
        isinstance(q, Mapping) for q in queries
    ):
        return queries, None
    tokens: list[Any] = []
    weights: list[float] = []
    for q in queries:
        if isinstance(q, Mapping):
            weights += weights_of(q)
            tokens.append(list(q))
        else:
            tokens.append(q)
            weights += [1.0] * len(q)
    return tokens, weights
