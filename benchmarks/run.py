#!/usr/bin/env python3
"""Compare tallyrank with tantivy, PISA, bm25s and rank_bm25: build, queries, memory, index on disk.

    python benchmarks/run.py --corpora cranfield,10k,100k --systems tallyrank,bm25s,rank_bm25,tantivy
    python benchmarks/run.py --corpora cranfield,100k,1M --parts latency,sharded --cpus 12,13 --write-readme

"tallyrank" is the presence model tallyrank.BM25; "tallyrank-lucene" the
count-aware tallyrank.counts.Lucene, which scores as bm25s (method "lucene")
and, but for its one-byte document lengths, tantivy.  The report gives the
top-1 agreement of every pair of systems on each corpus.

The run has parts (--parts):

- build: each (corpus, system) pair runs in a fresh child process (this
  script with --child), so every peak RSS belongs to one system alone.  The
  child saves the system's index in a temporary folder; then storage.py's
  children open it in fresh processes and in two processes side by side;
- latency: latency.py's rows (tallyrank and tallyrank-lucene with the
  model's order and ties="number", tantivy, PISA's exact algorithms and its
  quantized MaxScore) at top 10, 100 and 1000: median and p99 µs per query,
  "correct top 10" against a float64 computation of each system's own
  formula, q/s ÷ tantivy and ÷ PISA's block-max MaxScore, and the batch
  with ties="number" on one and two threads;
- sharded: dist_bench.py on each synthetic corpus, 2 workers of a Dask
  LocalCluster, ties="number", the batch against one model.

--cpus pins every child (and what it starts) to the same cores.  The parent
prints a Markdown report on stdout and progress (with an estimate of the run
time) on stderr; --write-readme also puts the latency and sharded tables and
their plot in benchmarks/README.md and the headline in README.md.  It
installs nothing: the peers come from the `bench` extra.
"""

import argparse
import gc
import importlib.metadata
import importlib.util
import json
import os
import pickle
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import latency
import paths
import storage
from memory import peak_kib, release_free_memory, reset_peak, status_kib
from storage import MAX_REPEATS, REPEAT_WHILE_S
from systems import FILES, K1, MODULES, NEEDS_LINES, RUNNERS, SYSTEMS, B, OverBudget

import corpora

TOP = 10
HERE = Path(__file__).resolve().parent
PARTS = ("build", "latency", "sharded")
MARK = "RESULT "

# Ratio columns divide by these systems' figures on the same corpus.
REFERENCES = ("bm25s", "tantivy")

# Pairs left out unless --systems names the system: rank_bm25 scans every
# document in Python for every query term, about ten minutes on 1M.
SLOW = {
    ("rank_bm25", "1m"): "left out by default (about 10 minutes: 382 s of queries "
    "in an earlier run, plus its build and the corpus); "
    "name rank_bm25 in --systems to run it"
}

# Wall time of one child in seconds (import, corpus, build, queries, save)
# with the default seed on a 2-core Xeon at 2.0 GHz shared with other work
# (load average 7 to 12).  Generating 1M takes about two minutes of each 1M
# child, and writing the corpus to a pickle and reading it back about half a
# minute.  bm25s and rank_bm25 on 1M are estimates from earlier, quieter runs
# (bm25s: 188 s build and 28 s of queries; rank_bm25: 382 s of queries); both
# may meet the 600 s budget on a busy machine.  tantivy's child also builds
# its index on disk (at 1M about as long as its build in memory).
EXPECTED_S = {
    "cranfield": {"tallyrank": 2, "bm25s": 5, "rank_bm25": 15, "tantivy": 3},
    "10k": {"tallyrank": 4, "bm25s": 10, "rank_bm25": 18, "tantivy": 5},
    "100k": {"tallyrank": 24, "bm25s": 60, "rank_bm25": 135, "tantivy": 25},
    "1m": {"tallyrank": 200, "bm25s": 600, "rank_bm25": 600, "tantivy": 300},
}
# Wall time of the index on disk after each child: the open child and the
# two processes of storage.py (the save is in the child's time above),
# measured up to 100k at load average 3; 1M extrapolated (bm25s: a mapped
# load and a pass of queries in each of three processes, and in the first
# and two more fresh processes four loads each).
FILES_S = {
    "cranfield": {"tallyrank": 1, "bm25s": 4, "tantivy": 1},
    "10k": {"tallyrank": 1, "bm25s": 5, "tantivy": 1},
    "100k": {"tallyrank": 3, "bm25s": 18, "tantivy": 3},
    "1m": {"tallyrank": 12, "bm25s": 280, "tantivy": 12},
}
for _times in (*EXPECTED_S.values(), *FILES_S.values()):  # as the presence model
    _times["tallyrank-lucene"] = _times["tallyrank"]


def tallyrank_postings(model, queries):
    """Postings of the model and the postings the queries read, from model.df."""
    df = model.df
    return (int(sum(df.values())), int(sum(df.get(t, 0) for query in queries for t in query)))


# Read after the peaks are taken: model.df is a new dict as large as the vocabulary.
POSTINGS = {"tallyrank": tallyrank_postings, "tallyrank-lucene": tallyrank_postings}


# --- child -------------------------------------------------------------------


def write_lines(docs, path):
    """The documents as lines of space-joined tokens, for a system that indexes its text anew."""
    with open(path, "w", encoding="utf-8") as f:
        for doc in docs:
            f.write(" ".join(doc))
            f.write("\n")


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            yield line[:-1]


def save_index(system, model, queries, rows, n, work):
    """Saves the model's index in `work` (timed), with the queries and the
    answers for storage.py's children; the facts for the report."""
    save, _ = FILES[system]
    lines = work / "documents.txt"
    asked = work / "queries.json"
    asked.write_text(json.dumps({"queries": queries, "n": n, "top": rows}))
    t = time.perf_counter()
    path = save(model, work, lambda: read_lines(lines))
    out = {"save_s": time.perf_counter() - t, "path": str(path), "queries_file": str(asked)}
    out["file_bytes"] = storage.dir_size(path)
    if lines.exists():
        lines.unlink()
    return out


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
    # A build and a query on two documents first, so that what the library
    # imports or sets up on first use is not counted as the model's.
    tiny = [["warm", "up"], ["up"]]
    topk(build(tiny), tiny, 1, None)

    docs, queries, info = corpora.load(args.corpus, args.seed, args.cranfield_dir)
    n = min(TOP, len(docs))
    # The corpus is read back from a pickle, away from what generating it left
    # on the heap, so that freeing it after the build hands its memory back.
    with tempfile.TemporaryFile() as f:
        pickle.dump(docs, f, protocol=pickle.HIGHEST_PROTOCOL)
        del docs
        gc.collect()
        release_free_memory()
        empty = status_kib("VmRSS")  # interpreter and library, no corpus
        f.seek(0)
        docs = pickle.load(f)
    work = Path(args.work) if args.work else None
    if work and args.child in NEEDS_LINES:
        write_lines(docs, work / "documents.txt")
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
        "rss_empty_kib": empty,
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
        # What the build leaves: the corpus lists freed, free pages handed back.
        del docs
        gc.collect()
        release_free_memory()
        result["rss_resident_kib"] = status_kib("VmRSS")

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
    if work and args.child in FILES:
        try:
            result["file"] = save_index(args.child, model, queries, rows, n, work)
        except Exception as e:  # reported as a note; the rest of the row stands
            result["file_error"] = f"{type(e).__name__}: {e}"
    if args.child == "tallyrank":  # last: it changes the model (a NaN IDF)
        result["paths"] = paths.measure(model, queries, n)
    print(MARK + json.dumps(result), flush=True)


# --- parent ------------------------------------------------------------------


def run_child(system, corpus, args, work=None):
    """Run one child under the time and RSS budgets; its result dict.  With
    `work` (a folder) the child saves the system's index there."""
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
    if work:
        cmd += ["--work", str(work)]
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
        proc = subprocess.Popen(
            cmd,
            stdout=out,
            stderr=err,
            stdin=subprocess.DEVNULL,
            preexec_fn=latency.pinned(args.cpus),
        )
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


def measure_file(r, args):
    """The saved index's open in a fresh process and the second process's
    addition to the PSS, each in children of storage.py, into r["file"]."""
    f = r["file"]
    started = time.perf_counter()
    for key, measure in (
        ("open", storage.open_child),
        ("shared", storage.two_processes),
    ):
        try:
            f[key] = measure(r["system"], f["path"], f["queries_file"], args.timeout)
        except Exception as e:  # reported as a note; the rest of the row stands
            f[f"{key}_error"] = f"{type(e).__name__}: {e}"
    f["wall_s"] = time.perf_counter() - started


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
    cpu = latency.cpu_model()
    mem = None
    try:
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    except (ValueError, OSError):
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    head = latency.repository_head()
    lines = [
        f"- CPU: {cpu}; {os.cpu_count()} logical cores ({usable} usable)"
        + (f"; {mem:.1f} GiB memory" if mem else ""),
        f"- {platform.system()} {platform.release()}; Python {platform.python_version()}"
        f" ({platform.python_implementation()})",
        "- "
        + ", ".join(
            f"{d} {version(d)}"
            for d in (
                "tallyrank",
                "tantivy",
                "pyterrier-pisa",
                "bm25s",
                "rank-bm25",
                "numpy",
                "scipy",
            )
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
    if x is None or ref is None or ref <= 0:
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


def file_figures(r):
    """Memory and index-on-disk figures of an ok result (bytes, seconds); None where not measured.

    resident: the RSS after the build with the corpus lists freed, less the RSS
    without them before it; peak_above: the build's peak RSS less the RSS with
    the corpus lists; file: the saved index's size; open_s and warm_open_s:
    its open in a fresh process and the best open again in that process;
    opened_qps: queries per second on the opened index; second_added: what a
    second process opening it adds to both processes' PSS (storage.py).
    """
    out = dict.fromkeys(
        ("resident", "peak_above", "file", "save_s", "open_s", "warm_open_s", "opened_qps")
        + ("same_top", "first_pss", "first_added", "second_added")
    )
    if "rss_resident_kib" in r:
        out["resident"] = (r["rss_resident_kib"] - r["rss_empty_kib"]) * 1024
    if "build_peak_kib" in r:
        out["peak_above"] = (r["build_peak_kib"] - r["rss_before_kib"]) * 1024
    f = r.get("file", {})
    if "file_bytes" in f:
        out["file"], out["save_s"] = f["file_bytes"], f["save_s"]
    if "open" in f:
        o = f["open"]
        out["open_s"], out["warm_open_s"] = o["open_s"], o["warm_open_s"]
        out["opened_qps"] = r["info"]["queries"] / o["query_s"]
        out["same_top"] = o.get("same_top")
    if "shared" in f:
        s = f["shared"]
        out["first_pss"] = s["first_pss_kib"] * 1024
        out["first_added"] = s["first_added_kib"] * 1024
        out["second_added"] = s["second_added_kib"] * 1024
    return out


def _mib(x):
    return "—" if x is None else f"{x / 2**20:,.1f}" if x < 100 * 2**20 else f"{x / 2**20:,.0f}"


def _per_posting(x, r):
    return "—" if x is None else f"{x / r['info']['postings']:.1f}"


def fmt_ms(x):
    return "—" if x is None else f"{x * 1e3:.3g}" if x < 1 else f"{x * 1e3:,.0f}"


def _percent(x, ref):
    return "—" if x is None or not ref else f"{x / ref:.1%}"


def finished(results, corpus_names, system_names):
    """(corpus, system, result) of every run that finished, in table order."""
    for c in corpus_names:
        for s in system_names:
            if results[c][s].get("status") == "ok":
                yield c, s, results[c][s]


def memory_table(results, corpus_names, system_names):
    out = [
        "| corpus | system | corpus lists (MiB) | build peak above them (MiB) | bytes/posting "
        "| resident after the build (MiB) | bytes/posting |",
        "| --- | --- |" + " ---: |" * 5,
    ]
    for c, s, r in finished(results, corpus_names, system_names):
        x = file_figures(r)
        lists = (r["rss_before_kib"] - r["rss_empty_kib"]) * 1024 if "rss_empty_kib" in r else None
        out.append(
            f"| {c} | {s} | {_mib(lists)} | {_mib(x['peak_above'])} "
            f"| {_per_posting(x['peak_above'], r)} | {_mib(x['resident'])} "
            f"| {_per_posting(x['resident'], r)} |"
        )
    return out


def file_table(results, corpus_names, system_names, notes):
    out = [
        "| corpus | system | save (s) | on disk (MiB) | bytes/posting "
        "| open, fresh process (ms) | open again (ms) | queries/s, opened | ÷ built "
        "| same top 10 | first process's PSS (MiB) | its open and queries (MiB) "
        "| second process adds (MiB) | ÷ first's PSS |",
        "| --- | --- |" + " ---: |" * 7 + " --- |" + " ---: |" * 4,
    ]
    for c in corpus_names:
        for s in system_names:
            r = results[c][s]
            if r.get("status") != "ok" or s not in FILES:
                continue
            for key in ("file_error", "open_error", "shared_error"):
                message = r.get(key) or r.get("file", {}).get(key)
                if message:
                    notes.append(f"{s} on {c}, index on disk: {message}")
            x = file_figures(r)
            if x["file"] is None:
                out.append(f"| {c} | {s} |" + " — |" * 12)
                continue
            qps = r["info"]["queries"] / r["query_s"]
            out.append(
                f"| {c} | {s} | {fmt_s(x['save_s'])} | {_mib(x['file'])} "
                f"| {_per_posting(x['file'], r)} | {fmt_ms(x['open_s'])} | {fmt_ms(x['warm_open_s'])} "
                + (
                    f"| {x['opened_qps']:,.0f} | {ratio(x['opened_qps'], qps)} "
                    if x["opened_qps"]
                    else "| — | — "
                )
                + f"| {'—' if x['same_top'] is None else 'yes' if x['same_top'] else 'no'} "
                f"| {_mib(x['first_pss'])} | {_mib(x['first_added'])} "
                f"| {_mib(x['second_added'])} "
                f"| {_percent(x['second_added'], x['first_pss'])} |"
            )
    return out


FILE_RATIOS = (
    ("resident", "resident"),
    ("peak_above", "build peak"),
    ("file", "on disk"),
    ("open_s", "open"),
    ("warm_open_s", "open again"),
)


def file_ratio_table(results, corpus_names, system_names):
    refs = [ref for ref in REFERENCES if ref in system_names]
    if not refs:
        return []
    head = "| corpus | system | " + " | ".join(
        f"{label} ÷ {ref}" for ref in refs for _, label in FILE_RATIOS
    )
    out = [head + " |", "| --- | --- |" + " ---: |" * (len(FILE_RATIOS) * len(refs))]
    for c, s, r in finished(results, corpus_names, system_names):
        x = file_figures(r)
        cells = []
        for ref in refs:
            y = results[c].get(ref, {})
            y = file_figures(y) if y.get("status") == "ok" else {}
            cells += [ratio(x[key], y.get(key)) for key, _ in FILE_RATIOS]
        out.append(f"| {c} | {s} | " + " | ".join(cells) + " |")
    return out


def agreement_table(results, corpus_names, system_names):
    """For each corpus, the queries on which each pair of systems ranks the
    same document first (two empty rows agree), and their fraction."""
    out = []
    for c in corpus_names:
        ran = [s for s in system_names if results[c].get(s, {}).get("status") == "ok"]
        if len(ran) < 2:
            continue
        queries = len(results[c][ran[0]]["top1"])
        out += [
            "",
            f"Top-1 agreement on {c} (queries of {queries} on which both rank the same "
            "document first, and their fraction):",
            "",
            "| system | " + " | ".join(ran) + " |",
            "| --- |" + " ---: |" * len(ran),
        ]
        for a in ran:
            cells = []
            for b in ran:
                x, y = results[c][a]["top1"], results[c][b]["top1"]
                same = sum(p == q for p, q in zip(x, y))
                cells.append("—" if a == b else f"{same} ({same / max(queries, 1):.3f})")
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

    out += [
        "",
        "## Memory",
        "",
        "The corpus lists' RSS; the build's peak RSS above the RSS with the corpus "
        "lists; what the build leaves resident (RSS after it, the corpus lists "
        "freed and free pages handed back, less the RSS without the corpus "
        "before it). Bytes per posting divide by the corpus's postings.",
        "",
        *memory_table(results, corpus_names, system_names),
        "",
        "## Index on disk",
        "",
        "Each system's index saved to a temporary folder (tantivy's built anew "
        "there; rank_bm25 has none) and opened, mapped where the system maps: "
        "first in a fresh process (the library imported, the files in the page "
        "cache), then again in that process (best of several); queries per "
        "second on the opened index (best pass) and ÷ those of the built model. "
        "Then a first process opens it and answers the queries, and a second "
        "does the same: what the second adds to both processes' proportional "
        "set size (PSS), ÷ the first's PSS.",
        "",
        *file_table(results, corpus_names, system_names, notes),
    ]
    file_ratios = file_ratio_table(results, corpus_names, system_names)
    if file_ratios:
        out += ["", "Below 1 is less memory, a smaller index or a faster open.", "", *file_ratios]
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
            if s in FILES:  # the open child, and the two processes: one budget each
                expected += min(FILES_S.get(c, {}).get(s, 0), 2 * timeout)
    return run, left_out, expected


def run_sharded(corpus, args):
    """dist_bench.py with ties="number" on 2 workers, pinned as the other
    children: its figures, or {"failed": why}."""
    with tempfile.TemporaryDirectory(prefix="tallyrank-dist-") as folder:
        out = Path(folder) / "dist.json"
        cmd = [sys.executable, str(HERE / "dist_bench.py"), "--corpus", corpus]
        cmd += ["--seed", str(args.seed), "--shards", "2", "--ties", "number", "--json", str(out)]
        done = latency.spawn(cmd, args.cpus, 3 * args.timeout)
        if done is None:
            return {"failed": f"over the {3 * args.timeout:.0f} s budget"}
        if not out.exists():
            code, _, stderr = done
            return {"failed": f"exit {code}: " + (stderr.strip().splitlines() or ["no output"])[-1]}
        return json.loads(out.read_text())


def sharded_table(sharded):
    out = [
        "| corpus | one model, batch (ms) | 2 shards, batch (ms) | ÷ one model "
        "| bytes from the shards per query | identical top 10 |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for corpus, r in sharded.items():
        if "failed" in r:
            out.append(f"| {corpus} | failed: {r['failed']} | | | | |")
            continue
        one, two = r["single"]["query_s"], r["sharded"]["query_s"]
        out.append(
            f"| {corpus} | {one * 1e3:.1f} | {two * 1e3:.1f} | {two / one:.2f} "
            f"| {r['sharded']['shipped_per_query']:,.0f} | {'yes' if r['identical'] else 'NO'} |"
        )
    return "\n".join(out)


NUMBER_ROW = 'tallyrank ties="number"'
QUANTIZED_ROW = "PISA maxscore quantized (not exact)"


def _row_qps(rows, corpus, name, n):
    r = next(
        (r for r in rows if r["corpus"] == corpus and r["system"] == name and "tops" in r), None
    )
    return r["tops"][str(n)]["qps"] if r else None


def _over(rows, corpus, name, ref, n):
    x, y = _row_qps(rows, corpus, name, n), _row_qps(rows, corpus, ref, n)
    return x / y if x and y else None


def goals_table(exact):
    """Each goal of the exact top n beside what this run measured (targets on
    the corpus they are set for; other corpora show the same measure)."""
    rows, out = exact["latency"], []
    tv, pisa = latency.TANTIVY_ROW, latency.PISA_ROW
    corpora_run = list(dict.fromkeys(r["corpus"] for r in rows))
    synthetic = [c for c in corpora_run if c in corpora.SYNTHETIC]
    big = synthetic[-1] if synthetic else None
    checks = []
    for c in synthetic:
        checks += [
            (f'{c}, top 10, ties="number" ÷ tantivy', _over(rows, c, NUMBER_ROW, tv, 10), 2.0),
            (
                f'{c}, top 10, ties="number" ÷ PISA block-max MaxScore',
                _over(rows, c, NUMBER_ROW, pisa, 10),
                1.5,
            ),
            (
                f'{c}, top 10, ties="number" ÷ PISA quantized MaxScore',
                _over(rows, c, NUMBER_ROW, QUANTIZED_ROW, 10),
                1.0,
            ),
            (f'{c}, top 100, ties="number" ÷ tantivy', _over(rows, c, NUMBER_ROW, tv, 100), 1.5),
            (f'{c}, top 1000, ties="number" ÷ tantivy', _over(rows, c, NUMBER_ROW, tv, 1000), 1.5),
            (
                f"{c}, top 10, model order ÷ tantivy",
                _over(rows, c, "tallyrank model order", tv, 10),
                1.0,
            ),
        ]
    for r in rows:
        if r["system"] == "tallyrank model order" and r["corpus"] in synthetic and "ties10" in r:
            a, b = r["ties10"]["tie_free"]["ns_per_posting"], r["ties10"]["ties"]["ns_per_posting"]
            if a and b:
                label = f"{r['corpus']}, model order: ns per posting, ties ÷ tie-free (at most)"
                checks.append((label, -b / a, -1.5))
    if "cranfield" in corpora_run:
        checks.append(
            (
                'cranfield, top 10, ties="number" ÷ tantivy',
                _over(rows, "cranfield", NUMBER_ROW, tv, 10),
                2.0,
            )
        )
    for r in rows:
        if (
            latency.child_system(r["system"]) == "tallyrank"
            and "threads" in r
            and r["corpus"] == big
        ):
            t = r["threads"]["10"]
            checks.append((f"{big}, top 10 batch, 2 threads ÷ 1", t["2"] / t["1"], 1.8))
    for c, r in exact["sharded"].items():
        if "failed" not in r:
            ratio = r["sharded"]["query_s"] / r["single"]["query_s"]
            checks.append((f"{c}, sharded top-10 batch ÷ one model (at most)", -ratio, -1.1))
    wrong = [
        f"{r['system']} on {r['corpus']}: {r.get('correct10')}/{r['queries']}"
        for r in rows
        if r["system"].startswith("tallyrank")
        and "tops" in r
        and r.get("correct10") != r["queries"]
    ]
    out = ["| goal | target | this run | met |", "|---|---:|---:|---|"]
    for label, value, target in checks:
        if value is None:
            continue
        shown, goal = (-value, -target) if target < 0 else (value, target)
        out.append(f"| {label} | {goal:g} | {shown:.2f} | {'yes' if value >= target else 'no'} |")
    out.append(
        "| every tallyrank row's correct top 10 | all | "
        + ("all" if not wrong else "; ".join(wrong))
        + f" | {'yes' if not wrong else 'no'} |"
    )
    return "\n".join(out)


def exact_report(exact, corpus_names, args):
    """Markdown of the latency and sharded parts."""
    out = []
    if exact["latency"]:
        out += [latency.report(exact["latency"], corpus_names, args.cpus)]
    if exact["sharded"]:
        out += [
            "Sharded, 2 workers of a Dask LocalCluster (one thread each, on 127.0.0.1), "
            f'ties="number": the top-{TOP} batch of the queries against one model, best of three:',
            "",
            sharded_table(exact["sharded"]),
            "",
        ]
    if exact["latency"]:
        out += ["Goals (the targets are set for 1M and Cranfield):", "", goals_table(exact), ""]
    return "\n".join(out)


def write_readme(exact, corpus_names, args, text):
    """The tables and plot into benchmarks/README.md, the headline into README.md."""
    root = Path(args.readme_root) if args.readme_root else corpora.REPO
    results = root / "benchmarks" / "results"
    results.mkdir(parents=True, exist_ok=True)
    (results / "exact-top-n.json").write_text(
        json.dumps(
            {"latency": latency.slim(exact["latency"]), "sharded": exact["sharded"]}, indent=1
        )
    )
    body = [
        "Written by `run.py --write-readme` "
        f"({time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC):",
        "",
        "```sh",
        "cd benchmarks && ../.venv/bin/python " + " ".join(["run.py", *sys.argv[1:]]),
        "```",
        "",
        text,
    ]
    if exact["latency"]:
        latency.plot(
            exact["latency"], corpus_names, results / "exact-top-n.png", "exact top n, one thread"
        )
        body += ["![q/s ÷ tantivy per system, top 10, 100 and 1000](results/exact-top-n.png)", ""]
    latency.replace_section(root / "benchmarks" / "README.md", "run.py", "\n".join(body))
    largest = next(
        (c for c in reversed(corpus_names) if latency.headline(exact["latency"], c)), None
    )
    if largest:
        line = latency.headline(exact["latency"], largest)
        latency.replace_section(root / "README.md", "headline", line)
        print(f"headline: {line}", file=sys.stderr)


def parent(args):
    corpus_names = [corpora.canonical(c) for c in args.corpora.split(",") if c.strip()]
    parts = [s.strip() for s in args.parts.split(",") if s.strip()]
    if any(s not in PARTS for s in parts):
        sys.exit(f"unknown part(s) in {args.parts!r}; choose from {', '.join(PARTS)}")
    rows = [s.strip() for s in args.rows.split(";") if s.strip()]
    if any(s not in latency.SYSTEMS for s in rows):
        sys.exit(f"unknown row(s) in {args.rows!r}; choose from {'; '.join(latency.SYSTEMS)}")
    if "build" in parts:
        build_part(args, corpus_names)
    exact = {"latency": [], "sharded": {}}
    if "latency" in parts:
        with tempfile.TemporaryDirectory(prefix="tallyrank-corpora-", dir=args.work_dir) as cache:
            for c in corpus_names:
                exact["latency"] += latency.run_corpus(c, rows, args, cache)
    if "sharded" in parts:
        for c in corpus_names:
            if c in corpora.SYNTHETIC:
                print(
                    f"[{time.strftime('%H:%M:%S')}] {c}: sharded ...", file=sys.stderr, flush=True
                )
                exact["sharded"][c] = run_sharded(c, args)
    if not exact["latency"] and not exact["sharded"]:
        return
    text = exact_report(exact, corpus_names, args)
    print("\n## Exact top n: latency, exactness, threads, shards\n\n" + text)
    if args.json_exact:
        Path(args.json_exact).write_text(
            json.dumps(
                {"latency": latency.slim(exact["latency"]), "sharded": exact["sharded"]}, indent=1
            )
        )
    if args.write_readme:
        write_readme(exact, corpus_names, args, text)


def build_part(args, corpus_names):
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
        with tempfile.TemporaryDirectory(prefix="tallyrank-bench-", dir=args.work_dir) as work:
            r = results[c][s] = run_child(s, c, args, work if s in FILES else None)
            if r["status"] == "ok":
                print(
                    f"build {r['build_s']:.3f} s, queries {r['query_s']:.3f} s, "
                    f"peak {r['peak_kib'] / 1024:.0f} MiB ({r['wall_s']:.0f} s in all)",
                    file=sys.stderr,
                    flush=True,
                )
            else:
                print(f"{r['status']}: {r['note']}", file=sys.stderr, flush=True)
            if "file" in r:
                print(f"[{c}] {s} index on disk ...", end=" ", file=sys.stderr, flush=True)
                measure_file(r, args)
                f = r["file"]
                print(
                    f"{f['file_bytes'] / 2**20:,.1f} MiB, "
                    + (f"open {f['open']['open_s'] * 1e3:.2f} ms" if "open" in f else "open failed")
                    + f" ({f['wall_s']:.0f} s)",
                    file=sys.stderr,
                    flush=True,
                )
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
    p.add_argument(
        "--work-dir",
        default=None,
        help="where each system's index is saved, one temporary folder per run, "
        "removed after it (default: the system's temporary folder)",
    )
    p.add_argument("--json", help="also write the build part's results to this file (for plot.py)")
    p.add_argument(
        "--parts",
        default=",".join(PARTS),
        help=f"comma-separated, from {', '.join(PARTS)} (default: %(default)s)",
    )
    p.add_argument(
        "--rows",
        default=";".join(latency.DEFAULT_ROWS),
        help="the latency part's rows, separated by ; (default: the rows of tallyrank, "
        "tallyrank-lucene, tantivy and PISA; latency.py --help lists them)",
    )
    p.add_argument("--cpus", default="", help="cores every child is pinned to (taskset's list)")
    p.add_argument("--json-exact", help="also write the latency and sharded results here")
    p.add_argument(
        "--write-readme",
        action="store_true",
        help="put the latency and sharded tables and plot in benchmarks/README.md "
        "(JSON and PNG in benchmarks/results) and the headline in README.md",
    )
    p.add_argument("--readme-root", help=argparse.SUPPRESS)
    p.add_argument("--child", choices=SYSTEMS, help=argparse.SUPPRESS)
    p.add_argument("--corpus", help=argparse.SUPPRESS)
    p.add_argument("--work", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
    else:
        parent(args)


if __name__ == "__main__":
    main()
