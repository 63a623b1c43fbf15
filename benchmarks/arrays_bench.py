#!/usr/bin/env python3
"""tallyrank.arrays against bm25s: full score arrays, and top 10 on one and
two threads.

    python benchmarks/arrays_bench.py --corpora 100k,1M > arrays.md

For each corpus, tallyrank and bm25s run in fresh child processes (this
script with --child), so each memory figure belongs to one system. Timed:

- scores: all scores of the 200 queries. tallyrank.arrays.get_scores (one
  float64 array) with 1 and 2 threads, the list method get_scores where its
  lists fit, and bm25s's get_scores called once per query (a float32 array
  each). Growth is the peak RSS of the call above the RSS before it, the
  result included (which is kept, as a caller would).
- top 10: tallyrank.arrays.get_topk with threads=1 and threads=2, the list
  method get_topk, and bm25s retrieve with n_threads=1 and 2; best of up to
  five runs while they stay short.

BM25 with k1 = 1.5, b = 0.75 on benchmarks/corpora.py's synthetic corpora.
"""

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import time

from memory import release_free_memory, reset_peak, status_kib

import corpora

K1, B, TOP = 1.5, 0.75, 10
MARK = "RESULT "
REPEAT_WHILE_S = 2.0
MAX_REPEATS = 5
# The list method's result is 200 x N Python floats: past this many it is skipped.
LIST_SCORES_MAX = 200 * 200_000


def best_time(call):
    """The best time of up to MAX_REPEATS runs, and the CPU time the process
    used per wall second over all of them (2.0 = both cores busy)."""
    times = []
    cpu_start = os.times()
    while len(times) < MAX_REPEATS and sum(times) < REPEAT_WHILE_S:
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    cpu_end = os.times()
    cpu = (cpu_end.user - cpu_start.user) + (cpu_end.system - cpu_start.system)
    return min(times), cpu / sum(times)


def measured(call):
    """(result, seconds, MiB of peak RSS growth over the call)."""
    gc.collect()
    release_free_memory()
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    return result, seconds, (status_kib("VmHWM") - before) / 1024


def tallyrank_child(docs, queries):
    import tallyrank
    from tallyrank import arrays

    start = time.perf_counter()
    model = tallyrank.BM25()
    model.set_model(docs, k=K1, b=B)
    out = {"build_s": time.perf_counter() - start}
    for threads in (1, 2):
        scores, s, grown = measured(lambda t=threads: arrays.get_scores(model, queries, threads=t))
        out[f"scores_t{threads}"] = {
            "s": s,
            "growth_mib": grown,
            "result_mib": scores.nbytes / 2**20,
        }
        del scores
    if len(queries) * len(docs) <= LIST_SCORES_MAX:
        lists, s, grown = measured(lambda: model.get_scores(queries))
        out["scores_lists"] = {"s": s, "growth_mib": grown}
        del lists
    for threads in (1, 2):
        out[f"top_t{threads}"] = best_time(
            lambda t=threads: arrays.get_topk(model, queries, TOP, threads=t)
        )
    out["top_lists"] = best_time(lambda: model.get_topk(queries, TOP))
    return out


def bm25s_child(docs, queries):
    import bm25s

    start = time.perf_counter()
    model = bm25s.BM25(k1=K1, b=B)
    model.index(docs, show_progress=False)
    out = {"build_s": time.perf_counter() - start}
    scores, s, grown = measured(lambda: [model.get_scores(q) for q in queries])
    out["scores"] = {
        "s": s,
        "growth_mib": grown,
        "result_mib": sum(a.nbytes for a in scores) / 2**20,
        "dtype": str(scores[0].dtype),
    }
    del scores
    for threads in (1, 2):
        out[f"top_t{threads}"] = best_time(
            lambda t=threads: model.retrieve(queries, k=TOP, show_progress=False, n_threads=t)
        )
    return out


CHILDREN = {"tallyrank": tallyrank_child, "bm25s": bm25s_child}


def child(system, corpus, seed):
    docs, queries, _ = corpora.load(corpus, seed)
    result = CHILDREN[system](docs, queries)
    print(MARK + json.dumps(result), flush=True)


def run_child(system, corpus, seed):
    print(f"{corpus}: {system} ...", file=sys.stderr, flush=True)
    proc = subprocess.run(
        [sys.executable, __file__, "--child", system, "--corpus", corpus, "--seed", str(seed)],
        capture_output=True,
        text=True,
    )
    for line in proc.stdout.splitlines():
        if line.startswith(MARK):
            return json.loads(line[len(MARK) :])
    raise RuntimeError(f"{system} on {corpus} failed:\n{proc.stderr[-3000:]}")


def report(results):
    print(
        f"Machine: {platform.processor() or platform.machine()}, "
        f"{len(os.sched_getaffinity(0))} usable cores, load average "
        f"{os.getloadavg()[0]:.1f} at the end; Python {platform.python_version()}.\n"
    )
    print("All scores of 200 queries (growth: peak RSS over the call, result included):\n")
    print("| corpus | call | time (s) | growth (MiB) | result (MiB) |")
    print("|---|---|---:|---:|---:|")
    for corpus, r in results.items():
        t, b = r["tallyrank"], r["bm25s"]
        for threads in (1, 2):
            x = t[f"scores_t{threads}"]
            print(
                f"| {corpus} | tallyrank.arrays.get_scores, threads={threads} | {x['s']:.3f} "
                f"| {x['growth_mib']:,.0f} | {x['result_mib']:,.0f} |"
            )
        if "scores_lists" in t:
            x = t["scores_lists"]
            print(
                f"| {corpus} | tallyrank get_scores (lists) | {x['s']:.3f} "
                f"| {x['growth_mib']:,.0f} | |"
            )
        x = b["scores"]
        print(
            f"| {corpus} | bm25s get_scores per query ({x['dtype']}) | {x['s']:.3f} "
            f"| {x['growth_mib']:,.0f} | {x['result_mib']:,.0f} |"
        )
    print(
        "\nTop 10 of 200 queries, queries per second (CPU: process CPU seconds per wall second):\n"
    )
    print(
        "| corpus | tallyrank arrays, 1 thread (CPU) | 2 threads (CPU) | 2 ÷ 1 | get_topk (lists) "
        "| bm25s retrieve, n_threads=1 | n_threads=2 (CPU) | tallyrank ÷ bm25s, 2 threads |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for corpus, r in results.items():
        t, b = r["tallyrank"], r["bm25s"]

        def qps(x):
            return 200 / x[0]

        print(
            f"| {corpus} | {qps(t['top_t1']):,.0f} ({t['top_t1'][1]:.2f}) "
            f"| {qps(t['top_t2']):,.0f} ({t['top_t2'][1]:.2f}) "
            f"| {qps(t['top_t2']) / qps(t['top_t1']):.2f}× | {qps(t['top_lists']):,.0f} "
            f"| {qps(b['top_t1']):,.0f} | {qps(b['top_t2']):,.0f} ({b['top_t2'][1]:.2f}) "
            f"| {qps(t['top_t2']) / qps(b['top_t2']):.1f}× |"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpora", default="100k,1M")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json")
    parser.add_argument("--child", choices=CHILDREN)
    parser.add_argument("--corpus")
    args = parser.parse_args()
    if args.child:
        return child(args.child, args.corpus, args.seed)
    results = {}
    for name in args.corpora.split(","):
        corpus = corpora.canonical(name)
        results[corpus] = {s: run_child(s, corpus, args.seed) for s in CHILDREN}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    report(results)


if __name__ == "__main__":
    main()
