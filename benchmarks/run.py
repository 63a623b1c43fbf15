#!/usr/bin/env python3
"""Compare tallyrank with tantivy, bm25s and rank_bm25: build time, query time, peak RSS.

    python benchmarks/run.py --corpora cranfield,10k,100k --systems tallyrank,bm25s,rank_bm25,tantivy

"tallyrank" is the presence model tallyrank.BM25; "tallyrank-lucene" the
count-aware tallyrank.counts.Lucene, which scores as bm25s (method "lucene")
and, but for its one-byte document lengths, tantivy.  The report gives the
top-1 agreement of every pair of systems on each corpus.

Each (corpus, system) pair runs in a fresh child process (this script with
--child), so every peak RSS belongs to one system alone.  The parent prints
a Markdown report on stdout and progress (with an estimate of the run time)
on stderr.  It installs nothing: the peers come from the `bench` extra.
"""

import argparse
import gc
import importlib.metadata
import importlib.util
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import paths

import corpora

K1 = 1.5
B = 0.75
TOP = 10
MARK = "RESULT "
# The query phase is repeated (best time kept) while it stays this short.
REPEAT_WHILE_S = 2.0
MAX_REPEATS = 5

DISTRIBUTIONS = {
    "tallyrank": "tallyrank",
    "tallyrank-lucene": "tallyrank",
    "bm25s": "bm25s",
    "rank_bm25": "rank-bm25",
    "tantivy": "tantivy",
}
SYSTEMS = tuple(DISTRIBUTIONS)
# The module each system imports (a system whose module is missing is "not installed").
MODULES = {s: s for s in SYSTEMS} | {"tallyrank-lucene": "tallyrank.counts"}
# Ratio columns divide by these systems' figures on the same corpus.
REFERENCES = ("bm25s", "tantivy")

# Pairs left out unless --systems names the system: rank_bm25 scans every
# document in Python for every query term, about ten minutes on 1M.
SLOW = {
    ("rank_bm25", "1m"): "left out by default (about 10 minutes: 382 s of queries "
    "in an earlier run, plus its build and the corpus); "
    "name rank_bm25 in --systems to run it"
}

# Wall time of one child in seconds (import, corpus, build, queries) with the
# default seed on a 2-core Xeon at 2.0 GHz shared with other work (load
# average 7 to 12).  Generating 1M takes about two minutes of each 1M child.
# bm25s and rank_bm25 on 1M are estimates from earlier, quieter runs (bm25s:
# 188 s build and 28 s of queries; rank_bm25: 382 s of queries); both may
# meet the 600 s budget on a busy machine.
EXPECTED_S = {
    "cranfield": {"tallyrank": 2, "bm25s": 5, "rank_bm25": 15, "tantivy": 3},
    "10k": {"tallyrank": 4, "bm25s": 10, "rank_bm25": 18, "tantivy": 5},
    "100k": {"tallyrank": 24, "bm25s": 60, "rank_bm25": 135, "tantivy": 21},
    "1m": {"tallyrank": 170, "bm25s": 600, "rank_bm25": 600, "tantivy": 245},
}
for _times in EXPECTED_S.values():  # not measured yet: as the presence model
    _times["tallyrank-lucene"] = _times["tallyrank"]


class OverBudget(Exception):
    pass


# --- the systems -------------------------------------------------------------
# build(docs) -> model; topk(model, queries, n, deadline) -> n document
# numbers per query, best first.  Only these two calls are timed.


def tallyrank_build(docs):
    import tallyrank

    model = tallyrank.BM25()
    model.set_model(docs, k=K1, b=B)
    return model


def tallyrank_topk(model, queries, n, deadline):
    _, numbers = model.get_topk(queries, n)
    return numbers


def tallyrank_lucene_build(docs):
    import tallyrank.counts

    model = tallyrank.counts.Lucene()
    model.set_model(docs, k=K1, b=B)
    return model


def bm25s_build(docs):
    import bm25s

    model = bm25s.BM25(k1=K1, b=B, method="lucene")
    model.index(docs, show_progress=False)
    return model


def bm25s_topk(model, queries, n, deadline):
    numbers, _ = model.retrieve(queries, k=n, show_progress=False)
    return numbers


def rank_bm25_build(docs):
    import rank_bm25

    return rank_bm25.BM25Okapi(docs, k1=K1, b=B)


def rank_bm25_topk(model, queries, n, deadline):
    import numpy as np

    out = []
    start = time.perf_counter()
    for done, query in enumerate(queries, start=1):
        scores = model.get_scores(query)
        best = np.argpartition(-scores, n - 1)[:n]
        out.append(best[np.argsort(-scores[best], kind="stable")])
        if deadline is not None and done < len(queries):
            now = time.perf_counter()
            projected = start + (now - start) * len(queries) / done
            if now > deadline or (done >= 3 and projected > deadline):
                raise OverBudget(
                    f"{done} of {len(queries)} queries took {now - start:.2f} s; "
                    f"all {len(queries)} would end about {projected - deadline:.0f} s "
                    "past the child's time budget"
                )
    return out


TANTIVY_FIELD = "text"
# tantivy's per-thread ceiling for the indexing heap (just under 4 GiB).  The
# arena grows as needed, so this only keeps the writer from flushing a second
# segment before the commit.
TANTIVY_HEAP = 4_000_000_000


def tantivy_build(docs):
    """An in-memory index of one text field, one segment, one indexing thread.

    The tokens are joined with spaces and split again by tantivy's whitespace
    tokenizer with no filter (no lower-casing, no length limit), so the index
    holds exactly the given tokens as long as none contains whitespace (true
    of both corpora).  Positions are not indexed: BM25 needs counts and
    lengths only.
    """
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field(
        TANTIVY_FIELD, stored=False, tokenizer_name="tokens", index_option="freq"
    )
    schema = builder.build()
    index = tantivy.Index(schema)
    index.register_tokenizer(
        "tokens", tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.whitespace()).build()
    )
    writer = index.writer(heap_size=TANTIVY_HEAP, num_threads=1)
    Document = tantivy.Document
    for doc in docs:
        writer.add_document(Document(**{TANTIVY_FIELD: " ".join(doc)}))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()
    if searcher.num_segments != 1 or searcher.num_docs != len(docs):
        raise RuntimeError(
            f"tantivy built {searcher.num_segments} segments holding "
            f"{searcher.num_docs} documents; document numbers need one"
        )
    return schema, searcher


def tantivy_topk(model, queries, n, deadline):
    """A BooleanQuery of one TermQuery per query token (Occur.Should), top n.

    Only documents holding a query term match, so a row can be shorter than
    n; with one segment a DocAddress's doc is the document number.
    """
    import tantivy

    schema, searcher = model
    should, term = tantivy.Occur.Should, tantivy.Query.term_query
    boolean = tantivy.Query.boolean_query
    out = []
    for query in queries:
        q = boolean([(should, term(schema, TANTIVY_FIELD, t)) for t in query])
        out.append([address.doc for _, address in searcher.search(q, n, count=False).hits])
    return out


RUNNERS = {
    "tallyrank": (tallyrank_build, tallyrank_topk),
    "tallyrank-lucene": (tallyrank_lucene_build, tallyrank_topk),
    "bm25s": (bm25s_build, bm25s_topk),
    "rank_bm25": (rank_bm25_build, rank_bm25_topk),
    "tantivy": (tantivy_build, tantivy_topk),
}


def tallyrank_postings(model, queries):
    """Postings of the model and the postings the queries read, from model.df."""
    df = model.df
    return (int(sum(df.values())), int(sum(df.get(t, 0) for query in queries for t in query)))


# Read after the peaks are taken: model.df is a new dict as large as the vocabulary.
POSTINGS = {"tallyrank": tallyrank_postings, "tallyrank-lucene": tallyrank_postings}


# --- child -------------------------------------------------------------------


def status_kib(field, pid="self"):
    """A kB field of /proc/PID/status (VmRSS, VmHWM), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak():
    """Restart VmHWM from the current RSS (Linux >= 4.0); False if unsupported."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def release_free_memory():
    """Hand the allocator's free pages back to the system (glibc), so that
    memory freed by corpus generation is not reused unseen by the build."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def peak_kib():
    hwm = status_kib("VmHWM")
    if hwm is not None:
        return hwm
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(args):
    started = time.perf_counter()
    deadline = started + args.timeout - 5
    build, topk = RUNNERS[args.child]
    try:
        importlib.import_module(MODULES[args.child])  # outside the timed region
    except ImportError as e:
        result = {"system": args.child, "corpus": args.corpus, "status": "not installed"}
        print(MARK + json.dumps(dict(result, note=f"{type(e).__name__}: {e}")), flush=True)
        return

    docs, queries, info = corpora.load(args.corpus, args.seed, args.cranfield_dir)
    n = min(TOP, len(docs))
    load_s = time.perf_counter() - started
    gc.collect()
    release_free_memory()
    base = status_kib("VmRSS")
    peak_reset = reset_peak()

    result = {
        "system": args.child,
        "corpus": args.corpus,
        "info": info,
        "load_s": load_s,
        "rss_before_kib": base,
        "peak_reset": peak_reset,
    }
    try:
        t, c = time.perf_counter(), time.process_time()
        model = build(docs)
        result["build_s"] = time.perf_counter() - t
        result["build_cpu_s"] = time.process_time() - c
        result["build_peak_kib"] = peak_kib()
        result["rss_after_build_kib"] = status_kib("VmRSS")

        times, cpu = [], []
        while True:
            t, c = time.perf_counter(), time.process_time()
            numbers = topk(model, queries, n, deadline if not times else None)
            times.append(time.perf_counter() - t)
            cpu.append(time.process_time() - c)
            if len(times) >= MAX_REPEATS or sum(times) >= REPEAT_WHILE_S:
                break
    except OverBudget as e:
        result.update(
            status="skipped", note=f"over the {args.timeout:.0f} s budget: {e}", peak_kib=peak_kib()
        )
        print(MARK + json.dumps(result), flush=True)
        return

    peak = peak_kib()
    rows = [list(map(int, row)) for row in numbers]
    if len(rows) != len(queries) or any(len(r) > n for r in rows):
        raise RuntimeError(f"{args.child} returned a malformed top-{n}")
    best = min(range(len(times)), key=times.__getitem__)
    result.update(
        status="ok",
        query_s=times[best],
        query_cpu_s=cpu[best],
        query_runs=len(times),
        peak_kib=peak,
        short_rows=sum(len(r) < n for r in rows),
        top1=[r[0] if r else None for r in rows],
    )
    if args.child in POSTINGS:
        result["model_postings"], result["model_query_postings"] = POSTINGS[args.child](
            model, queries
        )
    if args.child == "tallyrank":  # last: it changes the model (a NaN IDF)
        result["paths"] = paths.measure(model, queries, n)
    print(MARK + json.dumps(result), flush=True)


# --- parent ------------------------------------------------------------------


def run_child(system, corpus, args):
    """Run one child under the time and RSS budgets; its result dict."""
    cmd = [
        sys.executable,
        str(Path(__file__).resolve()),
        "--child",
        system,
        "--corpus",
        corpus,
        "--seed",
        str(args.seed),
        "--timeout",
        str(args.timeout),
    ]
    if args.cranfield_dir:
        cmd += ["--cranfield-dir", str(args.cranfield_dir)]
    budget_kib = args.max_rss_gib * 1024 * 1024
    if importlib.util.find_spec(MODULES[system]) is None:
        return {
            "system": system,
            "corpus": corpus,
            "status": "not installed",
            "note": f"no module {MODULES[system]}; `pip install '.[bench]'` installs every peer",
        }
    start = time.perf_counter()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        killed = None
        while proc.poll() is None:
            rss = status_kib("VmRSS", proc.pid)
            if rss is not None and rss > budget_kib:
                killed = (
                    f"over the {args.max_rss_gib:g} GiB memory budget "
                    f"(RSS reached {rss / 1024:,.0f} MiB)"
                )
            elif time.perf_counter() - start > args.timeout:
                killed = f"over the {args.timeout:.0f} s time budget"
            if killed:
                proc.kill()
                proc.wait()
                break
            time.sleep(0.05)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode(errors="replace")
        stderr = err.read().decode(errors="replace")
    wall = time.perf_counter() - start
    for line in stdout.splitlines():
        if line.startswith(MARK):
            return dict(json.loads(line[len(MARK) :]), wall_s=wall)
    if killed:
        return {
            "system": system,
            "corpus": corpus,
            "status": "skipped",
            "note": killed,
            "wall_s": wall,
        }
    tail = (stderr.strip().splitlines() or ["no output"])[-1]
    return {
        "system": system,
        "corpus": corpus,
        "status": "failed",
        "note": f"exit code {proc.returncode}: {tail}",
        "wall_s": wall,
    }


def version(dist):
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def module_facts(name):
    """Where an installed module lives and when it was built, without importing
    it; for a package, its compiled core."""
    found = importlib.util.find_spec(name)
    path = found.origin if found else None
    if path and found.submodule_search_locations:
        path = next(Path(path).parent.glob("_core.*"), path)
    if not path:
        return "not found"
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(path)))
    return f"{path} (built {built})"


def machine_facts():
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = None
    try:
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    except (ValueError, OSError):
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    head = "unknown"
    try:
        head = subprocess.run(
            ["git", "-C", str(corpora.REPO), "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    lines = [
        f"- CPU: {cpu}; {os.cpu_count()} logical cores ({usable} usable)"
        + (f"; {mem:.1f} GiB memory" if mem else ""),
        f"- {platform.system()} {platform.release()}; Python {platform.python_version()}"
        f" ({platform.python_implementation()})",
        "- "
        + ", ".join(
            f"{d} {version(d)}"
            for d in ("tallyrank", "tantivy", "bm25s", "rank-bm25", "numpy", "scipy")
        )
        + f"; repository HEAD {head}",
        f"- tallyrank module: {module_facts('tallyrank')}",
    ]
    try:
        lines.append("- load average at start: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    except OSError:
        pass
    blas = [v for v in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if v in os.environ]
    if blas:
        lines.append(f"- note: {', '.join(blas)} set in the environment")
    return lines


def fmt_s(x):
    return f"{x:.3f}" if x < 10 else f"{x:.1f}"


def ratio(x, ref):
    if x is None or not ref:
        return "—"
    r = x / ref
    return f"{r:.2f}×" if r >= 0.1 else f"{r:.2g}×"


def per_posting(r):
    """(model bytes per posting, query ns per posting) of an ok result; None where unknown.

    Bytes: the build's peak RSS less the RSS before it (interpreter, library
    and corpus lists), over the corpus's postings.  Nanoseconds: query time
    over the postings the queries read, for the systems that report their
    own document frequencies (tallyrank).
    """
    info = r["info"]
    postings = r.get("model_postings", info.get("postings"))
    grown = r.get("build_peak_kib", 0) - (r.get("rss_before_kib") or 0)
    bytes_ = grown * 1024 / postings if postings and "build_peak_kib" in r else None
    read = r.get("model_query_postings")
    ns = r["query_s"] * 1e9 / read if read else None
    return bytes_, ns


def results_table(results, corpus_names, system_names, notes):
    out = [
        "| corpus | system | build (s) | all queries (s) | queries/s "
        "| RSS before build (MiB) | peak RSS (MiB) | model bytes/posting | query ns/posting |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for c in corpus_names:
        for s in system_names:
            r = results[c][s]
            if r.get("status") != "ok":
                out.append(f"| {c} | {s} | {r['status']} | — | — | — | — | — | — |")
                notes.append(f"{s} on {c} {r['status']}: {r['note']}")
                continue
            qps = r["info"]["queries"] / r["query_s"]
            bytes_, ns = per_posting(r)
            out.append(
                f"| {c} | {s} | {fmt_s(r['build_s'])} | {fmt_s(r['query_s'])} | {qps:,.0f} "
                f"| {r['rss_before_kib'] / 1024:,.0f} | {r['peak_kib'] / 1024:,.0f} "
                f"| {f'{bytes_:.1f}' if bytes_ is not None else '—'} "
                f"| {f'{ns:.2f}' if ns is not None else '—'} |"
            )
            if r["query_cpu_s"] > 1.2 * r["query_s"]:
                notes.append(
                    f"{s} on {c} used {r['query_cpu_s'] / r['query_s']:.1f} cores while querying"
                )
            if r.get("build_cpu_s", 0) > 1.2 * r["build_s"]:
                notes.append(
                    f"{s} on {c} used {r['build_cpu_s'] / r['build_s']:.1f} cores while building"
                )
            if r.get("short_rows"):
                notes.append(
                    f"{s} on {c}: {r['short_rows']} queries match fewer than "
                    f"{TOP} documents and return only those"
                )
            if not r["peak_reset"]:
                notes.append(
                    f"{s} on {c}: peak RSS includes corpus generation "
                    "(/proc/self/clear_refs not writable)"
                )
            info = r["info"]
            if "model_postings" in r and (r["model_postings"], r["model_query_postings"]) != (
                info.get("postings"),
                info.get("query_postings"),
            ):
                notes.append(
                    f"{s} on {c} counts {r['model_postings']:,} postings "
                    f"({r['model_query_postings']:,} read by the queries); "
                    f"the corpus has {info.get('postings')} "
                    f"({info.get('query_postings')})"
                )
    return out


def ratio_table(results, corpus_names, system_names):
    refs = [ref for ref in REFERENCES if ref in system_names]
    if not refs:
        return []
    head = (
        "| corpus | system | "
        + " | ".join(f"build ÷ {ref} | throughput ÷ {ref} | peak RSS ÷ {ref}" for ref in refs)
        + " |"
    )
    out = [head, "| --- | --- |" + " ---: |" * (3 * len(refs))]
    for c in corpus_names:
        for s in system_names:
            r = results[c][s]
            if r.get("status") != "ok":
                continue
            qps = r["info"]["queries"] / r["query_s"]
            cells = []
            for ref in refs:
                x = results[c].get(ref, {})
                if x.get("status") != "ok":
                    cells += ["—"] * 3
                    continue
                cells += [
                    ratio(r["build_s"], x["build_s"]),
                    ratio(qps, x["info"]["queries"] / x["query_s"]),
                    ratio(r["peak_kib"], x["peak_kib"]),
                ]
            out.append(f"| {c} | {s} | " + " | ".join(cells) + " |")
    return out


def agreement_table(results, corpus_names, system_names):
    """For each corpus, the queries on which each pair of systems ranks the
    same document first (two empty rows agree)."""
    out = []
    for c in corpus_names:
        ran = [s for s in system_names if results[c].get(s, {}).get("status") == "ok"]
        if len(ran) < 2:
            continue
        queries = len(results[c][ran[0]]["top1"])
        out += [
            "",
            f"Top-1 agreement on {c} (queries of {queries} on which both rank the same "
            "document first):",
            "",
            "| system | " + " | ".join(ran) + " |",
            "| --- |" + " ---: |" * len(ran),
        ]
        for a in ran:
            cells = []
            for b in ran:
                x, y = results[c][a]["top1"], results[c][b]["top1"]
                cells.append("—" if a == b else str(sum(p == q for p, q in zip(x, y))))
            out.append(f"| {a} | " + " | ".join(cells) + " |")
    return out


def report(results, corpus_names, system_names, args, machine):
    out = [
        "## Machine",
        "",
        *machine,
        "",
        "## Corpora",
        "",
        "| corpus | documents | queries | tokens | distinct terms | mean length "
        "| postings | postings read by the queries | query terms |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |",
    ]
    for c in corpus_names:
        info = next((r["info"] for r in results[c].values() if "info" in r), None)
        if info is None:
            out.append(f"| {c} | — | — | — | — | — | — | — | — |")
            continue
        if c == "cranfield":
            terms = "cran.qry, tokenised"
        else:
            lo, hi = info["mid_df_range"]
            terms = (
                f"{corpora.QUERY_TERMS} distinct, df in [{lo}, {hi}] "
                f"({info['mid_frequency_terms']} candidates)"
            )
        out.append(
            f"| {c} | {info['docs']:,} | {info['queries']} | {info['tokens']:,} "
            f"| {info['distinct_terms']:,} | {info['mean_length']} "
            f"| {info['postings']:,} | {info['query_postings']:,} | {terms} |"
        )

    notes = []
    out += [
        "",
        f"## Results (BM25, top {TOP}; k1={K1}, b={B}, tantivy its fixed k1=1.2, b=0.75)",
        "",
        *results_table(results, corpus_names, system_names, notes),
    ]
    ratios = ratio_table(results, corpus_names, system_names)
    if ratios:
        out += [
            "",
            "## Ratios",
            "",
            "Below 1 is a faster build or less memory; above 1 is more queries per second.",
            "",
            *ratios,
        ]

    out += agreement_table(results, corpus_names, system_names)
    out += paths.report(results, corpus_names)
    if notes:
        out += ["", "Notes:", ""] + [f"- {n}" for n in notes]
    out += [
        "",
        f"Seed {args.seed}; per-child budgets {args.timeout:.0f} s and "
        f"{args.max_rss_gib:g} GiB RSS.",
    ]
    return "\n".join(out)


def plan(corpus_names, system_names, explicit, timeout):
    """The (corpus, system) pairs to run, the pairs left out with why, and the expected seconds."""
    run, left_out, expected = [], {}, 0.0
    for c in corpus_names:
        for s in system_names:
            if (s, c) in SLOW and not explicit:
                left_out[c, s] = SLOW[s, c]
                continue
            run.append((c, s))
            expected += min(EXPECTED_S.get(c, {}).get(s, 0), timeout)
    return run, left_out, expected


def parent(args):
    corpus_names = [corpora.canonical(c) for c in args.corpora.split(",") if c.strip()]
    explicit = args.systems is not None
    system_names = [s.strip() for s in (args.systems or ",".join(SYSTEMS)).split(",") if s.strip()]
    unknown = [s for s in system_names if s not in SYSTEMS]
    if unknown:
        sys.exit(f"unknown system(s) {', '.join(unknown)}; choose from {', '.join(SYSTEMS)}")
    pairs, left_out, expected = plan(corpus_names, system_names, explicit, args.timeout)
    print(
        f"{len(pairs)} runs, expected to take about {expected / 60:.0f} min "
        f"({expected:.0f} s on a 2-core Xeon at 2.0 GHz; a loaded machine takes longer)"
        if expected >= 90
        else f"{len(pairs)} runs, expected to take about {expected:.0f} s "
        "(on a 2-core Xeon at 2.0 GHz; a loaded machine takes longer)",
        file=sys.stderr,
        flush=True,
    )
    machine = machine_facts()
    results = {c: {} for c in corpus_names}
    for (c, s), why in left_out.items():
        results[c][s] = {"system": s, "corpus": c, "status": "not run", "note": why}
    started = time.perf_counter()
    for c, s in pairs:
        print(f"[{c}] {s} ...", end=" ", file=sys.stderr, flush=True)
        r = results[c][s] = run_child(s, c, args)
        if r["status"] == "ok":
            print(
                f"build {r['build_s']:.3f} s, queries {r['query_s']:.3f} s, "
                f"peak {r['peak_kib'] / 1024:.0f} MiB ({r['wall_s']:.0f} s in all)",
                file=sys.stderr,
                flush=True,
            )
        else:
            print(f"{r['status']}: {r['note']}", file=sys.stderr, flush=True)
    print(f"done in {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
    if args.json:
        Path(args.json).write_text(
            json.dumps(
                {
                    "seed": args.seed,
                    "k1": K1,
                    "b": B,
                    "top": TOP,
                    "machine": machine,
                    "corpora": corpus_names,
                    "systems": system_names,
                    "results": results,
                },
                indent=1,
            )
        )
    print(report(results, corpus_names, system_names, args, machine))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument(
        "--corpora",
        default="cranfield,10k",
        help=f"comma-separated, from {', '.join(corpora.NAMES)} (default: %(default)s)",
    )
    p.add_argument(
        "--systems",
        default=None,
        help=f"comma-separated (default: {','.join(SYSTEMS)}, without rank_bm25 on 1m)",
    )
    p.add_argument("--seed", type=int, default=0, help="synthetic corpus seed (default: 0)")
    p.add_argument(
        "--cranfield-dir",
        type=Path,
        default=None,
        help=f"Cranfield files (default: {corpora.CRANFIELD_DIR.relative_to(corpora.REPO)})",
    )
    p.add_argument(
        "--timeout",
        type=float,
        default=600.0,
        help="wall-time budget of one child in seconds (default: %(default)s)",
    )
    p.add_argument(
        "--max-rss-gib",
        type=float,
        default=12.0,
        help="RSS budget of one child in GiB (default: %(default)s)",
    )
    p.add_argument("--json", help="also write the raw results to this file (for plot.py)")
    p.add_argument("--child", choices=SYSTEMS, help=argparse.SUPPRESS)
    p.add_argument("--corpus", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
    else:
        parent(args)


if __name__ == "__main__":
    main()
