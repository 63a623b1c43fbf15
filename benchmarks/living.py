#!/usr/bin/env python3
"""A model that changes: add, delete, queries after many adds, and a streamed build.

    python benchmarks/living.py --edits 100k,1M --docs 1000000 --json living.json > living.md
    python benchmarks/living.py --edits "" --docs 10000000            # the streamed build only
    python benchmarks/living.py --from-json living.json --plot living.png

Every measurement runs in a fresh child process. For each corpus of
``--edits`` (run.py's synthetic corpora, BM25 with k = 1.5, b = 0.75) one
child:

1. times ``set_model`` of the whole corpus (the reference);
2. builds the first 99 % and saves it to an index file (timed, and its
   size), times ``index.add`` of the last 1 %, and checks its top 10 against
   the reference's; then times the save of the grown model over its file
   (which appends) and the bytes it added, and checks the file's top 10;
3. times ``index.delete`` of 1 % of the documents (random numbers) and
   ``set_model`` of what is left, and compares their top 10;
4. does the same add with BM25T (default parameters), whose add takes a pass
   over its postings;
5. builds the first half and adds the rest in 100 equal steps, then times the
   standard queries (200 queries of 4 mid-frequency terms, top 10, one
   ``get_topk`` per pass) on that model and on the reference, passes
   interleaved, best of ``--passes``.

For the streamed build (``--docs``) the documents come from a generator that
draws run.py's Zipf-Mandelbrot distribution a chunk at a time (never a list of
the corpus; its document frequencies are counted as it goes, for the
queries). One child builds the file with ``index.build`` (default memory
setting) and reports its build time (generation included; the generation
alone is given too) and its peak RSS (``ru_maxrss``); a second child loads the
file mapped and answers the queries. tantivy gets the same stream in a child of
its own (an index in a folder, run.py's schema, ``heap_size=1_000_000_000``,
one indexing thread) and is then opened and queried in another; so do
tallyrank-lucene (counts.Lucene through index.build) and PISA
(pyterrier-pisa's indexer). Then each system answers latency.py's rows over
its index opened from disk (--rows; tallyrank's files mapped), one child per
system, pinned with --cpus, and one more child draws the stream's numbers
again for the float64 formulas behind "correct top 10":

    python benchmarks/living.py --edits "" --docs 10000000 --cpus 12,13 --write-readme
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import latency  # noqa: E402
import numpy as np  # noqa: E402
import systems  # noqa: E402

import corpora  # noqa: E402

TOP = 10
STEPS = 100
SHARE = 0.01
TANTIVY_HEAP = 1_000_000_000
STREAM_CHUNK = 10_000  # documents drawn at a time
_FIXED = 100_000  # ranks below this have their token string made once
STREAM_SYSTEMS = ("tallyrank", "tallyrank-lucene", "tantivy", "pisa")
# The index file of each tallyrank system's streamed build.
STREAM_FILES = {"tallyrank": "stream.idx", "tallyrank-lucene": "stream-lucene.idx"}


def _peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _best_passes(models, queries, passes):
    """Best time of one get_topk pass of each model, passes interleaved."""
    best = [float("inf")] * len(models)
    for _ in range(passes):
        for i, run in enumerate(models):
            t = time.perf_counter()
            run(queries)
            best[i] = min(best[i], time.perf_counter() - t)
    return best


def _timed(f, *a, **kw):
    t = time.perf_counter()
    out = f(*a, **kw)
    return out, time.perf_counter() - t


# --- edits ---------------------------------------------------------------------


def child_edits(args):
    import tallyrank
    import tallyrank.index as ti

    docs, queries, info = corpora.load(args.corpus, seed=args.seed)
    n = len(docs)
    m = max(1, round(n * SHARE))
    out = {"corpus": args.corpus, "info": info, "share": m}

    def top(model):
        return [list(row) for row in model.get_topk(queries, TOP)[1]]

    full = tallyrank.BM25()
    _, out["set_model_s"] = _timed(full.set_model, docs, k=systems.K1, b=systems.B)
    want = top(full)

    model = tallyrank.BM25()
    model.set_model(docs[: n - m], k=systems.K1, b=systems.B)
    folder = Path(args.work) / f"edits-{args.corpus}"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    path = folder / "model.idx"
    _, out["save_s"] = _timed(ti.save, model, path)
    out["save_bytes"] = path.stat().st_size
    _, out["add_s"] = _timed(ti.add, model, docs[n - m :])
    out["add_same_top"] = top(model) == want
    _, out["save_after_add_s"] = _timed(ti.save, model, path)
    out["save_after_add_bytes"] = path.stat().st_size - out["save_bytes"]
    out["save_after_add_same_top"] = top(ti.load(path)) == want
    shutil.rmtree(folder)

    rng = np.random.default_rng([args.seed, n, 2])
    gone = rng.choice(n, m, replace=False)
    kept = np.ones(n, dtype=bool)
    kept[gone] = False
    rest = [d for d, k in zip(docs, kept, strict=True) if k]
    _, out["delete_s"] = _timed(ti.delete, model, gone.tolist())
    got = top(model)
    del model
    ref = tallyrank.BM25()
    _, out["delete_set_model_s"] = _timed(ref.set_model, rest, k=systems.K1, b=systems.B)
    out["delete_same_top"] = top(ref) == got
    del ref, rest

    full_t = tallyrank.BM25T()
    _, out["bm25t_set_model_s"] = _timed(full_t.set_model, docs)
    want_t = top(full_t)
    del full_t
    model = tallyrank.BM25T()
    model.set_model(docs[: n - m])
    _, out["bm25t_add_s"] = _timed(ti.add, model, docs[n - m :])
    out["bm25t_same_top"] = top(model) == want_t
    del model

    living = tallyrank.BM25()
    half = n // 2
    living.set_model(docs[:half], k=systems.K1, b=systems.B)
    bounds = np.linspace(half, n, STEPS + 1).astype(int)
    adds = []
    for lo, hi in zip(bounds[:-1], bounds[1:], strict=True):
        _, s = _timed(ti.add, living, docs[lo:hi])
        adds.append(s)
    out["steps_add_s"] = adds
    out["steps_same_top"] = top(living) == want
    best = _best_passes(
        [lambda q: living.get_topk(q, TOP), lambda q: full.get_topk(q, TOP)], queries, args.passes
    )
    out["steps_query_s"], out["fresh_query_s"] = best
    out["peak_kib"] = _peak_kib()
    print(json.dumps(out))


# --- streamed build ------------------------------------------------------------


class Stream:
    """n_docs synthetic documents drawn STREAM_CHUNK at a time, as run.py's
    corpora are distributed (another draw of them). Iterating counts each
    term's document frequency into `df` and the time spent drawing into
    `gen_s`; the corpus is never held whole."""

    def __init__(self, n_docs, seed):
        self.n_docs, self.seed = n_docs, seed
        self.df = np.zeros(corpora.VOCAB, dtype=np.int64)
        self.gen_s = 0.0

    def chunks(self):
        """(first document, lengths, 0-based ranks of the tokens) STREAM_CHUNK documents at a time."""
        rng = np.random.default_rng([self.seed, self.n_docs, 3])
        cdf = corpora.zipf_cdf()
        for d0 in range(0, self.n_docs, STREAM_CHUNK):
            k = min(STREAM_CHUNK, self.n_docs - d0)
            lengths = rng.poisson(corpora.MEAN_LENGTH, k).astype(np.int64)
            ranks = np.searchsorted(cdf, rng.random(int(lengths.sum())), side="right")
            yield d0, lengths, ranks

    def __iter__(self):
        t = time.perf_counter()
        fixed = np.array([corpora.term(r + 1) for r in range(_FIXED)], dtype=object)
        for _, lengths, ranks in self.chunks():
            k = lengths.size
            owner = np.repeat(np.arange(k, dtype=np.int64), lengths)
            pairs = np.unique(owner * corpora.VOCAB + ranks)
            self.df += np.bincount(pairs % corpora.VOCAB, minlength=corpora.VOCAB)
            used, inverse = np.unique(ranks, return_inverse=True)
            strings = np.empty(used.size, dtype=object)
            low = used < _FIXED
            strings[low] = fixed[used[low]]
            strings[~low] = [corpora.term(int(r) + 1) for r in used[~low]]
            tokens = strings[inverse]
            starts = np.zeros(k + 1, dtype=np.int64)
            np.cumsum(lengths, out=starts[1:])
            chunk = [tokens[starts[i] : starts[i + 1]].tolist() for i in range(k)]
            del tokens, strings, ranks, owner, pairs
            self.gen_s += time.perf_counter() - t
            yield from chunk
            t = time.perf_counter()

    def postings(self, terms):
        """(lengths, postings) of latency.Formula for the tokens `terms`, from
        the numbers of a second draw of the stream (no strings made)."""
        ranks_of = {int(name[1:], 36) - 1: name for name in terms}  # term()'s base-36 rank
        wanted = np.array(sorted(ranks_of), dtype=np.int64)
        lengths, found = [], []
        for d0, chunk_lengths, ranks in self.chunks():
            lengths.append(chunk_lengths)
            owner = np.repeat(np.arange(d0, d0 + chunk_lengths.size, dtype=np.int64), chunk_lengths)
            mask = np.isin(ranks, wanted)
            found.append(owner[mask] * corpora.VOCAB + ranks[mask])
        pairs, counts = np.unique(np.concatenate(found), return_counts=True)
        docs, ranks = pairs // corpora.VOCAB, pairs % corpora.VOCAB
        order = np.argsort(ranks, kind="stable")
        docs, ranks, counts = docs[order], ranks[order], counts[order]
        bounds = np.flatnonzero(np.diff(ranks)) + 1
        postings = {}
        for d, r, c in zip(
            np.split(docs, bounds), np.split(ranks, bounds), np.split(counts, bounds)
        ):
            if r.size:
                postings[ranks_of[int(r[0])]] = (d, c)
        return np.concatenate(lengths), postings

    def queries(self):
        """run.py's queries: N_QUERIES of QUERY_TERMS mid-frequency terms."""
        n = self.n_docs
        df = self.df
        mid = np.flatnonzero((df >= corpora.MID_LOW * n) & (df <= corpora.MID_HIGH * n))
        qrng = np.random.default_rng([self.seed, n, 1])
        rows = [
            qrng.choice(mid, corpora.QUERY_TERMS, replace=False) for _ in range(corpora.N_QUERIES)
        ]
        return [[corpora.term(int(r) + 1) for r in row] for row in rows], {
            "distinct_terms": int(np.count_nonzero(df)),
            "postings": int(df.sum()),
            "mid_frequency_terms": int(mid.size),
        }


def child_stream_build(args):
    import memory
    import storage

    work = Path(args.work)
    stream = Stream(args.docs, args.seed)
    out = {"system": args.system, "docs": args.docs}
    if args.system in STREAM_FILES:
        import tallyrank
        import tallyrank.counts
        import tallyrank.index as ti

        cls = tallyrank.BM25 if args.system == "tallyrank" else tallyrank.counts.Lucene
        path = work / STREAM_FILES[args.system]
        out["rss_start_kib"] = memory.status_kib("VmRSS")
        t = time.perf_counter()
        ti.build(cls, stream, path, memory=args.memory << 20, k=systems.K1, b=systems.B)
        out["build_s"] = time.perf_counter() - t
    elif args.system == "pisa":
        import pyterrier_pisa  # noqa: F401

        path = work / "pisa"
        shutil.rmtree(path, ignore_errors=True)
        out["rss_start_kib"] = memory.status_kib("VmRSS")
        t = time.perf_counter()
        systems.pisa_index(stream, path)
        out["build_s"] = time.perf_counter() - t
    else:
        import tantivy  # noqa: F401

        path = work / "tantivy"
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(parents=True)
        out["rss_start_kib"] = memory.status_kib("VmRSS")
        t = time.perf_counter()
        _, searcher = systems.tantivy_index(
            (" ".join(d) for d in stream),
            path,
            heap=TANTIVY_HEAP,
            one_segment=False,
            numbered=True,
        )
        out["build_s"] = time.perf_counter() - t
        out["segments"] = searcher.num_segments
    out["peak_kib"] = _peak_kib()
    out["gen_s"] = stream.gen_s
    out["size"] = storage.dir_size(path)
    queries, facts = stream.queries()
    out.update(facts)
    (work / f"queries-{args.system}.json").write_text(json.dumps(queries))
    print(json.dumps(out))


def queries_file(work):
    """The queries the first build child wrote (every stream is the same draw)."""
    return next(p for s in STREAM_SYSTEMS if (p := Path(work) / f"queries-{s}.json").exists())


def child_stream_query(args):
    import memory

    work = Path(args.work)
    queries = json.loads(queries_file(work).read_text())
    out = {"system": args.system}
    t = time.perf_counter()
    if args.system in STREAM_FILES:
        import tallyrank.index as ti

        model = ti.load(work / STREAM_FILES[args.system], mmap=True)

        def run(q):
            return model.get_topk(q, TOP)
    elif args.system == "pisa":
        topk = systems.pisa_open(work / "pisa")

        def run(q):
            return [topk(x, TOP) for x in q]
    else:
        import tantivy  # noqa: F401

        model = systems.tantivy_open(work / "tantivy")

        def run(q):
            return systems.tantivy_topk(model, q, TOP, None)

    out["open_s"] = time.perf_counter() - t
    t = time.perf_counter()
    run(queries)
    out["query_first_s"] = time.perf_counter() - t
    out["query_s"] = _best_passes([run], queries, args.passes)[0]
    out["rss_kib"] = memory.status_kib("VmRSS")
    out["peak_kib"] = _peak_kib()
    print(json.dumps(out))


def child_latency(args):
    """latency.py's rows of one system over its streamed index, opened mapped."""
    import latency

    work = Path(args.work)
    queries = json.loads(queries_file(work).read_text())
    names = args.rows.split(";")
    system = latency.child_system(names[0])
    model = None
    if system in STREAM_FILES:
        import tallyrank.index as ti

        model = ti.load(work / STREAM_FILES[system], mmap=True)
        make = latency.tallyrank_make(model)
    elif system == "tantivy":
        make = latency.tantivy_make(*systems.tantivy_open(work / "tantivy"), numbered=True)
    else:
        make = latency.pisa_make(work / "pisa")
    results = latency.answer(names, make, queries, args.docs, args.corpus, model)
    if model is not None and len(os.sched_getaffinity(0)) >= 2:
        results[0]["threads"] = latency.batch_threads(model, queries, args.docs)
    print(latency.MARK + json.dumps(results), flush=True)


def child_check(args):
    """ "correct top 10" of the latency rows in latency-rows.json, against the
    formulas over a second draw of the stream."""
    import latency

    work = Path(args.work)
    results = json.loads((work / "latency-rows.json").read_text())
    terms = {t for r in results for q in r.get("queries_asked", []) for t in q}
    lengths, postings = Stream(args.docs, args.seed).postings(terms)
    latency.count_correct(
        results, lambda kind: latency.Formula(lengths, postings, *latency.FORMULA[kind])
    )
    print(json.dumps([{k: r[k] for k in ("correct10", "ties10") if k in r} for r in results]))


# --- parent --------------------------------------------------------------------


def run_child(kind, args, **extra):
    cmd = [sys.executable, __file__, "--child", kind, "--work", str(args.work)]
    cmd += ["--seed", str(args.seed), "--passes", str(args.passes), "--memory", str(args.memory)]
    for key, value in extra.items():
        cmd += [f"--{key}", str(value)]
    print(f"[{time.strftime('%H:%M:%S')}] {kind} {extra}", file=sys.stderr, flush=True)
    t = time.perf_counter()
    try:
        done = subprocess.run(
            cmd,
            capture_output=True,
            text=True,
            timeout=args.timeout,
            preexec_fn=latency.pinned(args.cpus),
        )
    except subprocess.TimeoutExpired:
        return {"error": f"over the {args.timeout:.0f} s budget"}
    if done.returncode != 0:
        print(done.stderr[-3000:], file=sys.stderr)
        return {"error": f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1:]}"}
    r = json.loads(done.stdout.strip().splitlines()[-1].removeprefix(latency.MARK))
    if isinstance(r, dict):
        r["child_s"] = time.perf_counter() - t
    return r


def stream_label(docs):
    return f"{docs:,} documents, streamed and mapped"


def run_latency(args, built):
    """latency.py's rows of the systems built from the stream, then their
    "correct top 10" from one more child; the result list."""
    label = stream_label(args.docs)
    names = [n for n in filter(None, args.rows.split(";")) if latency.child_system(n) in built]
    results = []
    for rows in latency.groups(names).values():
        r = run_child("latency", args, rows=";".join(rows), docs=args.docs, corpus=label)
        if isinstance(r, dict):  # the child failed: a row for each
            r = [{"system": n, "corpus": label, "failed": r["error"]} for n in rows]
        results += r
    work = Path(args.work)
    (work / "latency-rows.json").write_text(json.dumps(results))
    correct = run_child("check", args, docs=args.docs)
    if isinstance(correct, list):
        for r, c in zip(results, correct):
            r.update(c)
    else:
        print(f"check failed: {correct['error']}", file=sys.stderr)
    return latency.slim(results)


def _r(x, ref):
    if x is None or not ref:
        return "—"
    v = x / ref
    return f"{v:.3f}" if v < 1 else f"{v:.2f}"


def report(results, machine):
    lines = ["## Machine", "", *machine, ""]
    edits = [r for r in results.get("edits", []) if "error" not in r]
    if edits:
        lines += [
            "## Add and delete 1 % (BM25; BM25T's add)",
            "",
            "| corpus | docs | set_model (s) | add 1 % (s) | add ÷ set_model "
            "| delete 1 % (s) | set_model of the rest (s) | delete ÷ set_model of the rest "
            "| delete ÷ set_model of the whole "
            "| BM25T set_model (s) | BM25T add 1 % (s) | BM25T add ÷ set_model | same top 10 |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
        ]
        for r in edits:
            same = all(r[k] for k in ("add_same_top", "delete_same_top", "bm25t_same_top"))
            lines.append(
                f"| {r['corpus']} | {r['info']['docs']:,} | {r['set_model_s']:.2f} "
                f"| {r['add_s']:.3f} | {_r(r['add_s'], r['set_model_s'])} "
                f"| {r['delete_s']:.3f} | {r['delete_set_model_s']:.2f} "
                f"| {_r(r['delete_s'], r['delete_set_model_s'])} "
                f"| {_r(r['delete_s'], r['set_model_s'])} "
                f"| {r['bm25t_set_model_s']:.2f} | {r['bm25t_add_s']:.3f} "
                f"| {_r(r['bm25t_add_s'], r['bm25t_set_model_s'])} | {'yes' if same else 'NO'} |"
            )
        lines += [
            "",
            "## Saving after the add (over the model's own file)",
            "",
            "| corpus | save of 99 % (s) | its file (MB) | save after add 1 % (s) "
            "| bytes it wrote (MB) | time ÷ whole save | bytes ÷ whole file | same top 10 |",
            "|---|---:|---:|---:|---:|---:|---:|---|",
        ]
        for r in edits:
            if "save_s" not in r:
                continue
            lines.append(
                f"| {r['corpus']} | {r['save_s']:.3f} | {r['save_bytes'] / 1e6:.1f} "
                f"| {r['save_after_add_s']:.3f} | {r['save_after_add_bytes'] / 1e6:.2f} "
                f"| {_r(r['save_after_add_s'], r['save_s'])} "
                f"| {_r(r['save_after_add_bytes'], r['save_bytes'])} "
                f"| {'yes' if r['save_after_add_same_top'] else 'NO'} |"
            )
        lines += [
            "",
            "## Queries after 100 adds (half the corpus, then the rest in 100 adds)",
            "",
            "| corpus | 100 adds (s) | slowest add (s) | ÷ set_model | queries after adds (ms) "
            "| fresh set_model (ms) | after ÷ fresh | same top 10 |",
            "|---|---:|---:|---:|---:|---:|---:|---|",
        ]
        for r in edits:
            a = r["steps_add_s"]
            lines.append(
                f"| {r['corpus']} | {sum(a):.2f} | {max(a):.3f} | {_r(sum(a), r['set_model_s'])} "
                f"| {r['steps_query_s'] * 1e3:.1f} | {r['fresh_query_s'] * 1e3:.1f} "
                f"| {_r(r['steps_query_s'], r['fresh_query_s'])} "
                f"| {'yes' if r['steps_same_top'] else 'NO'} |"
            )
        lines.append("")
    for r in results.get("edits", []):
        if "error" in r:
            lines += [f"Edits on {r.get('corpus')}: {r['error']}", ""]
    stream = results.get("stream")
    if stream:
        lines += [
            f"## Streamed build of {stream['docs']:,} documents",
            "",
            "| system | build (s) | of which drawing the stream (s) | RSS before (MiB) "
            "| peak RSS (MiB) | on disk (MiB) | open, mapped (ms) | queries/s (best) "
            "| queries/s (first pass) |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for s, (b, q) in stream["systems"].items():
            if "error" in b or "error" in q:
                lines.append(f"| {s} | {b.get('error') or q.get('error')} |||||||")
                continue
            note = f" ({b['segments']} segments)" if "segments" in b else ""
            lines.append(
                f"| {s}{note} | {b['build_s']:.1f} | {b['gen_s']:.1f} "
                f"| {b['rss_start_kib'] / 1024:,.0f} | {b['peak_kib'] / 1024:,.0f} "
                f"| {b['size'] / 2**20:,.0f} | {q['open_s'] * 1e3:.1f} "
                f"| {len_q(stream) / q['query_s']:,.0f} | {len_q(stream) / q['query_first_s']:,.0f} |"
            )
        ok = {s: v for s, v in stream["systems"].items() if not any("error" in x for x in v)}
        if "tallyrank" in ok and "tantivy" in ok:
            (b, q), (tb, tq) = ok["tallyrank"], ok["tantivy"]
            lines += [
                "",
                f"tallyrank ÷ tantivy: build {_r(b['build_s'], tb['build_s'])}, "
                f"peak RSS {_r(b['peak_kib'], tb['peak_kib'])}, "
                f"on disk {_r(b['size'], tb['size'])}, "
                f"throughput {_r(tq['query_s'], q['query_s'])}.",
            ]
        t = ok.get("tallyrank")
        if t:
            b = t[0]
            lines += [
                "",
                f"Corpus: {stream['docs']:,} documents, {b['distinct_terms']:,} terms, "
                f"{b['postings']:,} postings; {b['mid_frequency_terms']:,} mid-frequency terms.",
            ]
        lines.append("")
    return "\n".join(lines)


def latency_report(results, cpus):
    """The latency rows of the streamed index, or ""."""
    rows = results.get("latency")
    if not rows:
        return ""
    label = rows[0]["corpus"]
    qps = {r["system"]: r["tops"]["10"]["qps"] for r in rows if "tops" in r}
    mine, ref = qps.get('tallyrank ties="number"'), qps.get(latency.TANTIVY_ROW)
    goal = (
        f'\nTop 10, ties="number" ÷ tantivy: {mine / ref:.2f} (the goal at 10M: at least 3).\n'
        if mine and ref
        else ""
    )
    return f"## Exact top n over the {label} index\n\n" + latency.report(rows, [label], cpus) + goal


def len_q(stream):
    return corpora.N_QUERIES


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    edits = [r for r in results.get("edits", []) if "error" not in r]
    stream = results.get("stream")
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.2))
    ax = axes[0]
    names = ("add 1 %", "delete 1 %", "BM25T\nadd 1 %", "queries after\n100 adds")
    width = 0.8 / max(1, len(edits))
    for i, r in enumerate(edits):
        values = [
            r["add_s"] / r["set_model_s"],
            r["delete_s"] / r["delete_set_model_s"],
            r["bm25t_add_s"] / r["bm25t_set_model_s"],
            r["steps_query_s"] / r["fresh_query_s"],
        ]
        ax.bar(np.arange(len(names)) + i * width, values, width, label=r["corpus"])
    ax.axhline(1 / 20, color="k", ls="--", lw=0.8)
    ax.axhline(1.2, color="k", ls=":", lw=0.8)
    ax.set_yscale("log")
    ax.set_xticks(np.arange(len(names)) + width * (len(edits) - 1) / 2, names, fontsize=8)
    ax.set_ylabel("÷ fresh set_model (goals: -- 1/20, ·· 1.2)")
    ax.set_title("edit cost and query time, ÷ set_model")
    ax.legend()
    ax = axes[1]
    for r in edits:
        a = r["steps_add_s"]
        ax.plot(np.arange(1, len(a) + 1), np.array(a) / r["set_model_s"], label=r["corpus"])
    ax.set_yscale("log")
    ax.set_xlabel("add number (each 0.5 % of the corpus)")
    ax.set_ylabel("add time ÷ set_model of the whole")
    ax.set_title("100 adds after half the corpus")
    ax.legend()
    ax = axes[2]
    if stream:
        ok = {s: v for s, v in stream["systems"].items() if not any("error" in x for x in v)}
        labels = ["build (s)", "peak RSS (MiB)", "queries/s"]
        width = 0.8 / max(1, len(ok))
        for i, (s, (b, q)) in enumerate(ok.items()):
            values = [b["build_s"], b["peak_kib"] / 1024, corpora.N_QUERIES / q["query_s"]]
            ax.bar(np.arange(3) + i * width, values, width, label=s)
        ax.set_yscale("log")
        ax.set_xticks(np.arange(3) + width * (len(ok) - 1) / 2, labels)
        ax.set_title(f"streamed build, {stream['docs']:,} documents")
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("--edits", default="100k,1M", help="corpora of the add/delete runs")
    p.add_argument("--docs", type=int, default=1_000_000, help="streamed build size (0: none)")
    p.add_argument("--stream-systems", default=",".join(STREAM_SYSTEMS))
    p.add_argument(
        "--rows",
        default=";".join(latency.DEFAULT_ROWS),
        help="latency.py's rows over the streamed index, separated by ; ('' for none)",
    )
    p.add_argument("--cpus", default="", help="cores every child is pinned to (taskset's list)")
    p.add_argument(
        "--write-readme",
        action="store_true",
        help="put the streamed index's latency tables and plot in benchmarks/README.md",
    )
    p.add_argument("--readme-root", help=argparse.SUPPRESS)
    p.add_argument("--memory", type=int, default=256, help="index.build's memory (MiB)")
    p.add_argument("--work", default="/tmp/tallyrank-living")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--passes", type=int, default=5)
    p.add_argument("--timeout", type=float, default=3600)
    p.add_argument("--json")
    p.add_argument("--plot", help="write the figure here (PNG)")
    p.add_argument("--from-json", help="report and plot the results in this file; run nothing")
    p.add_argument("--child")
    p.add_argument("--corpus")
    p.add_argument("--system")
    args = p.parse_args()
    if args.child:
        kinds = {
            "edits": child_edits,
            "build": child_stream_build,
            "query": child_stream_query,
            "latency": child_latency,
            "check": child_check,
        }
        return kinds[args.child](args)
    if args.from_json:
        results = json.loads(Path(args.from_json).read_text())
        print(report(results, results["machine"]))
        print(latency_report(results, args.cpus))
        if args.plot:
            plot(results, args.plot)
        return
    from run import machine_facts

    machine = machine_facts()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    results = {"edits": []}

    def save():
        if args.json:
            Path(args.json).write_text(json.dumps(results, indent=1))

    for corpus in filter(None, args.edits.split(",")):
        results["edits"].append(run_child("edits", args, corpus=corpus) | {"corpus": corpus})
        save()
    if args.docs:
        results["stream"] = {"docs": args.docs, "systems": {}}
        for s in filter(None, args.stream_systems.split(",")):
            b = run_child("build", args, docs=args.docs, system=s)
            q = run_child("query", args, system=s) if "error" not in b else {}
            results["stream"]["systems"][s] = (b, q)
            save()
        built = [s for s, (b, _) in results["stream"]["systems"].items() if "error" not in b]
        if args.rows:
            results["latency"] = run_latency(args, built)
            save()
    try:
        machine.append(
            "- load average at the end: " + " ".join(f"{x:.2f}" for x in os.getloadavg())
        )
    except OSError:
        pass
    results["machine"] = machine
    save()
    print(report(results, machine))
    text = latency_report(results, args.cpus)
    print(text)
    if args.plot:
        plot(results, args.plot)
    if args.write_readme and text:
        write_readme(results, args, text)


def write_readme(results, args, text):
    root = Path(args.readme_root) if args.readme_root else corpora.REPO
    out = root / "benchmarks" / "results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "living-exact-top-n.json").write_text(json.dumps(results, indent=1))
    label = results["latency"][0]["corpus"]
    latency.plot(results["latency"], [label], out / "living-exact-top-n.png", label)
    body = [
        f"Written by `living.py --write-readme` ({time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC):",
        "",
        "```sh",
        "cd benchmarks && ../.venv/bin/python " + " ".join(["living.py", *sys.argv[1:]]),
        "```",
        "",
        text.split("\n", 2)[2],  # without its heading: the README's own stands above
        "",
        "![q/s ÷ tantivy per system over the streamed index](results/living-exact-top-n.png)",
    ]
    latency.replace_section(root / "benchmarks" / "README.md", "living.py", "\n".join(body))


if __name__ == "__main__":
    main()
