#!/usr/bin/env python3
"""Plot top-10 throughput and peak RSS against corpus size from run.py's JSON,
and each system's index on disk: its size and open times.

    python benchmarks/plot.py benchmarks/results/run.json

Several files are merged; a later file's (corpus, system) result replaces an
earlier one's.  In the first plot lines join the synthetic corpora; Cranfield
(a real corpus with longer queries) is a separate open marker at its 1,400
documents.  The second has a group of bars per corpus, one bar per system,
on log scales.
"""

import argparse
import json
from pathlib import Path

import matplotlib
from run import file_figures

import corpora

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402

ORDER = ("tallyrank", "tallyrank-lucene", "tantivy", "bm25s", "rank_bm25")
STYLE = {
    "tallyrank": ("C0", "o"),
    "tantivy": ("C1", "s"),
    "bm25s": ("C2", "^"),
    "rank_bm25": ("C3", "v"),
    "tallyrank-lucene": ("C4", "D"),
}
RESULTS = Path(__file__).resolve().parent / "results"
FILE_MEASURES = (
    ("index on disk (MiB)", "file", 2**-20),
    ("open in a fresh process (ms)", "open_s", 1e3),
    ("open again in that process (ms)", "warm_open_s", 1e3),
)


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


def finish(fig, axes, title, out):
    """Legend, title and layout, and the PNG written."""
    axes[0].legend()
    fig.suptitle(title)
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    print(f"wrote {out}")


def plot_scaling(merged, systems, out):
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
    finish(
        fig, axes, "BM25 top 10, one process per system (peak RSS includes the corpus lists)", out
    )


def plot_files(merged, systems, out):
    """Bars of each system's index size and open times per corpus; False if
    no result has an index on disk."""
    figures = {s: {c: file_figures(r) for c, r in merged[s].items()} for s in systems}
    shown = [s for s in systems if any(x["file"] for x in figures[s].values())]
    corpus_names = [c for c in corpora.NAMES if any(c in figures[s] for s in shown)]
    if not shown:
        return False
    fig, axes = plt.subplots(1, len(FILE_MEASURES), figsize=(15, 4.5))
    width = 0.8 / len(shown)
    for ax, (label, key, scale) in zip(axes, FILE_MEASURES):
        for i, system in enumerate(shown):
            bars = [
                (j + (i - (len(shown) - 1) / 2) * width, x[key] * scale)
                for j, c in enumerate(corpus_names)
                if (x := figures[system].get(c)) and x[key]
            ]
            if bars:
                ax.bar(*zip(*bars), width, color=STYLE.get(system, (None,))[0], label=system)
        ax.set_xticks(range(len(corpus_names)), corpus_names)
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.set_ylabel(label)
        ax.grid(True, axis="y", which="major", alpha=0.4)
    finish(
        fig, axes, "Each system's index on disk: size and open (mapped where the system maps)", out
    )
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("json", nargs="+", help="files written by run.py --json")
    p.add_argument(
        "-o",
        "--out",
        type=Path,
        default=RESULTS / "scaling.png",
        help="PNG of throughput and peak RSS (default: benchmarks/results/scaling.png)",
    )
    p.add_argument(
        "--files-out",
        type=Path,
        default=RESULTS / "files.png",
        help="PNG of the indexes on disk (default: benchmarks/results/files.png)",
    )
    args = p.parse_args()
    merged = load(args.json)
    systems = [s for s in ORDER if s in merged] + sorted(set(merged) - set(ORDER))
    plot_scaling(merged, systems, args.out)
    if not plot_files(merged, systems, args.files_out):
        print(f"no index on disk in the results: {args.files_out} not written")


if __name__ == "__main__":
    main()
