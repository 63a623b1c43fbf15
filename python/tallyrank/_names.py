"""Names in messages: the known name nearest to a mistaken one."""

from __future__ import annotations

import difflib
from collections.abc import Iterable

# rank_bm25's and bm25s's names for the parameters, as the models call them
_ALIASES = {"k1": "k", "epsilon": "eps"}


def nearest(name: str, known: Iterable[str]) -> str:
    """ "; did you mean 'x'?" for the known name nearest to `name`, or "" when
    none is near."""
    names = list(known)
    alias = _ALIASES.get(name)
    if alias in names:
        return f"; did you mean {alias!r}?"
    close = difflib.get_close_matches(name, names, n=1, cutoff=0.5)
    return f"; did you mean {close[0]!r}?" if close else ""


def unknown_parameter(where: str, name: str, known: Iterable[str]) -> str:
    """The message of a keyword `where` does not take: the nearest one, and
    those it takes."""
    names = list(known)
    takes = ", ".join(names) if names else "none"
    return f"{where} got an unexpected keyword argument {name!r}{nearest(name, names)} (it takes: {takes})"
