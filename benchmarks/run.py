#!/usr/bin/env python3
"""Compare tallyrank with bm25s and rank_bm25: build time, query time, peak RSS.

    python benchmarks/run.py --corpora cranfield,10k,100k --systems tallyrank,bm25s,rank_bm25

Each (corpus, system) pair runs in a fresh child process (this script with
--child), so every peak RSS belongs to one system alone.  The parent prints
a Markdown report on stdout and progress on stderr.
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

import corpora

K1 = 1.5
B = 0.75
TOP = 10
MARK = "RESULT "
# The query phase is repeated (best time kept) while it stays this short.
REPEAT_WHILE_S = 2.0
MAX_REPEATS = 5

DISTRIBUTIONS = {"tallyrank": "tallyrank", "bm25s": "bm25s", "rank_bm25": "rank-bm25"}
SYSTEMS = tuple(DISTRIBUTIONS)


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


def bm25s_build(docs):
    import bm25s
    model = bm25s.BM25(k1=K1, b=B)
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
                raise OverBudget(f"{done} of {len(queries)} queries took {now - start:.2f} s; "
                                 f"all {len(queries)} would end about {projected - deadline:.0f} s "
                                 "past the child's time budget")
    return out


RUNNERS = {
    "tallyrank": (tallyrank_build, tallyrank_topk),
    "bm25s": (bm25s_build, bm25s_topk),
    "rank_bm25": (rank_bm25_build, rank_bm25_topk),
}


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
    __import__(args.child)  # outside the timed region

    docs, queries, info = corpora.load(args.corpus, args.seed, args.cranfield_dir)
    n = min(TOP, len(docs))
    load_s = time.perf_counter() - started
    gc.collect()
    base = status_kib("VmRSS")
    peak_reset = reset_peak()

    result = {"system": args.child, "corpus": args.corpus, "info": info,
              "load_s": load_s, "rss_before_kib": base, "peak_reset": peak_reset}
    try:
        t = time.perf_counter()
        model = build(docs)
        result["build_s"] = time.perf_counter() - t

        times, cpu = [], []
        while True:
            t, c = time.perf_counter(), time.process_time()
            numbers = topk(model, queries, n, deadline if not times else None)
            times.append(time.perf_counter() - t)
            cpu.append(time.process_time() - c)
            if len(times) >= MAX_REPEATS or sum(times) >= REPEAT_WHILE_S:
                break
    except OverBudget as e:
        result.update(status="skipped", note=f"over the {args.timeout:.0f} s budget: {e}",
                      peak_kib=peak_kib())
        print(MARK + json.dumps(result), flush=True)
        return

    rows = [list(map(int, row)) for row in numbers]
    if len(rows) != len(queries) or any(len(r) != n for r in rows):
        raise RuntimeError(f"{args.child} returned a malformed top-{n}")
    best = min(range(len(times)), key=times.__getitem__)
    result.update(status="ok", query_s=times[best], query_cpu_s=cpu[best],
                  query_runs=len(times), peak_kib=peak_kib(),
                  top1=[r[0] for r in rows])
    print(MARK + json.dumps(result), flush=True)


# --- parent ------------------------------------------------------------------

def run_child(system, corpus, args):
    """Run one child under the time and RSS budgets; its result dict."""
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", system,
           "--corpus", corpus, "--seed", str(args.seed), "--timeout", str(args.timeout)]
    if args.cranfield_dir:
        cmd += ["--cranfield-dir", str(args.cranfield_dir)]
    budget_kib = args.max_rss_gib * 1024 * 1024
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        killed = None
        while proc.poll() is None:
            rss = status_kib("VmRSS", proc.pid)
            if rss is not None and rss > budget_kib:
                killed = (f"over the {args.max_rss_gib:g} GiB memory budget "
                          f"(RSS reached {rss / 1024:,.0f} MiB)")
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
    for line in stdout.splitlines():
        if line.startswith(MARK):
            return json.loads(line[len(MARK):])
    if killed:
        return {"system": system, "corpus": corpus, "status": "skipped", "note": killed}
    tail = (stderr.strip().splitlines() or ["no output"])[-1]
    return {"system": system, "corpus": corpus, "status": "failed",
            "note": f"exit code {proc.returncode}: {tail}"}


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
            cpu = next(line.split(":", 1)[1].strip() for line in f
                       if line.startswith("model name"))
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
        head = subprocess.run(["git", "-C", str(corpora.REPO), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    lines = [
        f"- CPU: {cpu}; {os.cpu_count()} logical cores ({usable} usable)"
        + (f"; {mem:.1f} GiB memory" if mem else ""),
        f"- {platform.system()} {platform.release()}; Python {platform.python_version()}"
        f" ({platform.python_implementation()})",
        "- " + ", ".join(f"{d} {version(d)}" for d in
                         ("tallyrank", "bm25s", "rank-bm25", "numpy", "scipy"))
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
    return f"{x / ref:.2f}×" if x is not None and ref else "—"


def report(results, corpus_names, system_names, args):
    out = ["## Machine", "", *machine_facts(), "", "## Corpora", "",
           "| corpus | documents | queries | tokens | distinct terms | mean length | query terms |",
           "| --- | ---: | ---: | ---: | ---: | ---: | --- |"]
    for c in corpus_names:
        info = next((r["info"] for r in results[c].values() if "info" in r), None)
        if info is None:
            out.append(f"| {c} | — | — | — | — | — | — |")
            continue
        if c == "cranfield":
            terms = "cran.qry, tokenised"
        else:
            lo, hi = info["mid_df_range"]
            terms = (f"{corpora.QUERY_TERMS} distinct, df in [{lo}, {hi}] "
                     f"({info['mid_frequency_terms']} candidates)")
        out.append(f"| {c} | {info['docs']:,} | {info['queries']} | {info['tokens']:,} "
                   f"| {info['distinct_terms']:,} | {info['mean_length']} | {terms} |")

    out += ["", f"## Results (BM25, k1={K1}, b={B}, top {TOP})", "",
            "| corpus | system | build (s) | all queries (s) | queries/s "
            "| RSS before build (MiB) | peak RSS (MiB) "
            "| build time ÷ bm25s | throughput ÷ bm25s | peak RSS ÷ bm25s |",
            "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    notes = []
    for c in corpus_names:
        ref = results[c].get("bm25s", {})
        ref = ref if ref.get("status") == "ok" else {}
        ref_qps = ref["info"]["queries"] / ref["query_s"] if ref else None
        for s in system_names:
            r = results[c][s]
            if r.get("status") != "ok":
                out.append(f"| {c} | {s} | {r['status']} | — | — | — | — | — | — | — |")
                notes.append(f"{s} on {c} {r['status']}: {r['note']}")
                continue
            qps = r["info"]["queries"] / r["query_s"]
            out.append(
                f"| {c} | {s} | {fmt_s(r['build_s'])} | {fmt_s(r['query_s'])} | {qps:,.0f} "
                f"| {r['rss_before_kib'] / 1024:,.0f} | {r['peak_kib'] / 1024:,.0f} "
                f"| {ratio(r['build_s'], ref.get('build_s'))} | {ratio(qps, ref_qps)} "
                f"| {ratio(r['peak_kib'], ref.get('peak_kib'))} |")
            if r["query_cpu_s"] > 1.2 * r["query_s"]:
                notes.append(f"{s} on {c} used {r['query_cpu_s'] / r['query_s']:.1f} cores "
                             "while querying")
            if not r["peak_reset"]:
                notes.append(f"{s} on {c}: peak RSS includes corpus generation "
                             "(/proc/self/clear_refs not writable)")

    for c in corpus_names:
        a, b = results[c].get("tallyrank", {}), results[c].get("bm25s", {})
        if a.get("status") == "ok" and b.get("status") == "ok":
            same = sum(x == y for x, y in zip(a["top1"], b["top1"]))
            notes.append(f"top-1 agreement on {c}, tallyrank vs bm25s: {same} of "
                         f"{len(a['top1'])} queries (tallyrank weighs term presence, "
                         "bm25s term counts, so agreement is partial)")
    if notes:
        out += ["", "Notes:", ""] + [f"- {n}" for n in notes]
    out += ["", f"Seed {args.seed}; per-child budgets {args.timeout:.0f} s and "
            f"{args.max_rss_gib:g} GiB RSS."]
    return "\n".join(out)


def parent(args):
    corpus_names = [corpora.canonical(c) for c in args.corpora.split(",") if c.strip()]
    system_names = [s.strip() for s in args.systems.split(",") if s.strip()]
    unknown = [s for s in system_names if s not in SYSTEMS]
    if unknown:
        sys.exit(f"unknown system(s) {', '.join(unknown)}; choose from {', '.join(SYSTEMS)}")
    results = {}
    for c in corpus_names:
        results[c] = {}
        for s in system_names:
            print(f"[{c}] {s} ...", end=" ", file=sys.stderr, flush=True)
            r = results[c][s] = run_child(s, c, args)
            if r["status"] == "ok":
                print(f"build {r['build_s']:.3f} s, queries {r['query_s']:.3f} s, "
                      f"peak {r['peak_kib'] / 1024:.0f} MiB", file=sys.stderr, flush=True)
            else:
                print(f"{r['status']}: {r['note']}", file=sys.stderr, flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    print(report(results, corpus_names, system_names, args))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpora", default="cranfield,10k",
                   help=f"comma-separated, from {', '.join(corpora.NAMES)} (default: %(default)s)")
    p.add_argument("--systems", default=",".join(SYSTEMS),
                   help="comma-separated (default: %(default)s)")
    p.add_argument("--seed", type=int, default=0, help="synthetic corpus seed (default: 0)")
    p.add_argument("--cranfield-dir", type=Path, default=None,
                   help=f"Cranfield files (default: {corpora.CRANFIELD_DIR})")
    p.add_argument("--timeout", type=float, default=600.0,
                   help="wall-time budget of one child in seconds (default: %(default)s)")
    p.add_argument("--max-rss-gib", type=float, default=12.0,
                   help="RSS budget of one child in GiB (default: %(default)s)")
    p.add_argument("--json", help="also write the raw results to this file")
    p.add_argument("--child", choices=SYSTEMS, help=argparse.SUPPRESS)
    p.add_argument("--corpus", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
    else:
        parent(args)


if __name__ == "__main__":
    main()
