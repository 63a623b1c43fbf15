#!/usr/bin/env python3
"""Top 10 by number over a filter: the walk against scoring every posting.

    taskset -c 2,3 python benchmarks/filter_bench.py [documents]

The synthetic corpus of latency.py (100,000 documents by default) and its
200 queries of 4 mid-frequency terms; doc_ids a random mask keeping a share
of the documents. One thread, best of three batches, microseconds a query:
every posting scored, the walk for every query, and the default choice.
"""

import sys
import time

import numpy as np

import corpora
import tallyrank
import tallyrank.arrays
import tallyrank.counts
from tallyrank._core import _arrays

SHARES = (0.0005, 0.005, 0.05, 0.2, 0.5, 1.0)


def per_query(model, queries, mask, walk):
    _arrays.set_pruning(walk)
    try:
        best = float("inf")
        for _ in range(3):
            t = time.perf_counter()
            tallyrank.arrays.get_topk(model, queries, 10, doc_ids=mask, threads=1, ties="number")
            best = min(best, time.perf_counter() - t)
    finally:
        _arrays.set_pruning(None)
    return best / len(queries) * 1e6


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    docs, queries, info = corpora.synthetic(size)
    postings = info["query_postings"] / len(queries)
    print(f"{size:,} documents, {postings:,.0f} postings a query\n")
    print("| model | share kept | kept ÷ postings | every posting µs | walk µs | default µs |")
    print("|---|---:|---:|---:|---:|---:|")
    rng = np.random.default_rng(0)
    masks = [rng.random(size) < share for share in SHARES]
    for cls in (tallyrank.BM25, tallyrank.counts.Lucene):
        model = cls()
        model.set_model(docs)
        for share, mask in zip(SHARES, masks, strict=True):
            times = [per_query(model, queries, mask, walk) for walk in (False, True, None)]
            print(
                f"| {cls.__name__} | {share:g} | {mask.sum() / postings:.3f} | "
                + " | ".join(f"{t:.1f}" for t in times)
                + " |"
            )


if __name__ == "__main__":
    main()
