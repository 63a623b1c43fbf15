#!/usr/bin/env python3
"""The selection alone where most scores tie: ties="model" against ties="number".

    taskset -c 2,3 python benchmarks/ties_bench.py [documents]

One million documents (by default) of 1 to 5 tokens from 24 words: every
query's scores fall into a few large groups of equal values.  24 queries of
one and two words, one thread, best of three batches; the cost per posting
the queries read.
"""

import random
import sys
import time

import tallyrank
import tallyrank.arrays


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = random.Random(1)
    words = [f"w{i}" for i in range(24)]
    weights = [1 / (i + 1) for i in range(24)]
    docs = [rng.choices(words, weights, k=rng.randint(1, 5)) for _ in range(size)]
    model = tallyrank.BM25()
    model.set_model(docs)
    queries = [[w] for w in words[:12]] + [[a, b] for a, b in zip(words[:12], words[12:])]
    postings = int(sum(model.df[t] for q in queries for t in q))
    print(f"{size:,} documents, {len(queries)} queries, {postings:,} postings read")
    for n in (10, 1000):
        for ties in ("model", "number"):
            best = float("inf")
            for _ in range(3):
                t = time.perf_counter()
                tallyrank.arrays.get_topk(model, queries, n, threads=1, ties=ties)
                best = min(best, time.perf_counter() - t)
            print(
                f"top {n}, ties={ties!r}: {best * 1e3:.1f} ms, "
                f"{best * 1e9 / postings:.2f} ns per posting"
            )


if __name__ == "__main__":
    main()
