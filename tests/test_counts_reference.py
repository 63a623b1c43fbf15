"""The count-aware reference (tests/reference_counts.py) against the peers it
follows: bm25s's IDF and weight functions bit for bit in double, bm25s's
float32 scores and top 10 to float32 precision, rank_bm25's BM25Okapi and
BM25Plus to 1e-12. None of this needs the compiled count-aware classes."""

import inspect

import bm25s
import numpy as np
import pytest
import rank_bm25
from bm25s import scoring

import reference as ref
import reference_counts as rc

CORPORA = ["cranfield", "synthetic", "synthetic-full"]
TOP = 10


# --- bm25s -------------------------------------------------------------------------


@pytest.mark.parametrize("corpus", CORPORA)
@pytest.mark.parametrize("model", list(rc.BM25S_METHOD))
def test_idf_and_weights_are_bm25s_functions_bit_for_bit(count_reference, model, corpus):
    """bm25s's own IDF and term-frequency functions, given our statistics in
    double, give every IDF and every weight (count 0 included) bit for bit."""
    method = rc.BM25S_METHOD[model]
    params = {"k": 1.2, "b": 0.4, "delta": 0.7} if model in ("BM25L", "BM25Plus") else {}
    st = count_reference(model, corpus, **params)
    p = st.params
    idf = scoring._select_idf_scorer(method)
    assert rc.row_bits({t: idf(int(d), N=st.doc_n) for t, d in st.df.items()}) == rc.row_bits(
        st.idf
    )
    weight = scoring._select_tfc_scorer(method)
    dl = np.array(st.dl)
    avgdl = dl.mean()
    assert avgdl == st.avgdl
    postings = {t: ([], []) for t in st.df}
    for i, counts in enumerate(st.freq):
        for t, c in counts.items():
            postings[t][0].append(i)
            postings[t][1].append(c)
    theirs = {}
    for t, (docs, counts) in postings.items():
        row = np.zeros(st.doc_n)
        row[docs] = counts
        w = weight(tf_array=row, l_d=dl, l_avg=avgdl, k1=p["k"], b=p["b"], delta=p.get("delta"))
        theirs[t] = w.tobytes()
    assert theirs == rc.row_bits(st.tf)


@pytest.mark.parametrize(
    "corpus, params",
    [
        ("cranfield", {}),
        ("synthetic", {}),
        ("synthetic-full", {}),
        ("synthetic", {"k": 0.9, "b": 0.3, "delta": 1.0}),
    ],
)
@pytest.mark.parametrize("model", list(rc.BM25S_METHOD))
def test_scores_and_top10_match_bm25s_to_float32(
    count_corpora, count_reference, model, corpus, params
):
    docs, queries = count_corpora[corpus]
    if model not in ("BM25L", "BM25Plus"):
        params = {k: v for k, v in params.items() if k != "delta"}
    st = count_reference(model, corpus, **params)
    p = st.params
    peer = bm25s.BM25(method=rc.BM25S_METHOD[model], k1=p["k"], b=p["b"], delta=p.get("delta", 0.5))
    peer.index(docs, show_progress=False)
    for query, scores in zip(queries, st.scores):
        rel = rc.float32_bound(rc.found(st, query))
        theirs = peer.get_scores(query).tolist() if query else [0.0] * len(docs)
        bad = [i for i, s in enumerate(scores) if not rc.close(s, theirs[i], rel)]
        assert not bad, (query, bad[:5])
        top = peer.retrieve([query], k=TOP, show_progress=False).documents[0].tolist()
        rc.check_top(scores, ref.std_sort_order(scores)[:TOP], top, rel)


def signature_defaults(cls, names):
    params = inspect.signature(cls).parameters
    return {name: params[name].default for name in names}


def test_defaults_follow_the_peers():
    """The defaults docs/counts.md lists: bm25s's for its five methods,
    rank_bm25's BM25Okapi's for Okapi; rank_bm25's BM25Plus takes delta 1
    where bm25s (and BM25Plus here) take 0.5."""
    bm25s_defaults = signature_defaults(bm25s.BM25, ["k1", "b", "delta", "method"])
    assert bm25s_defaults == {"k1": 1.5, "b": 0.75, "delta": 0.5, "method": "lucene"}
    for model in rc.BM25S_METHOD:
        assert rc.PARAMETERS[model] == {
            "k": 1.5,
            "b": 0.75,
            **({"delta": 0.5} if model in ("BM25L", "BM25Plus") else {}),
        }
    okapi = signature_defaults(rank_bm25.BM25Okapi, ["k1", "b", "epsilon"])
    assert okapi == {"k1": 1.5, "b": 0.75, "epsilon": 0.25}
    assert rc.PARAMETERS["Okapi"] == {"k": 1.5, "b": 0.75, "epsilon": 0.25}
    assert signature_defaults(rank_bm25.BM25Plus, ["k1", "b", "delta"]) == {
        "k1": 1.5,
        "b": 0.75,
        "delta": 1,
    }
    assert signature_defaults(rank_bm25.BM25L, ["delta"]) == {"delta": 0.5}


OKAPI = ("Okapi", rank_bm25.BM25Okapi)
PLUS = ("BM25Plus", rank_bm25.BM25Plus)
OTHER = {"k": 0.9, "b": 0.3}
RANK_BM25 = [
    (*peer, corpus, params)
    for corpus in CORPORA
    for peer, params in [(OKAPI, {}), (PLUS, {"delta": 1.0})]
] + [
    (*OKAPI, "synthetic-full", {**OTHER, "epsilon": 0.5}),
    (*PLUS, "synthetic", {**OTHER, "delta": 0.5}),
]


@pytest.mark.parametrize("model, cls, corpus, params", RANK_BM25)
def test_idf_scores_and_top10_match_rank_bm25(
    count_corpora, count_reference, model, cls, corpus, params
):
    docs, queries = count_corpora[corpus]
    st = count_reference(model, corpus, **params)
    renamed = {"k1" if name == "k" else name: value for name, value in params.items()}
    peer = cls(docs, **renamed)
    assert set(map(ref.key, peer.idf)) == set(st.idf)
    for t, value in peer.idf.items():
        assert rc.close(st.idf[ref.key(t)], value, 1e-12), t
    for query, scores in zip(queries, st.scores):
        theirs = peer.get_scores(query).tolist()
        bad = [i for i, s in enumerate(scores) if not rc.close(s, theirs[i], 1e-12)]
        assert not bad, (query, bad[:5])
        top = np.argsort(theirs, kind="stable")[::-1][:TOP].tolist()
        rc.check_top(scores, ref.std_sort_order(scores)[:TOP], top, 1e-12)
