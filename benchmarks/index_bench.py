"""Index files against the in-memory model, bm25s and tantivy.

    python benchmarks/index_bench.py --corpora 100k,1M [--work DIR] [--json FILE]

For each corpus a first child builds a BM25 model (k = 1.5, b = 0.75), saves
it with tallyrank.index (timed, fsync included), builds and saves bm25s and
tantivy indexes, and measures the in-memory model's queries. Then every load
runs in a fresh child: tallyrank mapped and not, warm (file in the page
cache) and cold (cache dropped with /proc/sys/vm/drop_caches when permitted,
else posix_fadvise(DONTNEED) on every file), each followed by 200 queries
(top 10): the first pass, then the best of five. Last, two children map the
same index at once and their proportional set sizes (PSS, from
/proc/PID/smaps_rollup) are added up. The report goes to stdout as Markdown.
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


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kib(pid="self"):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def dir_size(path):
    path = Path(path)
    if path.is_file():
        return path.stat().st_size
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def drop_cache(paths):
    """Evict the files from the page cache: globally if permitted, else per file."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return "drop_caches"
    except OSError:
        pass
    for root in paths:
        root = Path(root)
        for p in [root] if root.is_file() else [q for q in root.rglob("*") if q.is_file()]:
            fd = os.open(p, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
    return "fadvise"


def warm_cache(paths):
    for root in paths:
        root = Path(root)
        for p in [root] if root.is_file() else [q for q in root.rglob("*") if q.is_file()]:
            with open(p, "rb") as f:
                while f.read(1 << 24):
                    pass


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
    import tallyrank
    import tallyrank.index

    work = Path(args.work)
    docs, queries, info = corpora.load(args.corpus)
    (work / "queries.json").write_text(json.dumps(queries))
    out = {"info": info}
    t = time.perf_counter()
    m = tallyrank.BM25()
    m.set_model(docs, k=1.5, b=0.75)
    out["build_s"] = time.perf_counter() - t
    first, best = query_passes(functools.partial(m.get_topk, queries, 10))
    out["memory_query_first_s"], out["memory_query_s"] = first, best
    out["memory_top"] = m.get_topk(queries, 10)[1]
    path = work / "model.idx"
    t = time.perf_counter()
    tallyrank.index.save(m, path)
    out["save_s"] = time.perf_counter() - t
    out["size"] = path.stat().st_size
    # the write alone, without fsync and rename, as bm25s saves
    fd = os.open(work / "plain.idx", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    t = time.perf_counter()
    tallyrank.index._index.save(m, fd)
    out["write_s"] = time.perf_counter() - t
    os.close(fd)
    os.unlink(work / "plain.idx")
    del m

    if "bm25s" in args.peers:
        import bm25s

        r = bm25s.BM25(k1=1.5, b=0.75)
        r.index(docs, show_progress=False)
        t = time.perf_counter()
        r.save(str(work / "bm25s"))
        out["bm25s_save_s"] = time.perf_counter() - t
        out["bm25s_size"] = dir_size(work / "bm25s")
        del r
    if "tantivy" in args.peers:
        import tantivy

        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", stored=False, tokenizer_name="whitespace")
        schema = builder.build()
        folder = work / "tantivy"
        folder.mkdir(exist_ok=True)
        index = tantivy.Index(schema, path=str(folder))
        writer = index.writer(heap_size=512 * 1024 * 1024, num_threads=1)
        t = time.perf_counter()
        for d in docs:
            writer.add_document(tantivy.Document(body=" ".join(d)))
        writer.commit()
        writer.wait_merging_threads()
        out["tantivy_build_s"] = time.perf_counter() - t
        out["tantivy_size"] = dir_size(folder)
    print(json.dumps(out))


def child_load(args):
    import tallyrank.index

    work = Path(args.work)
    queries = json.loads((work / "queries.json").read_text())
    path = work / "model.idx"
    out = {}
    if args.cold:
        out["evicted_by"] = drop_cache([path])
    else:
        warm_cache([path])
    before = rss_kib()
    t = time.perf_counter()
    m = tallyrank.index.load(path, mmap=args.mmap)
    out["load_s"] = time.perf_counter() - t
    out["rss_load_mib"] = (rss_kib() - before) / 1024
    first, best = query_passes(lambda: m.get_topk(queries, 10))
    out["query_first_s"], out["query_s"] = first, best
    out["rss_query_mib"] = (rss_kib() - before) / 1024
    out["top"] = m.get_topk(queries, 10)[1]
    print(json.dumps(out))


def child_bm25s(args):
    import bm25s

    folder = Path(args.work) / "bm25s"
    out = {}
    if args.cold:
        drop_cache([folder])
    else:
        warm_cache([folder])
    t = time.perf_counter()
    bm25s.BM25.load(str(folder), mmap=args.mmap)
    out["load_s"] = time.perf_counter() - t
    print(json.dumps(out))


def child_tantivy(args):
    import tantivy

    folder = Path(args.work) / "tantivy"
    out = {}
    if args.cold:
        drop_cache([folder])
    else:
        warm_cache([folder])
    t = time.perf_counter()
    index = tantivy.Index.open(str(folder))
    index.searcher()
    out["open_s"] = time.perf_counter() - t
    print(json.dumps(out))


def child_compare(args):
    """Warm query throughput of the in-memory model and of the same model
    mapped from its index, in one process, passes interleaved so that both
    see the same machine."""
    import corpora
    import tallyrank
    import tallyrank.index

    docs, queries, _ = corpora.load(args.corpus)
    m = tallyrank.BM25()
    m.set_model(docs, k=1.5, b=0.75)
    del docs
    path = Path(args.work) / "compare.idx"
    tallyrank.index.save(m, path)
    mapped = tallyrank.index.load(path, mmap=True)
    best = {"memory": float("inf"), "mapped": float("inf")}
    for _ in range(args.rounds):
        for name, model in (("memory", m), ("mapped", mapped)):
            t = time.perf_counter()
            model.get_topk(queries, 10)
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


def child_hold(args):
    """Maps the index, answers the queries, reports, and waits for a line."""
    import tallyrank.index

    work = Path(args.work)
    queries = json.loads((work / "queries.json").read_text())
    m = tallyrank.index.load(work / "model.idx", mmap=True)
    m.get_topk(queries, 10)
    print(json.dumps({"pid": os.getpid(), "rss_kib": rss_kib()}), flush=True)
    sys.stdin.readline()


# --- parent --------------------------------------------------------------------


def run_child(kind, work, corpus, peers="", mmap=False, cold=False, timeout=3600):
    cmd = [
        sys.executable,
        __file__,
        "--child",
        kind,
        "--work",
        str(work),
        "--corpora",
        corpus,
        "--peers",
        peers,
    ]
    cmd += ["--mmap"] if mmap else []
    cmd += ["--cold"] if cold else []
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{kind} child failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def two_processes(work, corpus):
    """PSS of two processes mapping one index, against the RSS of one alone."""
    cmd = [sys.executable, __file__, "--child", "hold", "--work", str(work), "--corpora", corpus]
    alone = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    one = json.loads(alone.stdout.readline())
    one_pss = pss_kib(one["pid"])
    alone.stdin.write("\n")
    alone.stdin.flush()
    alone.wait()
    procs = [
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    facts = [json.loads(p.stdout.readline()) for p in procs]
    pss = [pss_kib(f["pid"]) for f in facts]
    for p in procs:
        p.stdin.write("\n")
        p.stdin.flush()
        p.wait()
    return {
        "one_pss_mib": one_pss / 1024,
        "two_pss_mib": sum(pss) / 1024,
        "ratio": sum(pss) / one_pss,
    }


def bench(corpus, work, peers):
    work.mkdir(parents=True, exist_ok=True)
    r = {"corpus": corpus}
    print(f"[{corpus}] building", file=sys.stderr)
    r["build"] = run_child("build", work, corpus, ",".join(peers))
    top = r["build"].pop("memory_top")
    for mmap in (True, False):
        for cold in (False, True):
            key = f"load_{'mmap' if mmap else 'read'}_{'cold' if cold else 'warm'}"
            print(f"[{corpus}] {key}", file=sys.stderr)
            res = run_child("load", work, corpus, mmap=mmap, cold=cold)
            res["same_top"] = res.pop("top") == top
            r[key] = res
    for mmap in (True, False):
        for cold in (False, True):
            if "bm25s" in peers:
                key = f"bm25s_{'mmap' if mmap else 'read'}_{'cold' if cold else 'warm'}"
                print(f"[{corpus}] {key}", file=sys.stderr)
                r[key] = run_child("bm25s", work, corpus, mmap=mmap, cold=cold)
    if "tantivy" in peers:
        for cold in (False, True):
            r[f"tantivy_{'cold' if cold else 'warm'}"] = run_child(
                "tantivy", work, corpus, cold=cold
            )
    print(f"[{corpus}] in memory against mapped", file=sys.stderr)
    r["compare"] = run_child("compare", work, corpus)
    print(f"[{corpus}] two processes", file=sys.stderr)
    r["shared"] = two_processes(work, corpus)
    return r


def report(results):
    lines = []
    for r in results:
        b = r["build"]
        n_q = b["info"]["queries"]
        lines.append(
            f"### {r['corpus']}: {b['info']['docs']:,} documents, {b['info']['distinct_terms']:,} terms\n"
        )
        lines.append("| | tallyrank index | bm25s | tantivy |")
        lines.append("|---|---:|---:|---:|")
        mib = 1024 * 1024
        lines.append(
            f"| file size (MiB) | {b['size'] / mib:.1f} | {b.get('bm25s_size', 0) / mib:.1f} | {b.get('tantivy_size', 0) / mib:.1f} |"
        )
        lines.append(
            f"| save (s) | {b['save_s']:.3f} | {b.get('bm25s_save_s', float('nan')):.3f} | (build {b.get('tantivy_build_s', float('nan')):.1f}) |"
        )
        lines.append(f"| write without fsync (s) | {b['write_s']:.3f} | | |")
        for mode in ("mmap", "read"):
            for temp in ("warm", "cold"):
                ours = r[f"load_{mode}_{temp}"]["load_s"]
                peer = r.get(f"bm25s_{mode}_{temp}", {}).get("load_s", float("nan"))
                tv = (
                    r.get(f"tantivy_{temp}", {}).get("open_s", float("nan"))
                    if mode == "mmap"
                    else float("nan")
                )
                lines.append(
                    f"| load, {'mapped' if mode == 'mmap' else 'read'}, {temp} (s) | {ours:.3f} | {peer:.3f} | {tv:.3f} |"
                )
        lines.append("")
        lines.append(
            "| tallyrank model | load (s) | RSS after load (MiB) | RSS after queries (MiB) | first pass (q/s) | warm (q/s) | same top 10 |"
        )
        lines.append("|---|---:|---:|---:|---:|---:|---|")
        lines.append(
            f"| in memory (set_model) | | | | {n_q / b['memory_query_first_s']:,.0f} | {n_q / b['memory_query_s']:,.0f} | |"
        )
        for mode in ("mmap", "read"):
            for temp in ("warm", "cold"):
                x = r[f"load_{mode}_{temp}"]
                lines.append(
                    f"| index, {'mapped' if mode == 'mmap' else 'read'}, {temp} | {x['load_s']:.3f} | {x['rss_load_mib']:.0f} | {x['rss_query_mib']:.0f} | {n_q / x['query_first_s']:,.0f} | {n_q / x['query_s']:,.0f} | {x['same_top']} |"
                )
        c = r.get("compare")
        if c:
            lines.append("")
            lines.append(
                f"Warm queries in one process, passes interleaved: in memory {c['memory_qps']:,.0f} q/s, mapped {c['mapped_qps']:,.0f} q/s ({c['mapped_qps'] / c['memory_qps']:.2f}x)."
            )
        s = r["shared"]
        lines.append("")
        lines.append(
            f"Two processes mapping the index: PSS {s['two_pss_mib']:.0f} MiB together, one alone {s['one_pss_mib']:.0f} MiB: {s['ratio']:.2f}x."
        )
        lines.append("")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("--corpora", default="100k")
    p.add_argument("--work", default="/tmp/tallyrank-index-bench")
    p.add_argument("--peers", default="bm25s,tantivy")
    p.add_argument("--json")
    p.add_argument("--child")
    p.add_argument("--mmap", action="store_true")
    p.add_argument("--cold", action="store_true")
    p.add_argument("--rounds", type=int, default=15)
    args = p.parse_args()
    if args.child:
        args.corpus = args.corpora
        return {
            "build": child_build,
            "load": child_load,
            "bm25s": child_bm25s,
            "tantivy": child_tantivy,
            "hold": child_hold,
            "compare": child_compare,
        }[args.child](args)
    results = []
    for corpus in args.corpora.split(","):
        results.append(bench(corpus, Path(args.work) / corpus.lower(), args.peers.split(",")))
        if args.json:
            Path(args.json).write_text(json.dumps(results, indent=1))
    print(report(results))


if __name__ == "__main__":
    main()
