#!/usr/bin/env python3
"""Latency per query and exactness: tallyrank, tantivy and PISA at top 10, 100 and 1000.

    python benchmarks/latency.py --corpora cranfield,100k --cpus 12,13 > latency.md

The rows here are shared by run.py (built corpora) and living.py (the
streamed index, mapped): tallyrank (the presence model tallyrank.BM25) and
tallyrank-lucene (tallyrank.counts.Lucene), each with the model's order
(std::sort's, the default) and with ties="number", through
tallyrank.arrays.get_topk on one thread; tantivy (block-max WAND, as its
searcher runs a query of SHOULD terms); PISA through pyterrier-pisa,
indexing the same token lists (counts given as they are: no stemmer, no
stop words) with its exact algorithms block_max_maxscore, block_max_wand
and maxscore, and maxscore over quantized scores (precomputed impacts) as a
reference that is not exact.

Each (corpus, system) pair runs in a fresh child pinned to the given cores
(os.sched_setaffinity, as taskset); a system's rows share its index.  Each
row answers every query alone, a pass per n, three passes, and keeps each
query's fastest time: the median and p99 in microseconds, and the mean as
queries per second.  "correct top 10" counts the queries whose 10 results
are a correct top 10 (up to ties) under a float64 computation of the
system's own formula: tallyrank's BM25 (presence, IDF ln(N + 1) -
ln(df + 0.5)), Lucene's BM25 for tallyrank-lucene and tantivy (for tantivy
with its fixed k1 = 1.2; its own scores use one-byte document lengths and
float32), PISA's BM25 (IDF max(1e-6, ln((N - df + 0.5) / (df + 0.5))) times
k1 + 1, float32) for PISA.  Results that stop short of 10 are correct when
no other document matches.  tallyrank's rows are also compared with a sort
of its own get_scores (score descending, number ascending): the scores to
the bit, and for ties="number" the numbers too.  With two cores or more the
tallyrank children also time the whole batch with ties="number" on one and
on two threads.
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
from systems import K1, B

import corpora

TANTIVY_K1 = 1.2
TOPS = (10, 100, 1000)
PASSES = 3
BATCH_PASSES = 3
MARK = "RESULT "
TOLERANCE = 1e-12  # relative: the reference sums in another order than the system

PISA_ALGORITHMS = ("block_max_maxscore", "block_max_wand", "maxscore")
TANTIVY_ROW = "tantivy (block-max WAND)"
PISA_ROW = "PISA block_max_maxscore"
# Row name -> (system, how).  Rows of one system run in one child, on one index.
SYSTEMS = {
    "tallyrank model order": ("tallyrank", "model"),
    'tallyrank ties="number"': ("tallyrank", "number"),
    "tallyrank-lucene model order": ("tallyrank-lucene", "model"),
    'tallyrank-lucene ties="number"': ("tallyrank-lucene", "number"),
    TANTIVY_ROW: ("tantivy", None),
    **{f"PISA {a}": ("pisa", a) for a in PISA_ALGORITHMS},
    "PISA maxscore quantized (not exact)": ("pisa-quantized", "maxscore"),
    # tallyrank's private switch of the pruned walk: for every query it serves, or for none
    'tallyrank ties="number", every posting scored': ("tallyrank", "exhaustive"),
    'tallyrank ties="number", MaxScore walk': ("tallyrank", "walk"),
    'tallyrank-lucene ties="number", MaxScore walk': ("tallyrank-lucene", "walk"),
}
DEFAULT_ROWS = tuple(list(SYSTEMS)[:9])
# Each system's formula and its k1 (tantivy's is fixed).
FORMULA = {
    "tallyrank": ("presence", K1),
    "tallyrank-lucene": ("lucene", K1),
    "tantivy": ("lucene", TANTIVY_K1),
    "pisa": ("pisa", K1),
    "pisa-quantized": ("pisa", K1),
}


def child_system(row):
    """The child that answers a row: quantized PISA shares PISA's index."""
    kind = SYSTEMS[row][0]
    return "pisa" if kind == "pisa-quantized" else kind


def parse_cpus(text):
    """taskset's list ("12,13", "4-7") as a set of cores; empty: no pinning."""
    out = set()
    for part in filter(None, (p.strip() for p in (text or "").split(","))):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def pinned(cpus):
    """subprocess's preexec_fn that pins the child (and all it starts) to `cpus`."""
    cores = parse_cpus(cpus)
    return (lambda: os.sched_setaffinity(0, cores)) if cores else None


def spawn(cmd, cpus, timeout):
    """Run a child pinned to `cpus`; (returncode, stdout, stderr), or None past the timeout."""
    try:
        run = subprocess.run(
            cmd, capture_output=True, text=True, timeout=timeout, preexec_fn=pinned(cpus)
        )
    except subprocess.TimeoutExpired:
        return None
    return run.returncode, run.stdout, run.stderr


# --- exactness -----------------------------------------------------------------


class Formula:
    """Every document's float64 score under one system's formula, for the
    query terms it was given the postings of.

    `lengths`: each document's token count; `postings`: term -> (document
    numbers, counts), both arrays."""

    def __init__(self, lengths, postings, formula, k1):
        self.dl = np.asarray(lengths, dtype=np.float64)
        self.n = self.dl.size
        self.avgdl = float(self.dl.mean()) if self.n else 0.0
        self.postings = postings
        self.formula = formula
        self.k1 = k1

    @staticmethod
    def postings_of(docs, terms):
        """(lengths, postings) of a corpus held as lists, for `terms` only."""
        terms = set(terms)
        lists = {}
        lengths = np.empty(len(docs), dtype=np.int64)
        for i, doc in enumerate(docs):
            lengths[i] = len(doc)
            mine = [t for t in doc if t in terms]
            for t, c in Counter(mine).items():
                lists.setdefault(t, ([], []))
                lists[t][0].append(i)
                lists[t][1].append(c)
        return lengths, {t: (np.asarray(d), np.asarray(c)) for t, (d, c) in lists.items()}

    def scores(self, query):
        out = np.zeros(self.n, dtype=np.float64)
        n, k1 = float(self.n), self.k1
        tokens = dict.fromkeys(query) if self.formula == "pisa" else query
        for t in tokens:
            if t not in self.postings:
                continue
            docs, counts = self.postings[t]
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

    def correct(self, query, got, n=10, scores=None):
        """Whether `got` (best first) is a correct top n of the query, up to
        ties (`scores`: the query's, if already at hand)."""
        if scores is None:
            scores = self.scores(query)
        if len(set(got)) != len(got) or len(got) > n:
            return False
        if any(not 0 <= d < self.n for d in got):
            return False
        matched = int(np.count_nonzero(scores))
        if len(got) < min(n, self.n) and len(got) < matched:
            return False
        k = len(got)
        want = -np.sort(-np.partition(scores, self.n - k)[self.n - k :]) if k else np.zeros(0)
        have = scores[np.asarray(got, dtype=np.int64)] if got else np.zeros(0)

        def same(a, b):
            return abs(a - b) <= TOLERANCE * max(1.0, abs(a), abs(b))

        in_order = all(
            have[i] >= have[i + 1] or same(have[i], have[i + 1]) for i in range(len(have) - 1)
        )
        return in_order and all(same(a, b) for a, b in zip(np.sort(have)[::-1], want, strict=True))


def count_correct(results, formulas):
    """Sets each result's "correct10" from its "rows10"; `formulas(kind)` ->
    Formula.  Each query is scored once per formula, for all its rows."""
    by_formula = {}
    for r in results:
        if "rows10" in r:
            r["correct10"] = 0
            by_formula.setdefault(FORMULA[SYSTEMS[r["system"]][0]], []).append(r)
    for rows in by_formula.values():
        f = formulas(SYSTEMS[rows[0]["system"]][0])
        ties, postings = [], []
        for i, q in enumerate(rows[0]["queries_asked"]):
            scores = f.scores(q)
            for r in rows:
                r["correct10"] += f.correct(q, r["rows10"][i], scores=scores)
            k = min(11, f.n)
            top = np.sort(np.partition(scores, f.n - k)[f.n - k :])
            ties.append(bool(np.any(top[1:] == top[:-1])))
            postings.append(sum(len(f.postings[t][0]) for t in set(q) if t in f.postings))
        for r in rows:
            tops = r["tops"]  # int keys in the child, str once read back from JSON
            r["ties10"] = split_by_ties(tops.get(10, tops.get("10"))["us"], ties, postings)


def split_by_ties(us, ties, postings):
    """Median µs and ns per posting of the top-10 queries whose 11 best scores
    are all distinct ("tie-free") and of the others ("ties")."""
    out = {"queries_with_ties": sum(ties)}
    for name, want in (("tie_free", False), ("ties", True)):
        mine = [i for i, tied in enumerate(ties) if tied == want]
        read = sum(postings[i] for i in mine)
        out[name] = {
            "median_us": statistics.median([us[i] for i in mine]) if mine else None,
            "ns_per_posting": sum(us[i] for i in mine) * 1e3 / read if read else None,
        }
    return out


def sorted_top(scores, n):
    """Document numbers of the n best scores, score descending, number
    ascending, NaN last (among them by number)."""
    size = scores.size
    k = min(n, size)
    nan = np.isnan(scores)
    if nan.any():
        order = np.lexsort((np.arange(size), -np.where(nan, -np.inf, scores), nan))
        return order[:k]
    if k == 0:
        return np.zeros(0, dtype=np.int64)
    v = np.partition(scores, size - k)[size - k]
    above = np.flatnonzero(scores > v)
    cand = np.concatenate([above, np.flatnonzero(scores == v)[: k - above.size]])
    return cand[np.lexsort((cand, -scores[cand]))]


# --- rows of a system ----------------------------------------------------------


def tallyrank_make(model):
    """make(kind, how) -> (topk, exact, None) over a built or opened tallyrank
    model; exact(query, n) gives (scores, numbers) as get_topk does."""
    import tallyrank.arrays

    get_topk = tallyrank.arrays.get_topk

    def make(kind, how):
        ties = how
        if how in ("walk", "exhaustive"):
            from tallyrank._core import _arrays

            _arrays.set_pruning(how == "walk")
            ties = "number"
        else:
            try:
                from tallyrank._core import _arrays

                _arrays.set_pruning(None)
            except (ImportError, AttributeError):
                pass

        def exact(query, n):
            s, d = get_topk(model, [query], n, threads=1, ties=ties)
            return s[0], d[0]

        def topk(query, n):
            return get_topk(model, [query], n, threads=1, ties=ties)[1][0].tolist()

        return topk, exact, None

    return make


def tantivy_make(schema, searcher, numbered=False):
    """make() of tantivy's searcher; `numbered`: the index stores document
    numbers (several segments), read back for the checks after the timings."""
    import tantivy
    from systems import TANTIVY_FIELD, TANTIVY_NUMBER

    should, term = tantivy.Occur.Should, tantivy.Query.term_query
    boolean = tantivy.Query.boolean_query

    def topk(query, n):
        q = boolean([(should, term(schema, TANTIVY_FIELD, t)) for t in query])
        hits = searcher.search(q, n, count=False).hits
        return [a for _, a in hits] if numbered else [a.doc for _, a in hits]

    def numbers(row):
        return [searcher.doc(a)[TANTIVY_NUMBER][0] for a in row]

    return lambda kind, how: (topk, None, numbers if numbered else None)


def pisa_make(folder):
    from systems import pisa_open

    return lambda kind, how: (
        pisa_open(folder, how, quantized=kind == "pisa-quantized"),
        None,
        None,
    )


def time_queries(topk, queries, n, passes=PASSES):
    """Each query's fastest of `passes` calls: (median µs, p99 µs, q/s of the mean), the rows."""
    best = [math.inf] * len(queries)
    rows = [None] * len(queries)
    for _ in range(passes):
        for i, q in enumerate(queries):
            t = time.perf_counter_ns()
            rows[i] = topk(q, n)
            best[i] = min(best[i], time.perf_counter_ns() - t)
    us = sorted(x / 1000 for x in best)
    stats = {
        "median_us": statistics.median(us),
        "p99_us": us[min(len(us) - 1, math.ceil(0.99 * len(us)) - 1)],
        "qps": len(us) / (sum(us) / 1e6),
        "us": [x / 1000 for x in best],  # in query order
    }
    return stats, rows


def same_as_scores(model, exact, queries, ties, n=10):
    """Queries whose top n is a sort of the model's own get_scores (score
    descending, number ascending): the scores to the bit, for ties="number"
    the numbers too."""
    import tallyrank.arrays

    same = 0
    for q in queries:
        scores = tallyrank.arrays.get_scores(model, [q], threads=1)[0]
        want = sorted_top(scores, n)
        got_s, got_d = exact(q, min(n, scores.size))
        ok = np.array_equal(got_s.view(np.uint64), scores[want].view(np.uint64))
        if ties != "model":
            ok = ok and np.array_equal(got_d.astype(np.int64), want)
        same += bool(ok)
    return same


def batch_threads(model, queries, ndocs, tops=TOPS):
    """q/s of the whole batch with ties="number" on 1 and 2 threads, best of BATCH_PASSES."""
    import tallyrank.arrays

    out = {}
    for n in tops:
        n_eff = min(n, ndocs)
        out[n] = {}
        for threads in (1, 2):
            best = math.inf
            for _ in range(BATCH_PASSES):
                t = time.perf_counter()
                tallyrank.arrays.get_topk(model, queries, n_eff, threads=threads, ties="number")
                best = min(best, time.perf_counter() - t)
            out[n][threads] = len(queries) / best
    return out


def answer(names, make, queries, ndocs, corpus, model=None, tops=TOPS):
    """Result dicts of the rows `names` of one system; make(kind, how) ->
    (topk, exact, numbers): exact as tallyrank_make's or None, numbers(row)
    the document numbers of what topk returned, or None where it returns them."""
    out = []
    for name in names:
        kind, how = SYSTEMS[name]
        t = time.perf_counter()
        try:
            topk, exact, numbers = make(kind, how)
        except Exception as e:  # a missing switch or algorithm: the row says so
            out.append({"system": name, "corpus": corpus, "failed": f"{type(e).__name__}: {e}"})
            continue
        result = {"system": name, "corpus": corpus, "open_s": time.perf_counter() - t, "tops": {}}
        topk(queries[0], 1)  # first use outside the timings
        for n in tops:
            stats, rows = time_queries(topk, queries, min(n, ndocs))
            result["tops"][n] = stats
            if n == 10:
                result["rows10"] = [numbers(r) for r in rows] if numbers else rows
        if model is not None and exact is not None:
            result["same_as_scores"] = same_as_scores(model, exact, queries, how)
        result.update(queries=len(queries), docs=ndocs, queries_asked=queries)
        out.append(result)
    return out


# --- child ---------------------------------------------------------------------


def build_make(system, docs, folder):
    """(make, model) of a system built on the corpus held as lists."""
    if system.startswith("tallyrank"):
        import tallyrank
        import tallyrank.counts

        model = tallyrank.BM25() if system == "tallyrank" else tallyrank.counts.Lucene()
        model.set_model(docs, k=K1, b=B)
        return tallyrank_make(model), model
    if system == "tantivy":
        from systems import tantivy_index

        return tantivy_make(*tantivy_index(" ".join(doc) for doc in docs)), None
    from systems import pisa_index

    pisa_index(docs, folder)
    return pisa_make(folder), None


def child(args):
    docs, queries, info = corpora.load_cached(
        args.corpus, args.seed, args.cranfield_dir, args.cache
    )
    names = args.systems.split(";")
    system = child_system(names[0])
    with tempfile.TemporaryDirectory() as folder:
        t = time.perf_counter()
        make, model = build_make(system, docs, Path(folder) / "index")
        build_s = time.perf_counter() - t
        results = answer(names, make, queries, len(docs), args.corpus, model)
        for r in results:
            r["build_s"] = build_s
        if model is not None and len(os.sched_getaffinity(0)) >= 2:
            results[0]["threads"] = batch_threads(model, queries, len(docs))
    terms = {t for q in queries for t in q}
    lengths, postings = Formula.postings_of(docs, terms)
    count_correct(results, lambda kind: Formula(lengths, postings, *FORMULA[kind]))
    print(MARK + json.dumps(results), flush=True)


# --- parent --------------------------------------------------------------------


def groups(names):
    """The rows grouped by the child that answers them, in first-seen order."""
    out = {}
    for name in names:
        out.setdefault(child_system(name), []).append(name)
    return out


def run_child(names, corpus, args, cache=None):
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", "--corpus", corpus]
    cmd += ["--systems", ";".join(names), "--seed", str(args.seed)]
    if args.cranfield_dir:
        cmd += ["--cranfield-dir", str(args.cranfield_dir)]
    if cache:
        cmd += ["--cache", str(cache)]
    return parse(spawn(cmd, args.cpus, args.timeout), names, corpus, args.timeout)


def parse(done, names, corpus, timeout):
    """The result list a child printed, or a failed row for each of `names`."""
    if done is None:
        why = f"over the {timeout:.0f} s budget"
    else:
        code, stdout, stderr = done
        for line in stdout.splitlines():
            if line.startswith(MARK):
                return json.loads(line[len(MARK) :])
        why = f"exit {code}: " + (stderr.strip().splitlines() or ["no output"])[-1]
    return [{"system": n, "corpus": corpus, "failed": why} for n in names]


def run_corpus(corpus, names, args, cache=None):
    results = []
    for system, rows in groups(names).items():
        print(f"[{time.strftime('%H:%M:%S')}] {corpus}: {system} ...", file=sys.stderr, flush=True)
        results += run_child(rows, corpus, args, cache)
    return results


# --- report --------------------------------------------------------------------


def _qps(rows, name, n):
    r = next((r for r in rows if r["system"] == name and "tops" in r), None)
    return r["tops"][str(n)]["qps"] if r else None


def _ratio(x, ref):
    return "—" if not x or not ref else f"{x / ref:.2f}"


def slim(results):
    """The results without the per-query rows (for JSON kept beside the tables)."""
    out = []
    for r in results:
        r = {k: v for k, v in r.items() if k not in ("rows10", "queries_asked")}
        if "tops" in r:
            r["tops"] = {n: {k: v for k, v in t.items() if k != "us"} for n, t in r["tops"].items()}
        out.append(r)
    return out


def table(results, corpus):
    """Markdown: one row per system, per n the median / p99 and q/s ÷ tantivy and ÷ PISA."""
    rows = [r for r in results if r["corpus"] == corpus]  # as read back from JSON: str keys
    head = "| system | correct top 10 | = sort of get_scores |"
    rule = "|---|---:|---:|"
    for n in TOPS:
        head += f" top {n}: median / p99 µs | q/s ÷ tantivy | ÷ PISA |"
        rule += "---:|---:|---:|"
    out = [head, rule]
    for r in rows:
        if "failed" in r:
            out.append(f"| {r['system']} | failed: {r['failed']} |" + " |" * (1 + 3 * len(TOPS)))
            continue
        same = r.get("same_as_scores")
        asked = r["queries"]
        line = f"| {r['system']} | {r.get('correct10', '—')}/{asked} "
        line += f"| {'—' if same is None else f'{same}/{asked}'} |"
        for n in TOPS:
            t = r["tops"][str(n)]
            line += f" {t['median_us']:,.0f} / {t['p99_us']:,.0f} "
            line += f"| {_ratio(t['qps'], _qps(rows, TANTIVY_ROW, n))} "
            line += f"| {_ratio(t['qps'], _qps(rows, PISA_ROW, n))} |"
        out.append(line)
    return "\n".join(out)


def ties_table(results, corpus):
    """Markdown: top 10 on the queries with and without ties, or "" if not measured."""
    rows = [r for r in results if r["corpus"] == corpus and "ties10" in r]
    if not rows:
        return ""

    def cell(x, form):
        return "—" if x is None else format(x, form)

    out = [
        "| system | queries with ties in the top 10 | median µs: tie-free / ties "
        "| ns per posting: tie-free / ties | ties ÷ tie-free (per posting) |",
        "|---|---:|---:|---:|---:|",
    ]
    for r in rows:
        s = r["ties10"]
        a, b = s["tie_free"], s["ties"]
        x, y = a["ns_per_posting"], b["ns_per_posting"]
        out.append(
            f"| {r['system']} | {s['queries_with_ties']}/{r['queries']} "
            f"| {cell(a['median_us'], ',.0f')} / {cell(b['median_us'], ',.0f')} "
            f"| {cell(x, '.1f')} / {cell(y, '.1f')} | {_ratio(y, x)} |"
        )
    return "\n".join(out)


def threads_table(results, corpus):
    """Markdown: the batch with ties="number" on 1 and 2 threads, or "" if not measured."""
    rows = [r for r in results if r["corpus"] == corpus and "threads" in r]
    if not rows:
        return ""
    head = "| system | " + " | ".join(f"top {n}: q/s, 1 / 2 threads | ÷ 1 thread" for n in TOPS)
    out = [head + " |", "|---|" + "---:|---:|" * len(TOPS)]
    for r in rows:
        name = r["system"].split(" ")[0] + ' ties="number", a batch'
        cells = []
        for n in TOPS:
            t = r["threads"][str(n)]
            cells += [f"{t['1']:,.0f} / {t['2']:,.0f}", f"{t['2'] / t['1']:.2f}"]
        out.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(out)


def plot(results, corpus_names, path, title):
    """Bars of q/s ÷ tantivy per row, a panel per corpus, top 10 / 100 / 1000."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(
        1, len(corpus_names), figsize=(6 * len(corpus_names), 5), squeeze=False
    )
    for ax, corpus in zip(axes[0], corpus_names):
        rows = [r for r in results if r["corpus"] == corpus and "tops" in r]
        names = [r["system"] for r in rows]
        width = 0.8 / len(TOPS)
        for i, n in enumerate(TOPS):
            ref = _qps(rows, TANTIVY_ROW, n)
            values = [r["tops"][str(n)]["qps"] / ref if ref else 0 for r in rows]
            ax.barh(np.arange(len(rows)) + i * width, values, width, label=f"top {n}")
        ax.axvline(1, color="k", lw=0.8)
        ax.set_yticks(np.arange(len(rows)) + width, names, fontsize=7)
        ax.invert_yaxis()
        ax.set_xlabel("queries per second ÷ tantivy's")
        ax.set_title(corpus)
        ax.legend(fontsize=7)
    fig.suptitle(title)
    fig.tight_layout()
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def headline(results, corpus, label=None):
    """One line: ties="number" at top 10 against tantivy and PISA, and the correct counts."""
    rows = [r for r in results if r["corpus"] == corpus]
    mine = next((r for r in rows if r["system"] == 'tallyrank ties="number"' and "tops" in r), None)
    if mine is None:
        return ""
    qps = mine["tops"]["10"]["qps"]

    def row(name):
        return next((r for r in rows if r["system"] == name and "tops" in r), None)

    tv, pisa = row(TANTIVY_ROW), row(PISA_ROW)
    parts = []
    for name, r in (("tantivy", tv), ("PISA's block-max MaxScore", pisa)):
        if r:
            ref = r["tops"]["10"]["qps"]
            parts.append(
                f"{qps / ref:.2f}× {name} ({r.get('correct10', '—')}/{r['queries']} correct)"
            )
    docs = f"{mine['docs']:,} documents" if label is None else label
    return (
        f'{docs}, exact top 10 with `ties="number"`: {qps:,.0f} queries/s on one thread, '
        f"median {mine['tops']['10']['median_us']:,.0f} µs, "
        f"{mine.get('correct10', '—')}/{mine['queries']} correct; " + ", ".join(parts) + "."
    )


def replace_section(path, name, text):
    """Puts `text` between the markers of section `name` in the file (appended
    at its end, markers and all, if they are missing)."""
    path = Path(path)
    begin, end = f"<!-- begin {name} -->", f"<!-- end {name} -->"
    old = path.read_text(encoding="utf-8") if path.exists() else ""
    body = f"{begin}\n{text.strip()}\n{end}"
    if begin in old and end in old:
        head, rest = old.split(begin, 1)
        new = head + body + rest.split(end, 1)[1]
    else:
        new = old.rstrip("\n") + ("\n\n" if old else "") + body + "\n"
    path.write_text(new, encoding="utf-8")


def _version(dist):
    import importlib.metadata

    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def cpu_model():
    cpu = platform.processor() or platform.machine() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return cpu


def repository_head():
    try:
        return subprocess.run(
            ["git", "-C", str(corpora.REPO), "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine_line(cpus):
    cpu, head = cpu_model(), repository_head()
    try:
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        load = "unknown"
    versions = ", ".join(f"{d} {_version(d)}" for d in ("tantivy", "pyterrier-pisa"))
    return (
        f"One run (commit {head}; {versions}) on {cpu}, children pinned to cores {cpus or 'any'} "
        f"(os.cpu_count() {os.cpu_count()}, load average {load} at the end), "
        f"one thread unless said, k1 {K1} (tantivy {TANTIVY_K1}), b {B}."
    )


def report(results, corpus_names, cpus):
    out = [machine_line(cpus), ""]
    for corpus in corpus_names:
        first = next((r for r in results if r["corpus"] == corpus and "docs" in r), None)
        if first is None:
            if any(r["corpus"] == corpus for r in results):
                out += [f"**{corpus}**", "", table(results, corpus), ""]
            continue
        out += [f"**{corpus}** ({first['docs']:,} documents, {first['queries']} queries)", ""]
        out += [table(results, corpus), ""]
        ties = ties_table(results, corpus)
        if ties:
            out += [
                "Top 10 on the queries whose 11 best scores (under the system's formula) "
                "are all distinct and on the others:",
                "",
                ties,
                "",
            ]
        threads = threads_table(results, corpus)
        if threads:
            out += ['The whole batch with ties="number" on one and two threads:', "", threads, ""]
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--corpora", default="cranfield,100k")
    p.add_argument(
        "--systems",
        default=";".join(DEFAULT_ROWS),
        help="row names, separated by ; "
        f"(default: {'; '.join(DEFAULT_ROWS)}; also {'; '.join(list(SYSTEMS)[9:])})",
    )
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--cranfield-dir", type=Path, default=None)
    p.add_argument("--cpus", default="", help="cores every child is pinned to (taskset's list)")
    p.add_argument("--timeout", type=float, default=1800)
    p.add_argument("--json", help="also write the results here")
    p.add_argument("--plot", help="also draw q/s ÷ tantivy here (PNG)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--corpus", help=argparse.SUPPRESS)
    p.add_argument("--cache", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
        return
    names = [s.strip() for s in args.systems.split(";") if s.strip()]
    unknown = [s for s in names if s not in SYSTEMS]
    if unknown:
        p.error(f"unknown systems {unknown}; choose from {list(SYSTEMS)}")
    corpus_names = [corpora.canonical(c) for c in args.corpora.split(",")]
    results = []
    with tempfile.TemporaryDirectory(prefix="tallyrank-latency-") as cache:
        for corpus in corpus_names:
            results += run_corpus(corpus, names, args, cache)
    if args.json:
        Path(args.json).write_text(json.dumps(slim(results), indent=1))
    if args.plot:
        plot(results, corpus_names, args.plot, "exact top n, one thread")
    print(report(results, corpus_names, args.cpus))


if __name__ == "__main__":
    main()
