#!/usr/bin/env python3
"""tallyrank's query cost by selection path.

After scoring, a top-n query takes one of these paths:

- tie-free: its n best scores are strictly decreasing and above every other
  score, so no tie needs breaking;
- ties: std::sort's order decides, and selection follows the sort on the
  documents that hold a query term (the others all score the fill);
- no known term: every document scores the same; the answer is the first n
  places of the sort of N equal scores;
- NaN: a query term whose IDF is NaN makes every score NaN, which go last in
  document order.

The corpus queries are classified from the model's own scores, each group is
timed as one get_topk batch, and its cost is given per posting (the summed
document frequencies of its query tokens) and per query.

run.py calls measure() in its tallyrank child and report() in the parent; on
its own this script builds the BM25 model of each synthetic corpus and prints
the table:

    python benchmarks/paths.py --corpora 100k,1m
"""

import argparse
import math
import os
import sys
import time

import numpy as np

NO_TERM_QUERIES = 50
NO_TERM = "\x00 no such term"
NAN_QUERIES = 50
REPEAT_WHILE_S = 2.0
MAX_REPEATS = 5
GROUPS = ("tie-free", "ties", "no known term", "NaN")


def classify(model, query, n):
    """'tie-free' or 'ties' for one query, from its dense scores."""
    scores = np.asarray(model.get_scores([query])[0])
    scores = scores[~np.isnan(scores)]
    top = -np.sort(-scores)[: n + 1]
    return GROUPS[0] if top.size >= n and np.all(top[:-1] > top[1:]) else GROUPS[1]


def best_time(call):
    """The fastest of a few runs of call(), in seconds."""
    times = []
    while len(times) < MAX_REPEATS and sum(times) < REPEAT_WHILE_S:
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def measure(model, queries, n):
    """Per path: queries, postings read and the best batch time. The NaN
    path sets one IDF to NaN, so it runs last; the model is changed."""
    df = model.df
    groups = {}
    for query in queries:
        group = groups.setdefault(classify(model, query, n), {"queries": [], "postings": 0})
        group["queries"].append(query)
        group["postings"] += sum(df.get(token, 0) for token in query)
    groups[GROUPS[2]] = {"queries": [[NO_TERM]] * NO_TERM_QUERIES, "postings": 0}
    # NaN: the corpus queries with their first term's IDF made NaN
    nan_queries = [q for q in queries if q and q[0] in df][:NAN_QUERIES]
    if nan_queries:
        groups[GROUPS[3]] = {
            "queries": nan_queries,
            "postings": sum(df.get(t, 0) for q in nan_queries for t in q),
        }
    out = {"docs": model.doc_n, "load": os.getloadavg()[0], "groups": {}}
    for name in GROUPS:
        group = groups.get(name)
        if group is None:
            continue
        if name == GROUPS[3]:
            idf = model.idf
            for q in group["queries"]:
                idf[q[0]] = math.nan
            model.idf = idf
        batch = group["queries"]
        seconds = best_time(lambda batch=batch: model.get_topk(batch, n))
        out["groups"][name] = {
            "queries": len(batch),
            "postings": int(group["postings"]),
            "seconds": seconds,
        }
    return out


def table(measured):
    """Markdown lines for {corpus: measure() result}."""
    rows = []
    for corpus, p in measured.items():
        for name in GROUPS:
            g = p["groups"].get(name)
            if g is None:
                continue
            per_query = g["seconds"] / g["queries"]
            ns = f"{g['seconds'] / g['postings'] * 1e9:.1f}" if g["postings"] else "—"
            rows.append(
                f"| {corpus} | {name} | {g['queries']} | {g['postings'] / g['queries']:,.0f} "
                f"| {per_query * 1e6:,.1f} | {ns} | {p['load']:.1f} |"
            )
    if not rows:
        return []
    return [
        "| corpus | path | queries | postings/query | µs/query | ns/posting | load |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: |",
        *rows,
    ]


def report(results, corpus_names):
    """The path table of run.py's report, for every corpus with a tallyrank result."""
    measured = {}
    for corpus in corpus_names:
        r = results.get(corpus, {}).get("tallyrank", {})
        if r.get("status") == "ok" and "paths" in r:
            measured[corpus] = r["paths"]
    lines = table(measured)
    if not lines:
        return []
    return [
        "",
        "## tallyrank by selection path",
        "",
        "Queries grouped by the path they take (benchmarks/paths.py); each group timed as "
        "one get_topk batch, best of up to 5 runs; load is the 1-minute load average.",
        "",
        *lines,
    ]


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import corpora
    import tallyrank

    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpora", default="100k,1m", help="synthetic corpora (default: 100k,1m)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--n", type=int, default=10, help="top n (default: 10)")
    args = p.parse_args()
    measured = {}
    for name in args.corpora.split(","):
        docs, queries, _ = corpora.load(corpora.canonical(name), args.seed)
        model = tallyrank.BM25()
        model.set_model(docs, k=1.5, b=0.75)
        del docs
        measured[name] = measure(model, queries, min(args.n, model.doc_n))
        print(f"{name} done", file=sys.stderr, flush=True)
    print("\n".join(table(measured)))


if __name__ == "__main__":
    main()
