"""Pure-Python reference of the count-aware models (tallyrank.counts).

Every weight and IDF is evaluated in IEEE double in the operation order
written below, which the compiled classes follow, so results compare bit for
bit. Statistics, scoring and the top-n order are the presence models' own
(reference.stats, reference.get_scores, reference.std_sort_order).

Notation: N = doc_n and df as doubles, c = the term's count in the document
as a double (0.0 where the document lacks the term), k, b, delta, epsilon as
given, and per document

    norm = (1.0 - b) + (b * dl) / avgdl

Weights (what ``tf`` holds, for every document, count 0 included):

    Lucene, Robertson   c / (k * norm + c)
    ATIRE, Okapi        (c * (k + 1.0)) / (c + k * norm)
    BM25L               cc = c / norm;  ((k + 1.0) * (cc + delta)) / ((k + cc) + delta)
    BM25Plus            ((k + 1.0) * c) / (k * norm + c) + delta

IDF (per term of ``df``):

    Lucene      ln(1.0 + ((N - df) + 0.5) / (df + 0.5))
    Robertson   r = ((N - df) + 0.5) / (df + 0.5);  ln(1.0 if r < 1.0 else r)
    ATIRE       ln(N / df)
    BM25L       ln((N + 1.0) / (df + 0.5))
    BM25Plus    ln((N + 1.0) / df)
    Okapi       raw = ln((N - df) + 0.5) - ln(df + 0.5); a raw value below 0.0
                becomes epsilon * (S / V), S the sum of every raw value added
                from 0.0 in ``df`` order (the terms' byte order), V the number
                of terms

Division and ln follow IEEE and C's log (reference.div, reference.ln): the
degenerate parameters give NaN and infinities as they do for the presence
models.

    m = build("Lucene", corpus, 1.2, 0.75)   # what set_model leaves in a model
    m.tf, m.idf                              # then reference.get_scores(...)
    float32_bound(found(m, query))           # how far bm25s's score may be
    check_top(scores, ours, peer, rel)       # a peer's top n against ours
"""

import struct
from array import array

import reference as ref
from reference import div, ln

MODELS = ("Lucene", "Robertson", "ATIRE", "BM25L", "BM25Plus", "Okapi")

# set_model's parameters after the corpus, with their defaults.
PARAMETERS = {
    "Lucene": {"k": 1.5, "b": 0.75},
    "Robertson": {"k": 1.5, "b": 0.75},
    "ATIRE": {"k": 1.5, "b": 0.75},
    "BM25L": {"k": 1.5, "b": 0.75, "delta": 0.5},
    "BM25Plus": {"k": 1.5, "b": 0.75, "delta": 0.5},
    "Okapi": {"k": 1.5, "b": 0.75, "epsilon": 0.25},
}

# bm25s's method for each model it offers.
BM25S_METHOD = {
    "Lucene": "lucene",
    "Robertson": "robertson",
    "ATIRE": "atire",
    "BM25L": "bm25l",
    "BM25Plus": "bm25+",
}


def norm(st, b, i):
    return (1.0 - b) + div(b * float(st.dl[i]), st.avgdl)


# --- weights ----------------------------------------------------------------


def lucene_weight(c, nrm, k):
    return div(c, k * nrm + c)


def atire_weight(c, nrm, k):
    return div(c * (k + 1.0), c + k * nrm)


def bm25l_weight(c, nrm, k, delta):
    cc = div(c, nrm)
    return div((k + 1.0) * (cc + delta), (k + cc) + delta)


def bm25plus_weight(c, nrm, k, delta):
    return div((k + 1.0) * c, k * nrm + c) + delta


WEIGHTS = {
    "Lucene": lucene_weight,
    "Robertson": lucene_weight,
    "ATIRE": atire_weight,
    "Okapi": atire_weight,
    "BM25L": bm25l_weight,
    "BM25Plus": bm25plus_weight,
}


# --- IDF --------------------------------------------------------------------


def lucene_idf(df, n):
    return ln(1.0 + div((n - df) + 0.5, df + 0.5))


def robertson_idf(df, n):
    r = div((n - df) + 0.5, df + 0.5)
    return ln(1.0 if r < 1.0 else r)


def atire_idf(df, n):
    return ln(div(n, df))


def bm25l_idf(df, n):
    return ln(div(n + 1.0, df + 0.5))


def bm25plus_idf(df, n):
    return ln(div(n + 1.0, df))


def okapi_raw_idf(df, n):
    return ln((n - df) + 0.5) - ln(df + 0.5)


IDFS = {
    "Lucene": lucene_idf,
    "Robertson": robertson_idf,
    "ATIRE": atire_idf,
    "BM25L": bm25l_idf,
    "BM25Plus": bm25plus_idf,
}


def idf_table(model, st, epsilon=None):
    n = float(st.doc_n)
    if model != "Okapi":
        return {t: IDFS[model](d, n) for t, d in st.df.items()}
    raw = {t: okapi_raw_idf(d, n) for t, d in st.df.items()}
    total = 0.0
    for t in sorted(raw, key=ref.key):  # in df's order: the terms' byte order
        total = total + raw[t]
    floor = epsilon * div(total, float(len(raw))) if raw else 0.0
    return {t: floor if v < 0.0 else v for t, v in raw.items()}


# --- whole builds -----------------------------------------------------------


def tf_table(model, st, params):
    """One row of doc_n weights per term of df; a document that lacks the
    term gets the weight at count 0 for its own length."""
    weight = WEIGHTS[model]
    args = [params["k"]] + ([params["delta"]] if "delta" in params else [])
    norms = [norm(st, params["b"], i) for i in range(st.doc_n)]
    absent = [weight(0.0, nrm, *args) for nrm in norms]
    rows = {t: list(absent) for t in st.df}
    for i, counts in enumerate(st.freq):
        for t, c in counts.items():
            rows[t][i] = weight(float(c), norms[i], *args)
    return rows


def build(model, corpus, *args, **kwargs):
    """Stats with idf and tf as set_model(corpus, *args, **kwargs) leaves them."""
    names = list(PARAMETERS[model])
    params = dict(PARAMETERS[model])
    params.update(zip(names, args))
    params.update(kwargs)
    params = {name: float(value) for name, value in params.items()}
    st = ref.stats(corpus)
    st.params = params
    st.idf = idf_table(model, st, params.get("epsilon"))
    st.tf = tf_table(model, st, params)
    return st


# --- fast exact comparison of large tables ------------------------------------


def row_bits(table):
    """A weight or IDF table with every float as its bytes, keys as bytes: two
    tables are equal bit for bit (NaN payloads included) when these are."""
    out = {}
    for t, v in table.items():
        out[ref.key(t)] = array("d", v).tobytes() if isinstance(v, list) else struct.pack("<d", v)
    return out


# --- comparing with the peers --------------------------------------------------

U32 = 2.0**-24


def found(st, query):
    """The query's tokens found in the corpus, repeats counted."""
    return sum(ref.key(t) in st.df for t in query)


def float32_bound(m):
    """The relative error a bm25s score may carry, for m query tokens found
    in the corpus. bm25s rounds to float32 each IDF, each stored (document,
    term) score and each of the m - 1 additions, and for BM25L and BM25Plus
    the non-occurrence part (m terms added pairwise, then added once), all
    of them positive: (2m + 8) roundings of 2**-24 bound the sum."""
    return (2 * m + 8) * U32


def close(ours, theirs, rel):
    """theirs within rel of ours; exactly 0 where ours is."""
    return abs(ours - theirs) <= rel * abs(ours)


def check_top(scores, ours, peer, rel):
    """A peer's top n (document numbers, best first) agrees with ours place by
    place, except where our scores of the two documents are so close that the
    peer's rounding (rel) may tie or cross them."""
    assert len(ours) == len(peer)
    for place, (a, b) in enumerate(zip(ours, peer)):
        if a != b:
            gap = abs(scores[a] - scores[b])
            assert gap <= rel * (abs(scores[a]) + abs(scores[b])), (place, a, b, gap)
