"""One in-process model against the same model in shards on a LocalCluster.

    python benchmarks/dist_bench.py [--corpus 1m] [--shards 2] [--ties number] [--json out.json]

Two child processes, one at a time: `single` builds BM25 on the whole corpus
and runs the top-10 batch of the corpus's queries; `sharded` starts a
LocalCluster (one worker per shard, one thread each, on 127.0.0.1), places
each half of the corpus on its own worker, builds a ShardedModel from those
futures and runs the same batch. Reported: build time, batch time (best of
three), peak RSS per process, bytes the shards sent per query, the share of
queries settled by the shards' best n + 1, and whether both top-10 lists are
identical (numbers and scores to the bit). With `--ties number` both order
equal scores by document number: the one model through
tallyrank.arrays.get_topk (made lists), the shards each sending their best n.
"""

import argparse
import gc
import json
import os
import pickle
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from memory import peak_kib, release_free_memory, reset_peak, status_kib  # noqa: E402

import corpora  # noqa: E402

TOP = 10
REPEATS = 3
MARK = "@@RESULT "


def best_of(f):
    times, out = [], None
    for _ in range(REPEATS):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def cpu_s():
    """CPU seconds of this process, all threads."""
    return time.process_time()


def child_single(args):
    import tallyrank

    docs, queries, info = corpora.load(args.corpus, args.seed)
    gc.collect()
    release_free_memory()
    before = status_kib("VmRSS")
    reset_peak()
    load = os.getloadavg()[0]
    t, c = time.perf_counter(), cpu_s()
    model = tallyrank.BM25()
    model.set_model(docs)
    build, build_cpu = time.perf_counter() - t, cpu_s() - c
    c = cpu_s()
    if args.ties == "number":
        import tallyrank.arrays

        def batch():
            s, d = tallyrank.arrays.get_topk(model, queries, TOP, threads=1, ties="number")
            return s.tolist(), d.tolist()
    else:

        def batch():
            return model.get_topk(queries, TOP)

    query, (scores, numbers) = best_of(batch)
    query_cpu = (cpu_s() - c) / REPEATS
    return {
        "info": info,
        "build_s": build,
        "build_cpu_s": build_cpu,
        "query_s": query,
        "query_cpu_s": query_cpu,
        "rss_before_kib": before,
        "peak_kib": peak_kib(),
        "load": [load, os.getloadavg()[0]],
        "scores": scores,
        "numbers": numbers,
    }


def worker_memory():
    return {"rss_kib": status_kib("VmRSS"), "peak_kib": peak_kib()}


def child_sharded(args):
    import distributed

    import tallyrank
    from tallyrank.distributed import ShardedModel

    cluster = distributed.LocalCluster(
        n_workers=args.shards,
        processes=True,
        threads_per_worker=1,
        host="127.0.0.1",
        dashboard_address=None,
        memory_limit=0,
    )
    client = distributed.Client(cluster)
    docs, queries, info = corpora.load(args.corpus, args.seed)
    gc.collect()
    release_free_memory()
    workers = sorted(client.scheduler_info()["workers"])
    before = client.run(worker_memory)
    client.run(reset_peak)
    reset_peak()
    bounds = [len(docs) * i // args.shards for i in range(args.shards + 1)]
    t = time.perf_counter()
    # Pickled first: Dask would otherwise serialise a list item by item.
    parts = [
        client.submit(
            pickle.loads,
            client.scatter(pickle.dumps(docs[bounds[i] : bounds[i + 1]], 5), workers=[workers[i]]),
            workers=[workers[i]],
            pure=False,
        )
        for i in range(args.shards)
    ]
    distributed.wait(parts)
    scatter = time.perf_counter() - t
    load = os.getloadavg()[0]
    cpu0 = client.run(cpu_s)
    t, c = time.perf_counter(), cpu_s()
    model = ShardedModel(tallyrank.BM25, parts, client)
    build, build_client_cpu = time.perf_counter() - t, cpu_s() - c
    cpu1 = client.run(cpu_s)
    del parts
    model.get_topk(queries[:1], TOP)  # connects to every actor
    model.shipped = 0
    cpu2, c = client.run(cpu_s), cpu_s()
    query, (scores, numbers) = best_of(lambda: model.get_topk(queries, TOP, ties=args.ties))
    query_client_cpu = (cpu_s() - c) / REPEATS
    cpu3 = client.run(cpu_s)
    shipped = model.shipped / REPEATS / len(queries)
    try:  # the shards' private round of best n + 1; None where it is gone or changed
        import tallyrank._core as core

        ranked = model._executor.map("top", model._pack(queries), TOP + 1)
        settled = sum(r is not None for r in core._shards.merge_top(ranked, model._offsets, TOP))
    except Exception:
        settled = None
    after = client.run(worker_memory)
    out = {
        "info": info,
        "scatter_s": scatter,
        "build_s": build,
        "query_s": query,
        "shipped_per_query": shipped,
        "settled_share": None if settled is None else settled / len(queries),
        "client_peak_kib": peak_kib(),
        "load": [load, os.getloadavg()[0]],
        "build_client_cpu_s": build_client_cpu,
        "query_client_cpu_s": query_client_cpu,
        "workers": [
            {
                "address": w,
                "rss_before_kib": before[w]["rss_kib"],
                "peak_kib": after[w]["peak_kib"],
                "rss_kib": after[w]["rss_kib"],
                "build_cpu_s": cpu1[w] - cpu0[w],
                "query_cpu_s": (cpu3[w] - cpu2[w]) / REPEATS,
            }
            for w in workers
        ],
        "sizes": model.sizes,
        "scores": scores,
        "numbers": numbers,
    }
    model.close()
    client.close()
    cluster.close()
    return out


def run_child(kind, args):
    cmd = [
        sys.executable,
        str(Path(__file__).resolve()),
        "--child",
        kind,
        "--corpus",
        args.corpus,
        "--seed",
        str(args.seed),
        "--shards",
        str(args.shards),
        "--ties",
        args.ties,
    ]
    run = subprocess.run(cmd, capture_output=True, text=True, cwd="/tmp")
    for line in run.stdout.splitlines():
        if line.startswith(MARK):
            return json.loads(line[len(MARK) :])
    raise RuntimeError(f"{kind} child failed:\n{run.stdout[-3000:]}\n{run.stderr[-3000:]}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", default="1m")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--shards", type=int, default=2)
    p.add_argument("--ties", choices=["model", "number"], default="model")
    p.add_argument("--json", help="write the figures to this file")
    p.add_argument("--child", choices=["single", "sharded"], help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        result = (child_single if args.child == "single" else child_sharded)(args)
        print(MARK + json.dumps(result), flush=True)
        return

    single = run_child("single", args)
    sharded = run_child("sharded", args)
    identical = single["numbers"] == sharded["numbers"] and json.dumps(
        single["scores"]
    ) == json.dumps(sharded["scores"])
    mib = 1 / 1024
    worker_peak = max(w["peak_kib"] for w in sharded["workers"])
    rows = [
        (
            "build (s)",
            f"{single['build_s']:.1f}",
            f"{sharded['build_s']:.1f}",
            f"{sharded['build_s'] / single['build_s']:.2f}",
        ),
        (
            f"top-{TOP} batch, {len(single['numbers'])} queries (s)",
            f"{single['query_s']:.3f}",
            f"{sharded['query_s']:.3f}",
            f"{sharded['query_s'] / single['query_s']:.2f}",
        ),
        (
            "peak RSS per process (MiB)",
            f"{single['peak_kib'] * mib:.0f}",
            " / ".join(f"{w['peak_kib'] * mib:.0f}" for w in sharded["workers"]),
            f"{worker_peak / single['peak_kib']:.2f}",
        ),
    ]
    print(
        f"corpus {args.corpus}: {single['info']['docs']:,} documents, "
        f"{single['info']['distinct_terms']:,} terms; {args.shards} shards {sharded['sizes']}; "
        f"ties={args.ties!r}"
    )
    worker_cpu = max(w["build_cpu_s"] for w in sharded["workers"])
    worker_query_cpu = max(w["query_cpu_s"] for w in sharded["workers"])
    rows += [
        (
            "build CPU (s): the process / the busiest worker",
            f"{single['build_cpu_s']:.1f}",
            f"{worker_cpu:.1f}",
            f"{worker_cpu / single['build_cpu_s']:.2f}",
        ),
        (
            "batch CPU (s): the process / busiest worker + client",
            f"{single['query_cpu_s']:.3f}",
            f"{worker_query_cpu:.3f} + {sharded['query_client_cpu_s']:.3f}",
            f"{(worker_query_cpu + sharded['query_client_cpu_s']) / single['query_cpu_s']:.2f}",
        ),
    ]
    print("| | one model | sharded | ratio |\n|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print(
        f"placing the parts on the workers (scatter): {sharded['scatter_s']:.1f} s; "
        f"client peak RSS {sharded['client_peak_kib'] * mib:.0f} MiB"
    )
    print(
        f"bytes from the shards per query: {sharded['shipped_per_query']:,.0f}; "
        "settled by the best n + 1: "
        + ("—" if sharded["settled_share"] is None else f"{sharded['settled_share']:.0%}")
    )
    print(
        "load average (start, end): one model "
        + ", ".join(f"{x:.1f}" for x in single["load"])
        + "; sharded "
        + ", ".join(f"{x:.1f}" for x in sharded["load"])
        + f" ({os.cpu_count()} cores)"
    )
    print(f"identical top-{TOP} (numbers and scores): {identical}")
    if args.json:
        for r in (single, sharded):
            r.pop("scores"), r.pop("numbers")
        Path(args.json).write_text(
            json.dumps({"single": single, "sharded": sharded, "identical": identical}, indent=1)
            + "\n"
        )
    sys.exit(0 if identical else 1)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
