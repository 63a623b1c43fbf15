"""The benchmarks' judges: the reference sort, the formulas behind "correct
top 10", the stream's postings and the README sections the scripts write."""

import os
import random
import sys
from pathlib import Path

import numpy as np
import pytest

import tallyrank
import tallyrank.arrays
import tallyrank.counts

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

import latency  # noqa: E402
import living  # noqa: E402
import paths  # noqa: E402


@pytest.fixture(scope="module")
def tied():
    """Short documents of few words: most scores are shared by many documents."""
    rng = random.Random(7)
    words = [f"t{i}" for i in range(8)]
    docs = [rng.choices(words, k=rng.randint(1, 4)) for _ in range(3000)]
    queries = [[a, b] for a, b in zip(words, words[1:])] + [[w] for w in words]
    return docs, queries


@pytest.mark.parametrize("n", [0, 1, 10, 137, 5000])
@pytest.mark.parametrize("nan", [False, True])
def test_sorted_top_is_a_full_sort(n, nan):
    rng = np.random.default_rng(3)
    scores = rng.integers(0, 6, 3000).astype(np.float64) / 4
    if nan:
        scores[rng.choice(3000, 40, replace=False)] = np.nan
    # score descending, number ascending, NaN after all others
    key = np.where(np.isnan(scores), np.inf, -scores)
    want = np.lexsort((np.arange(scores.size), key))[:n]
    assert latency.sorted_top(scores, n).tolist() == want.tolist()


@pytest.mark.parametrize(
    ("cls", "formula"),
    [(tallyrank.BM25, "presence"), (tallyrank.counts.Lucene, "lucene")],
)
def test_formula_matches_the_model_and_judges_rows(tied, cls, formula):
    docs, queries = tied
    model = cls()
    model.set_model(docs, k=latency.K1, b=latency.B)
    lengths, postings = latency.Formula.postings_of(docs, {t for q in queries for t in q})
    f = latency.Formula(lengths, postings, formula, latency.K1)
    got = tallyrank.arrays.get_scores(model, queries, threads=1)
    for q, row in zip(queries, got):
        np.testing.assert_allclose(f.scores(q), row, rtol=1e-12, atol=0)
    for ties in ("model", "number"):
        _, numbers = tallyrank.arrays.get_topk(model, queries, 10, threads=1, ties=ties)
        assert all(f.correct(q, r.tolist()) for q, r in zip(queries, numbers))
    q = queries[0]
    best = latency.sorted_top(f.scores(q), 300).tolist()
    worst = int(np.argmin(f.scores(q)))
    s = f.scores(q)
    top = np.asarray(best[:10])
    ties_reversed = top[np.lexsort((-top, -s[top]))].tolist()  # equal scores by number descending
    assert f.correct(q, best, n=300) and f.correct(q, ties_reversed)
    for wrong in (best[:9], best[:9] + [worst], best[:9] + best[:1], [-1] + best[:9]):
        assert not f.correct(q, wrong)
    assert not f.correct(q, best[::-1], n=300)  # out of order across scores


def test_same_as_scores_tells_the_orders_apart(tied):
    """The model's order of ties differs from the order by number: a check of
    the numbers that took one for the other would pass what it should not."""
    docs, queries = tied
    model = tallyrank.BM25()
    model.set_model(docs)
    make = latency.tallyrank_make(model)
    _, by_number, _ = make("tallyrank", "number")
    _, by_model, _ = make("tallyrank", "model")
    assert latency.same_as_scores(model, by_number, queries, "number") == len(queries)
    assert latency.same_as_scores(model, by_model, queries, "model") == len(queries)
    assert latency.same_as_scores(model, by_model, queries, "number") < len(queries)


def test_stream_postings_are_those_of_its_documents():
    stream = living.Stream(3000, 5)
    docs = list(stream)
    queries, _ = stream.queries()
    terms = {t for q in queries for t in q}
    lengths, postings = stream.postings(terms)
    want_lengths, want = latency.Formula.postings_of(docs, terms)
    assert lengths.tolist() == want_lengths.tolist()
    assert postings.keys() == want.keys()
    for t, (d, c) in want.items():
        assert postings[t][0].tolist() == d.tolist() and postings[t][1].tolist() == c.tolist()


def test_replace_section(tmp_path):
    path = tmp_path / "README.md"
    path.write_text("# Title\n\n<!-- begin a -->\nold\n<!-- end a -->\n\ntail\n")
    latency.replace_section(path, "a", "new\n")
    latency.replace_section(path, "a", "newer")
    latency.replace_section(path, "b", "added")
    assert path.read_text() == (
        "# Title\n\n<!-- begin a -->\nnewer\n<!-- end a -->\n\ntail\n\n"
        "<!-- begin b -->\nadded\n<!-- end b -->\n"
    )


@pytest.mark.parametrize(
    ("text", "cores"), [("", set()), ("12,13", {12, 13}), ("4-6,9", {4, 5, 6, 9})]
)
def test_parse_cpus(text, cores):
    assert latency.parse_cpus(text) == cores


def test_children_are_pinned():
    core = min(os.sched_getaffinity(0))
    code = "import os; print(sorted(os.sched_getaffinity(0)))"
    done = latency.spawn([sys.executable, "-c", code], str(core), timeout=60)
    assert done is not None and done[0] == 0 and done[1].strip() == f"[{core}]"


def test_tantivy_numbers_over_several_segments(tmp_path):
    """A DocAddress's doc counts within its segment: over several segments
    the rows must come from the stored numbers."""
    pytest.importorskip("tantivy")
    import systems

    stream = living.Stream(30_000, 2)
    docs = list(stream)
    queries = stream.queries()[0][:40]
    lines = (" ".join(d) for d in docs)
    systems.tantivy_index(lines, tmp_path, heap=15_000_000, one_segment=False, numbered=True)
    schema, searcher = systems.tantivy_open(tmp_path)
    assert searcher.num_segments > 1
    topk, _, numbers = latency.tantivy_make(schema, searcher, numbered=True)("tantivy", None)
    for q in queries:
        row = numbers(topk(q, 10))
        assert len(row) == 10 and all(set(q) & set(docs[d]) for d in row)


def test_count_correct_judges_each_row_by_its_own_formula():
    stream = living.Stream(4000, 11)
    docs = list(stream)
    queries = stream.queries()[0][:60]
    models, rows = {}, {}
    for cls in (tallyrank.BM25, tallyrank.counts.Lucene):
        models[cls] = model = cls()
        model.set_model(docs, k=latency.K1, b=latency.B)
        rows[cls] = tallyrank.arrays.get_topk(model, queries, 10, threads=1, ties="number")[1]
    worst = [[d for d in range(len(docs)) if not set(q) & set(docs[d])][:10] for q in queries]
    results = [
        {"system": 'tallyrank ties="number"', "rows10": rows[tallyrank.BM25].tolist()},
        {"system": "tallyrank model order", "rows10": worst},
        {
            "system": 'tallyrank-lucene ties="number"',
            "rows10": rows[tallyrank.counts.Lucene].tolist(),
        },
        {"system": "tallyrank-lucene model order", "rows10": rows[tallyrank.BM25].tolist()},
    ]
    us = [float(i) for i in range(len(queries))]
    for r in results:
        r["queries_asked"] = queries
        r["tops"] = {"10": {"us": us}}
    terms = {t for q in queries for t in q}
    lengths, postings = latency.Formula.postings_of(docs, terms)
    latency.count_correct(
        results, lambda k: latency.Formula(lengths, postings, *latency.FORMULA[k])
    )
    got = [r["correct10"] for r in results]
    assert got[0] == got[2] == len(queries) and got[1] == 0
    assert got[3] < len(queries)  # presence's top 10 is not Lucene's
    for cls, r in ((tallyrank.BM25, results[0]), (tallyrank.counts.Lucene, results[2])):
        tied = [paths.classify(models[cls], q, 10) == "ties" for q in queries]
        assert 0 < r["ties10"]["queries_with_ties"] == sum(tied) < len(queries)
        assert r["ties10"]["ties"]["median_us"] == np.median([x for x, y in zip(us, tied) if y])
