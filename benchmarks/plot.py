#!/usr/bin/env python3
"""Plot top-10 throughput and peak RSS against corpus size from run.py's JSON.

    python benchmarks/plot.py benchmarks/results/run.json

Several files are merged; a later file's (corpus, system) result replaces an
earlier one's.  Lines join the synthetic corpora; Cranfield (a real corpus
with longer queries) is a separate open marker at its 1,400 documents.
"""

import argparse
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ORDER = ("tallyrank", "tantivy", "bm25s", "rank_bm25")
STYLE = {
    "tallyrank": ("C0", "o"),
    "tantivy": ("C1", "s"),
    "bm25s": ("C2", "^"),
    "rank_bm25": ("C3", "v"),
}


def load(paths):
    """{system: {corpus: result}} of the results that finished."""
    merged = {}
    for path in paths:
        data = json.loads(Path(path).read_text())
        for corpus, by_system in data["results"].items():
            for system, r in by_system.items():
                if r.get("status") == "ok":
                    merged.setdefault(system, {})[corpus] = r
                else:
                    merged.get(system, {}).pop(corpus, None)
    return merged


def series(results, measure):
    """Sorted (documents, value) of the synthetic corpora, and Cranfield's point or None."""
    points, cranfield = [], None
    for corpus, r in results.items():
        point = (r["info"]["docs"], measure(r))
        if corpus == "cranfield":
            cranfield = point
        else:
            points.append(point)
    return sorted(points), cranfield


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("json", nargs="+", help="files written by run.py --json")
    p.add_argument(
        "-o",
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "results" / "scaling.png",
        help="PNG to write (default: benchmarks/results/scaling.png)",
    )
    args = p.parse_args()
    merged = load(args.json)
    systems = [s for s in ORDER if s in merged] + sorted(set(merged) - set(ORDER))

    measures = [
        ("top-10 queries per second", lambda r: r["info"]["queries"] / r["query_s"]),
        ("peak RSS (MiB)", lambda r: r["peak_kib"] / 1024),
    ]
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, (label, measure) in zip(axes, measures):
        for system in systems:
            color, marker = STYLE.get(system, (None, "x"))
            points, cranfield = series(merged[system], measure)
            if points:
                xs, ys = zip(*points)
                ax.plot(xs, ys, marker=marker, color=color, label=system)
            if cranfield:
                ax.plot(
                    *cranfield,
                    marker=marker,
                    color=color,
                    markerfacecolor="none",
                    linestyle="none",
                    label=None if points else system,
                )
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("documents (open markers: Cranfield)")
        ax.set_ylabel(label)
        ax.grid(True, which="major", alpha=0.4)
    axes[0].legend()
    fig.suptitle("BM25 top 10, one process per system (peak RSS includes the corpus lists)")
    fig.tight_layout()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.out, dpi=100)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
