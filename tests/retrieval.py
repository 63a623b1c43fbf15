"""What the retriever tests share: a small corpus, the guard of the tests
that need the count-aware classes, and helpers."""

import asyncio

import pytest

import reference_counts as rc
import tallyrank
import tallyrank.arrays

TEXTS = [
    "Laminar flow over a flat plate.",
    "Turbulent flow: flow separation and flow control.",
    "Shock waves at supersonic speed.",
    "The boundary layer of a wing in laminar flow.",
    "Heat transfer in a pipe.",
    "Shock waves at supersonic speed.",
    "",
]

needs_counts = pytest.mark.skipif(
    not hasattr(tallyrank._core, "_counts"),
    reason="this build has no count-aware classes (tallyrank._core._counts)",
)


def record_topk_calls(monkeypatch):
    """A list that gets (number of queries, threads) for each call of
    tallyrank.arrays.get_topk from now on."""
    calls = []
    real = tallyrank.arrays.get_topk

    def get_topk(model, queries, n, **kwargs):
        calls.append((len(queries), kwargs["threads"]))
        return real(model, queries, n, **kwargs)

    monkeypatch.setattr(tallyrank.arrays, "get_topk", get_topk)
    return calls


def check_against_peer(hits, theirs, rel):
    """hits, (document number, score) best first, are the documents a peer
    scores above 0, with its scores within rel, best first but where two
    scores are within rel."""
    assert len(hits) == sum(s > 0 for s in theirs)
    for (i, score), best in zip(hits, sorted(theirs, reverse=True)):
        assert rc.close(score, theirs[i], rel) and rc.close(score, best, rel)


def all_at_once(coroutine_function, queries):
    """coroutine_function(query) for every query, run concurrently; the
    results in query order."""

    async def gather():
        return await asyncio.gather(*(coroutine_function(q) for q in queries))

    return asyncio.run(gather())
