"""Benchmark corpora: Cranfield from disk and seeded synthetic Zipf corpora.

Every loader returns ``(docs, queries, info)``: documents and queries as
``list[list[str]]`` and a dict of facts about them for the report, among them
``postings`` (distinct (document, term) pairs, the sum of every term's
document frequency) and ``query_postings`` (the sum, over every query token
that occurs in the corpus, of its document frequency: the postings the
queries read).
"""

import os
import pickle
import re
from collections import Counter
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
CRANFIELD_DIR = REPO / "examples" / "data" / "cranfield"

# Synthetic corpora: p(r) ~ 1 / (r + ZIPF_Q) ** ZIPF_S for ranks 1..VOCAB.
# With this vocabulary 100k documents hold about 289,000 distinct terms.
VOCAB = 2_000_000
ZIPF_Q = 10.0
ZIPF_S = 1.3
MEAN_LENGTH = 60
N_QUERIES = 200
QUERY_TERMS = 4
# Query terms are drawn from ranks whose document frequency lies in
# [MID_LOW * N, MID_HIGH * N].
MID_LOW = 0.001
MID_HIGH = 0.05

SYNTHETIC = {"10k": 10_000, "100k": 100_000, "1m": 1_000_000}
NAMES = ("cranfield", *SYNTHETIC)

_TOKEN = re.compile(r"[0-9a-z]+")
_DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"
_CHUNK = 4_000_000  # tokens drawn per step, to bound temporaries


def canonical(name):
    """The corpus key for a user-given name ('1M' -> '1m')."""
    key = name.strip().lower()
    if key not in NAMES:
        raise ValueError(f"unknown corpus {name!r}; choose from {', '.join(NAMES)}")
    return key


def load(name, seed=0, cranfield_dir=None):
    key = canonical(name)
    if key == "cranfield":
        return cranfield(cranfield_dir or CRANFIELD_DIR)
    return synthetic(SYNTHETIC[key], seed)


def load_cached(name, seed=0, cranfield_dir=None, folder=None):
    """load(), kept as a pickle in `folder` for the next process that asks
    (generating 1M takes about two minutes, reading it back seconds)."""
    key = canonical(name)
    if folder is None or key == "cranfield":
        return load(key, seed, cranfield_dir)
    path = Path(folder) / f"corpus-{key}-{seed}.pickle"
    if path.exists():
        with open(path, "rb") as f:
            return pickle.load(f)
    out = load(key, seed, cranfield_dir)
    part = path.with_suffix(f".{os.getpid()}.part")
    with open(part, "wb") as f:
        pickle.dump(out, f, protocol=pickle.HIGHEST_PROTOCOL)
    part.replace(path)
    return out


# --- Cranfield -----------------------------------------------------------------


def tokenize(text):
    """Lower-case, split on anything not an ASCII letter or digit, drop empties."""
    return _TOKEN.findall(text.lower())


def _records(path):
    """Yield each record of a Cranfield file as {field letter: text}."""
    record = None
    field = None
    for line in Path(path).read_text(encoding="ascii").splitlines():
        if line.startswith(".I "):
            if record is not None:
                yield record
            record = {}
            field = None
        elif len(line) == 2 and line[0] == "." and line[1] in "TABW":
            field = line[1]
            record[field] = []
        elif field is not None:
            record[field].append(line)
    if record is not None:
        yield record


def cranfield(directory):
    """Documents are the .W field (it starts with the title); queries in file order."""
    directory = Path(directory)
    docs = [tokenize("\n".join(r.get("W", []))) for r in _records(directory / "cran.all.1400")]
    queries = [tokenize("\n".join(r.get("W", []))) for r in _records(directory / "cran.qry")]
    df = Counter(t for d in docs for t in set(d))
    info = _facts(docs, queries, distinct=len(df))
    info.update(
        source=str(directory),
        postings=sum(df.values()),
        query_postings=sum(df[t] for q in queries for t in q if t in df),
    )
    return docs, queries, info


# --- synthetic -----------------------------------------------------------------


def term(rank):
    """Token of a 1-based rank: 'w' and the rank in base 36."""
    out = []
    while rank:
        rank, d = divmod(rank, 36)
        out.append(_DIGITS[d])
    return "w" + "".join(reversed(out))


def zipf_cdf():
    r = np.arange(1, VOCAB + 1, dtype=np.float64)
    cdf = np.cumsum((r + ZIPF_Q) ** -ZIPF_S)
    cdf /= cdf[-1]
    return cdf


def _draw(n_docs, rng):
    """Document lengths and the 0-based ranks of all tokens, end to end."""
    lengths = rng.poisson(MEAN_LENGTH, n_docs).astype(np.int64)
    total = int(lengths.sum())
    cdf = zipf_cdf()
    ranks = np.empty(total, dtype=np.int32)
    for lo in range(0, total, _CHUNK):
        hi = min(lo + _CHUNK, total)
        ranks[lo:hi] = np.searchsorted(cdf, rng.random(hi - lo), side="right")
    return lengths, ranks


def _document_frequency(starts, ranks, n_docs):
    """Document frequency of every rank (0-based), counting each document once."""
    df = np.zeros(VOCAB, dtype=np.int64)
    docs_per_step = max(1, _CHUNK // MEAN_LENGTH)
    for d0 in range(0, n_docs, docs_per_step):
        d1 = min(d0 + docs_per_step, n_docs)
        lo, hi = starts[d0], starts[d1]
        owner = np.repeat(np.arange(d0, d1, dtype=np.int64), np.diff(starts[d0 : d1 + 1]))
        pairs = np.sort(owner * VOCAB + ranks[lo:hi])
        first = np.empty(pairs.size, dtype=bool)
        first[:1] = True
        np.not_equal(pairs[1:], pairs[:-1], out=first[1:])
        df += np.bincount(pairs[first] % VOCAB, minlength=VOCAB)
    return df


def synthetic(n_docs, seed=0):
    """A seeded corpus of n_docs documents and its N_QUERIES queries.

    Identical token strings are one shared str object, as an interning
    tokeniser would give.
    """
    rng = np.random.default_rng([seed, n_docs])
    lengths, ranks = _draw(n_docs, rng)
    starts = np.zeros(n_docs + 1, dtype=np.int64)
    np.cumsum(lengths, out=starts[1:])

    df = _document_frequency(starts, ranks, n_docs)
    used = np.flatnonzero(df)
    strings = np.array([term(int(r) + 1) for r in used], dtype=object)
    index = np.full(VOCAB, -1, dtype=np.int32)
    index[used] = np.arange(used.size, dtype=np.int32)
    tokens = index[ranks]
    del ranks
    docs = [strings[tokens[starts[i] : starts[i + 1]]].tolist() for i in range(n_docs)]
    del tokens

    mid = np.flatnonzero((df >= MID_LOW * n_docs) & (df <= MID_HIGH * n_docs))
    qrng = np.random.default_rng([seed, n_docs, 1])
    query_ranks = np.array([qrng.choice(mid, QUERY_TERMS, replace=False) for _ in range(N_QUERIES)])
    queries = [[term(int(r) + 1) for r in row] for row in query_ranks]

    info = _facts(docs, queries, distinct=int(used.size))
    info.update(
        seed=seed,
        mid_frequency_terms=int(mid.size),
        postings=int(df.sum()),
        query_postings=int(sum(df[r] for r in query_ranks.ravel())),
        mid_df_range=[int(np.ceil(MID_LOW * n_docs)), int(MID_HIGH * n_docs)],
    )
    return docs, queries, info


def _facts(docs, queries, distinct=None):
    if distinct is None:
        distinct = len({t for d in docs for t in d})
    tokens = sum(map(len, docs))
    return {
        "docs": len(docs),
        "queries": len(queries),
        "tokens": tokens,
        "distinct_terms": distinct,
        "mean_length": round(tokens / len(docs), 2) if docs else 0.0,
    }
