#!/usr/bin/env python3
"""Latency per query and exactness: tallyrank, tantivy and PISA at top 10, 100 and 1000.

    python benchmarks/latency.py --corpora cranfield,100k --cpus 2,3 > latency.md

Rows: tallyrank (the presence model tallyrank.BM25) and tallyrank-lucene
(tallyrank.counts.Lucene), each with the model's order (std::sort's, the
default) and with ties="number", through tallyrank.arrays.get_topk on one
thread; tantivy (block-max WAND, as its searcher runs a query of SHOULD
terms); PISA through pyterrier-pisa, indexing the same token lists (counts
given as they are: no stemmer, no stop words) with its exact algorithms
block_max_maxscore, block_max_wand and maxscore, and maxscore over quantized
scores (precomputed impacts) as a reference that is not exact.

Each (corpus, system) pair runs in a fresh child pinned with taskset to the
given cores.  A child builds its index, answers every query alone, a pass per
n, three passes, and keeps each query's fastest time: the median and p99 in
microseconds, and the mean as queries per second.  "correct top 10" counts
the queries whose 10 results are a correct top 10 (up to ties) under a
float64 computation of the system's own formula: tallyrank's BM25 (presence,
IDF ln(N + 1) - ln(df + 0.5)), Lucene's BM25 for tallyrank-lucene and tantivy
(for tantivy with its fixed k1 = 1.2; its own scores use one-byte document
lengths and float32),
PISA's BM25 (IDF max(1e-6, ln((N - df + 0.5) / (df + 0.5))) times k1 + 1,
float32) for PISA.  Results that stop short of 10 are correct when no other
document matches.
"""

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import numpy as np

import corpora

K1 = 1.5
B = 0.75
TANTIVY_K1 = 1.2
TOPS = (10, 100, 1000)
PASSES = 3
MARK = "RESULT "
TOLERANCE = 1e-12  # relative: the reference sums in another order than the system

PISA_ALGORITHMS = ("block_max_maxscore", "block_max_wand", "maxscore")
SYSTEMS = {
    "tallyrank model order": ("tallyrank", "model"),
    'tallyrank ties="number"': ("tallyrank", "number"),
    "tallyrank-lucene model order": ("tallyrank-lucene", "model"),
    'tallyrank-lucene ties="number"': ("tallyrank-lucene", "number"),
    'tallyrank ties="number", every posting scored': ("tallyrank", "exhaustive"),
    'tallyrank ties="number", MaxScore walk': ("tallyrank", "walk"),
    'tallyrank-lucene ties="number", MaxScore walk': ("tallyrank-lucene", "walk"),
    "tantivy (block-max WAND)": ("tantivy", None),
    **{f"PISA {a}": ("pisa", a) for a in PISA_ALGORITHMS},
    "PISA maxscore quantized (not exact)": ("pisa-quantized", "maxscore"),
}
# Each system's formula and its k1 (tantivy's is fixed).
FORMULA = {
    "tallyrank": ("presence", K1),
    "tallyrank-lucene": ("lucene", K1),
    "tantivy": ("lucene", TANTIVY_K1),
    "pisa": ("pisa", K1),
    "pisa-quantized": ("pisa", K1),
}


# --- systems -------------------------------------------------------------------


def tallyrank_system(kind, ties, docs):
    import tallyrank
    import tallyrank.arrays
    import tallyrank.counts

    if ties in ("walk", "exhaustive"):  # the walk for every query it serves, or for none
        from tallyrank._core import _arrays

        _arrays.set_pruning(ties == "walk")
        ties = "number"
    model = tallyrank.BM25() if kind == "tallyrank" else tallyrank.counts.Lucene()
    model.set_model(docs, k=K1, b=B)
    get_topk = tallyrank.arrays.get_topk

    def topk(query, n):
        return get_topk(model, [query], n, threads=1, ties=ties)[1][0].tolist()

    return topk


def tantivy_system(docs):
    import tantivy
    from systems import TANTIVY_FIELD, tantivy_index

    schema, searcher = tantivy_index(" ".join(doc) for doc in docs)
    should, term = tantivy.Occur.Should, tantivy.Query.term_query
    boolean = tantivy.Query.boolean_query

    def topk(query, n):
        q = boolean([(should, term(schema, TANTIVY_FIELD, t)) for t in query])
        return [a.doc for _, a in searcher.search(q, n, count=False).hits]

    return topk


def make_system(name, docs, folder):
    kind, how = SYSTEMS[name]
    if kind.startswith("tallyrank"):
        return tallyrank_system(kind, how, docs)
    if kind == "tantivy":
        return tantivy_system(docs)
    from systems import pisa_retrieval

    return pisa_retrieval(docs, folder, how, quantized=kind == "pisa-quantized")


# --- exactness -----------------------------------------------------------------


class Formula:
    """Every document's float64 score under one system's formula."""

    def __init__(self, docs, formula, k1):
        self.n = len(docs)
        self.formula = formula
        self.k1 = k1
        self.dl = np.array([len(d) for d in docs], dtype=np.float64)
        self.avgdl = float(self.dl.mean()) if self.n else 0.0
        self.postings = {}
        for i, doc in enumerate(docs):
            for t, c in Counter(doc).items():
                self.postings.setdefault(t, ([], []))
                self.postings[t][0].append(i)
                self.postings[t][1].append(c)

    def scores(self, query):
        out = np.zeros(self.n, dtype=np.float64)
        n, k1 = float(self.n), self.k1
        tokens = dict.fromkeys(query) if self.formula == "pisa" else query
        for t in tokens:
            if t not in self.postings:
                continue
            docs, counts = (np.asarray(x) for x in self.postings[t])
            df = float(len(docs))
            norm = (1.0 - B) + B * self.dl[docs] / self.avgdl
            if self.formula == "presence":
                idf = math.log(n + 1.0) - math.log(df + 0.5)
                out[docs] += (k1 + 1.0) / (1.0 + k1 * norm) * idf
            else:
                f = counts.astype(np.float64)
                if self.formula == "lucene":
                    idf = math.log(1.0 + (n - df + 0.5) / (df + 0.5))
                else:
                    idf = max(1e-6, math.log((n - df + 0.5) / (df + 0.5))) * (1.0 + k1)
                out[docs] += idf * f / (f + k1 * norm)
        return out

    def correct(self, query, got, n=10):
        """Whether `got` (best first) is a correct top n of the query, up to ties."""
        scores = self.scores(query)
        if len(set(got)) != len(got) or len(got) > n:
            return False
        matched = int(np.count_nonzero(scores))
        if len(got) < min(n, self.n) and len(got) < matched:
            return False
        want = np.sort(scores)[::-1][: len(got)]
        have = scores[np.asarray(got, dtype=np.int64)] if got else np.zeros(0)

        def same(a, b):
            return abs(a - b) <= TOLERANCE * max(1.0, abs(a), abs(b))

        in_order = all(
            have[i] >= have[i + 1] or same(have[i], have[i + 1]) for i in range(len(have) - 1)
        )
        return in_order and all(same(a, b) for a, b in zip(np.sort(have)[::-1], want, strict=True))


# --- child ---------------------------------------------------------------------


def child(args):
    docs, queries, info = corpora.load(args.corpus, args.seed, args.cranfield_dir)
    with tempfile.TemporaryDirectory() as folder:
        t = time.perf_counter()
        topk = make_system(args.child, docs, Path(folder) / "index")
        build_s = time.perf_counter() - t
        topk(queries[0], 1)  # first use outside the timings
        result = {"system": args.child, "corpus": args.corpus, "build_s": build_s, "tops": {}}
        rows10 = None
        for n in TOPS:
            n_eff = min(n, len(docs))
            best = [math.inf] * len(queries)
            for _ in range(PASSES):
                for i, q in enumerate(queries):
                    t = time.perf_counter_ns()
                    row = topk(q, n_eff)
                    best[i] = min(best[i], time.perf_counter_ns() - t)
                    if n == 10:
                        rows10 = rows10 or [None] * len(queries)
                        rows10[i] = row
            us = sorted(x / 1000 for x in best)
            result["tops"][n] = {
                "median_us": statistics.median(us),
                "p99_us": us[min(len(us) - 1, math.ceil(0.99 * len(us)) - 1)],
                "qps": len(us) / (sum(us) / 1e6),
            }
    formula = Formula(docs, *FORMULA[SYSTEMS[args.child][0]])
    result["correct10"] = sum(formula.correct(q, r) for q, r in zip(queries, rows10, strict=True))
    result["queries"] = len(queries)
    result["docs"] = info["docs"]
    print(MARK + json.dumps(result), flush=True)


# --- parent --------------------------------------------------------------------


def run_child(name, corpus, args):
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", name, "--corpus", corpus]
    cmd += ["--seed", str(args.seed)]
    if args.cranfield_dir:
        cmd += ["--cranfield-dir", str(args.cranfield_dir)]
    if args.cpus:
        cmd = ["taskset", "-c", args.cpus, *cmd]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout)
    for line in run.stdout.splitlines():
        if line.startswith(MARK):
            return json.loads(line[len(MARK) :])
    tail = (run.stderr.strip().splitlines() or ["no output"])[-1]
    return {"system": name, "corpus": corpus, "failed": f"exit {run.returncode}: {tail}"}


def table(results, corpus):
    rows = [r for r in results if r["corpus"] == corpus]
    ref = next((r for r in rows if r["system"].startswith("tantivy") and "tops" in r), None)
    head = "| system | correct top 10 |"
    rule = "|---|---:|"
    for n in TOPS:
        head += f" top {n}: median / p99 µs | q/s ÷ tantivy |"
        rule += "---:|---:|"
    out = [head, rule]
    for r in rows:
        if "failed" in r:
            out.append(f"| {r['system']} | failed: {r['failed']} |" + " |" * (2 * len(TOPS)))
            continue
        line = f"| {r['system']} | {r['correct10']}/{r['queries']} |"
        for n in TOPS:
            t = r["tops"][str(n)]
            ratio = t["qps"] / ref["tops"][str(n)]["qps"] if ref else math.nan
            line += f" {t['median_us']:,.0f} / {t['p99_us']:,.0f} | {ratio:.2f} |"
        out.append(line)
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--corpora", default="cranfield,100k")
    p.add_argument("--systems", default=";".join(SYSTEMS), help="row names, separated by ;")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--cranfield-dir", type=Path, default=None)
    p.add_argument("--cpus", default="", help="taskset's list of cores for every child")
    p.add_argument("--timeout", type=float, default=1800)
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--corpus", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
        return
    names = [s.strip() for s in args.systems.split(";") if s.strip()]
    unknown = [s for s in names if s not in SYSTEMS]
    if unknown:
        p.error(f"unknown systems {unknown}; choose from {list(SYSTEMS)}")
    results = []
    for corpus in (corpora.canonical(c) for c in args.corpora.split(",")):
        for name in names:
            print(f"{corpus}: {name} ...", file=sys.stderr, flush=True)
            results.append(run_child(name, corpus, args))
    print(f"One run on {platform.processor() or platform.machine()}, children pinned to cores")
    print(
        f"{args.cpus or 'any'} (os.cpu_count() {os.cpu_count()}), one thread, "
        f"k1 {K1} (tantivy {TANTIVY_K1}), b {B}.\n"
    )
    for corpus in dict.fromkeys(r["corpus"] for r in results):
        first = next(r for r in results if r["corpus"] == corpus and "docs" in r)
        print(f"### {corpus}: {first['docs']:,} documents, {first['queries']} queries\n")
        print(table(results, corpus) + "\n")


if __name__ == "__main__":
    main()
