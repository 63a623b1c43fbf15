"""Index files against the in-memory model, bm25s and tantivy.

    python benchmarks/index_bench.py --corpora 100k,1M [--work DIR] [--json FILE]

For each corpus a first child builds a BM25 model (k = 1.5, b = 0.75), saves
it with tallyrank.index (timed, fsync included) and once more without fsync
and rename, saves bm25s's index and builds tantivy's on disk (run.py's
schema: whitespace tokens, counts, no positions). Then storage.py's children
open each index in a fresh process: mapped (every system) and read into
memory (tallyrank, bm25s), warm (files in the page cache) and cold (cache
dropped with /proc/sys/vm/drop_caches when permitted, else
posix_fadvise(DONTNEED) on every file); each times the open, answers 200
queries (top 10: the first pass and the best of up to five) and opens again
in the same process (best of several), and two more fresh processes open it
(the opens reported are the best of the three). Another child keeps the in-memory
model and the mapped one side by side and alternates their query passes.
Last, for each system a first process opens the index and answers the
queries, then a second does the same: what the second adds to the two
processes' proportional set size (PSS, /proc/PID/smaps_rollup). The report
goes to stdout as Markdown.
"""

import argparse
import functools
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import storage  # noqa: E402
import systems  # noqa: E402
from run import fmt_ms, ratio  # noqa: E402

TOP = 10
FILE_NAMES = {"tallyrank": "model.idx", "bm25s": "bm25s", "tantivy": "tantivy"}


def query_passes(run, passes=5):
    """Time of the first pass and the best of `passes`."""
    times = []
    for _ in range(passes):
        t = time.perf_counter()
        run()
        times.append(time.perf_counter() - t)
    return times[0], min(times)


# --- children ------------------------------------------------------------------


def child_build(args):
    import corpora
    import tallyrank.index

    work = Path(args.work)
    docs, queries, info = corpora.load(args.corpus)
    out = {"info": info}
    t = time.perf_counter()
    m = systems.tallyrank_build(docs)
    out["build_s"] = time.perf_counter() - t
    first, best = query_passes(functools.partial(m.get_topk, queries, TOP))
    out["memory_query_first_s"], out["memory_query_s"] = first, best
    top = m.get_topk(queries, TOP)[1]
    (work / "queries.json").write_text(json.dumps({"queries": queries, "n": TOP, "top": top}))
    t = time.perf_counter()
    path = systems.tallyrank_save(m, work, None)
    out["save_s"] = time.perf_counter() - t
    out["size"] = storage.dir_size(path)
    # the write alone, without fsync and rename, as bm25s saves
    fd = os.open(work / "plain.idx", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    t = time.perf_counter()
    tallyrank.index._index.save(m, fd)
    out["write_s"] = time.perf_counter() - t
    os.close(fd)
    os.unlink(work / "plain.idx")
    del m

    if "bm25s" in args.peers:
        r = systems.bm25s_build(docs)
        t = time.perf_counter()
        path = systems.bm25s_save(r, work, None)
        out["bm25s_save_s"] = time.perf_counter() - t
        out["bm25s_size"] = storage.dir_size(path)
        del r
    if "tantivy" in args.peers:
        t = time.perf_counter()
        path = systems.tantivy_save(None, work, lambda: (" ".join(d) for d in docs))
        out["tantivy_build_s"] = time.perf_counter() - t
        out["tantivy_size"] = storage.dir_size(path)
    print(json.dumps(out))


def child_compare(args):
    """Warm query throughput of the in-memory model and of the same model
    mapped from its index, in one process, passes interleaved so that both
    see the same machine."""
    import corpora
    import tallyrank.index

    docs, queries, _ = corpora.load(args.corpus)
    m = systems.tallyrank_build(docs)
    del docs
    path = Path(args.work) / "compare.idx"
    tallyrank.index.save(m, path)
    mapped = tallyrank.index.load(path, mmap=True)
    best = {"memory": float("inf"), "mapped": float("inf")}
    for _ in range(args.rounds):
        for name, model in (("memory", m), ("mapped", mapped)):
            t = time.perf_counter()
            model.get_topk(queries, TOP)
            best[name] = min(best[name], time.perf_counter() - t)
    os.unlink(path)
    print(
        json.dumps(
            {
                "memory_qps": len(queries) / best["memory"],
                "mapped_qps": len(queries) / best["mapped"],
            }
        )
    )


# --- parent --------------------------------------------------------------------


def run_child(kind, work, corpus, peers="", rounds=15, timeout=3600):
    cmd = [sys.executable, __file__, "--child", kind, "--work", str(work), "--corpora", corpus]
    cmd += ["--peers", peers, "--rounds", str(rounds)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{kind} child failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def opens(system):
    """(key, mmap, cold) of each open measured for a system."""
    modes = (True, False) if system in systems.READS else (True,)
    return [
        (f"{'mmap' if mmap else 'read'}_{'cold' if cold else 'warm'}", mmap, cold)
        for mmap in modes
        for cold in (False, True)
    ]


def bench(corpus, work, peers, rounds, timeout):
    work.mkdir(parents=True, exist_ok=True)
    r = {"corpus": corpus}
    print(f"[{corpus}] building", file=sys.stderr)
    r["build"] = run_child("build", work, corpus, ",".join(peers), timeout=timeout)
    asked = work / "queries.json"
    for system in ("tallyrank", *peers):
        path = work / FILE_NAMES[system]
        for key, mmap, cold in opens(system):
            print(f"[{corpus}] {system} {key}", file=sys.stderr)
            # the peers' queries are timed on their mapped, warm open only
            queries = system == "tallyrank" or key == "mmap_warm"
            r[f"{system}_{key}"] = storage.open_child(
                system, path, asked, timeout, cold, mmap, queries
            )
    print(f"[{corpus}] in memory against mapped", file=sys.stderr)
    r["compare"] = run_child("compare", work, corpus, rounds=rounds, timeout=timeout)
    r["shared"] = {}
    for system in ("tallyrank", *peers):
        print(f"[{corpus}] {system}: two processes", file=sys.stderr)
        r["shared"][system] = storage.two_processes(
            system, work / FILE_NAMES[system], asked, timeout
        )
    return r


def report(results):
    return "\n".join(line for r in results for line in corpus_report(r))


def corpus_report(r):
    """The Markdown lines of one corpus's results."""
    lines = []
    mib = 2**20
    b = r["build"]
    info = b["info"]
    postings, n_q = info["postings"], info["queries"]
    lines.append(
        f"### {r['corpus']}: {info['docs']:,} documents, {info['distinct_terms']:,} terms, "
        f"{postings:,} postings\n"
    )
    names = [
        s for s in ("tallyrank", "bm25s", "tantivy") if s == "tallyrank" or f"{s}_mmap_warm" in r
    ]
    peers = names[1:]
    lines.append(
        "| | "
        + " | ".join(["tallyrank index", *peers])
        + " | "
        + " | ".join(f"tallyrank ÷ {p}" for p in peers)
        + " |"
    )
    lines.append("|---|" + "---:|" * (1 + 2 * len(peers)))

    def row(label, values, fmt, ratios=True):
        cells = [fmt(v) if v is not None else "—" for v in values]
        cells += [ratio(values[0], v) if ratios else "" for v in values[1:]]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")

    sizes = [b.get("size" if s == "tallyrank" else f"{s}_size") for s in names]
    row("on disk (MiB)", sizes, lambda x: f"{x / mib:,.1f}")
    row("bytes/posting in the file", sizes, lambda x: f"{x / postings:.2f}")
    row(
        "save (s; tantivy: its build on disk)",
        [
            b.get(
                "save_s" if s == "tallyrank" else f"{s}_{'build' if s == 'tantivy' else 'save'}_s"
            )
            for s in names
        ],
        lambda x: f"{x:.3f}",
    )
    lines.append(f"| write without fsync (s) | {b['write_s']:.3f} |" + " |" * (2 * len(peers)))
    for key, label in (
        ("mmap_warm", "mapped, warm"),
        ("mmap_cold", "mapped, cold"),
        ("read_warm", "read, warm"),
        ("read_cold", "read, cold"),
    ):
        got = [r.get(f"{s}_{key}") for s in names]
        row(f"open, {label}: fresh process (ms)", [g and g["open_s"] for g in got], fmt_ms)
        row(f"open, {label}: again (ms)", [g and g["warm_open_s"] for g in got], fmt_ms)
    shared = [r["shared"].get(s) for s in names]
    row(
        "second process adds to the PSS (MiB)",
        [s and s["second_added_kib"] * 1024 for s in shared],
        lambda x: f"{x / mib:,.1f}",
        ratios=False,  # a peer's can be next to nothing
    )
    row(
        "… ÷ the first's PSS",
        [s and s["second_added_kib"] / s["first_pss_kib"] for s in shared],
        lambda x: f"{x:.1%}",
        ratios=False,
    )
    lines.append("")
    lines.append(
        "| tallyrank model | open (ms) | again (ms) | RSS after open (MiB) "
        "| RSS after queries (MiB) | … bytes/posting | first pass (q/s) | best (q/s) "
        "| same top 10 |"
    )
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    lines.append(
        f"| in memory (set_model) | | | | | | {n_q / b['memory_query_first_s']:,.0f} "
        f"| {n_q / b['memory_query_s']:,.0f} | |"
    )
    for key, _, _ in opens("tallyrank"):
        x = r[f"tallyrank_{key}"]
        mode, temp = key.split("_")
        lines.append(
            f"| index, {'mapped' if mode == 'mmap' else 'read'}, {temp} | {fmt_ms(x['open_s'])} "
            f"| {fmt_ms(x['warm_open_s'])} | {x['rss_open_kib'] / 1024:,.1f} "
            f"| {x['rss_query_kib'] / 1024:,.1f} "
            f"| {x['rss_query_kib'] * 1024 / postings:.2f} "
            f"| {n_q / x['query_first_s']:,.0f} | {n_q / x['query_s']:,.0f} | {x['same_top']} |"
        )
    for s in peers:
        x = r[f"{s}_mmap_warm"]
        lines.append(
            f"| ({s}, mapped, warm) | {fmt_ms(x['open_s'])} | {fmt_ms(x['warm_open_s'])} "
            f"| {x['rss_open_kib'] / 1024:,.1f} | {x['rss_query_kib'] / 1024:,.1f} "
            f"| {x['rss_query_kib'] * 1024 / postings:.2f} "
            f"| {n_q / x['query_first_s']:,.0f} | {n_q / x['query_s']:,.0f} | |"
        )
    c = r.get("compare")
    if c:
        lines.append("")
        lines.append(
            f"Warm queries in one process, passes interleaved: in memory {c['memory_qps']:,.0f} q/s, "
            f"mapped {c['mapped_qps']:,.0f} q/s ({c['mapped_qps'] / c['memory_qps']:.2f}x)."
        )
    lines.append("")
    lines.append(
        "| two processes | first's PSS (MiB) | its open and queries (MiB) "
        "| second adds (MiB) | ÷ first's PSS |"
    )
    lines.append("|---|---:|---:|---:|---:|")
    for s in names:
        x = r["shared"][s]
        lines.append(
            f"| {s} | {x['first_pss_kib'] / 1024:,.1f} | {x['first_added_kib'] / 1024:,.1f} "
            f"| {x['second_added_kib'] / 1024:,.1f} "
            f"| {x['second_added_kib'] / x['first_pss_kib']:.1%} |"
        )
    lines.append("")
    return lines


def main():
    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("--corpora", default="100k")
    p.add_argument("--work", default="/tmp/tallyrank-index-bench")
    p.add_argument("--peers", default="bm25s,tantivy")
    p.add_argument("--json")
    p.add_argument("--child")
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument(
        "--timeout", type=float, default=3600, help="seconds allowed to each child (default: 3600)"
    )
    args = p.parse_args()
    if args.child:
        args.corpus = args.corpora
        args.peers = [s for s in args.peers.split(",") if s]
        return {"build": child_build, "compare": child_compare}[args.child](args)
    peers = [s for s in args.peers.split(",") if s]
    unknown = set(peers) - set(FILE_NAMES) - {"tallyrank"}
    if unknown:
        sys.exit(f"unknown peer(s) {', '.join(sorted(unknown))}; choose from bm25s, tantivy")
    results = []
    for corpus in args.corpora.split(","):
        work = Path(args.work) / corpus.lower()
        results.append(bench(corpus, work, peers, args.rounds, args.timeout))
        if args.json:
            Path(args.json).write_text(json.dumps(results, indent=1))
    print(report(results))


if __name__ == "__main__":
    main()
