"""Rank the Cranfield collection with every tallyrank model and score the runs.

Run from the repository root, after ``pip install '.[eval]'``:

    python examples/cranfield_eval.py [--data DIR]

DIR defaults to examples/data/cranfield, the copy of the collection in this
repository, and is only read. It holds cran.all.1400 (documents), cran.qry
(queries) and cranqrel (judgements).

Indexing: each document is its title (.T) and its text (.W); authors (.A) and
bibliography (.B) are left out. The .W text of most records starts with the
title again, and that is kept as it is. .W is the last field of a record, so
a marker line inside it (records 240, 576 and 578 have stray .A, .B or .W
lines) is skipped and the text goes on. Queries are their .W text; the k-th
query record is query k in cranqrel, whatever its .I says.

Tokens: tallyrank.text.Tokenizer() lower-cases the text and splits it on
every character that is not a letter or digit, with empty tokens dropped
("boundary-layer-control ." gives boundary, layer, control). No stemming, no
stop words. The collection is lower-case ASCII.

Each model is built with its default parameters and ranks all 1,400
documents for each of the 225 queries: the eight classes of ``tallyrank``,
then the count-aware classes of ``tallyrank.counts`` (listed as
``counts.Lucene`` and so on). The run names documents by their Cranfield id
(document number + 1). Measures come from ir-measures (which
runs trec_eval through pytrec-eval-terrier), averaged over the 225 queries:

- nDCG@10 with graded gain 5 - code (code 1 gives 4, ..., code 4 gives 1);
- MAP and R@100 with binary relevance: any judged document is relevant.

trec_eval orders a run by score and breaks ties by document id itself, so the
order of equal scores is its own, not tallyrank's. A NaN score has no place
in a ranking: TFIDF and BM11 divide by the document length, which is 0 for
the two empty records (471 and 995), and those NaN entries are left out of
the run (the script says how many).
"""

import argparse
import math
import re
import shlex
import sys
import time
from pathlib import Path

import tallyrank
import tallyrank.counts
from tallyrank.text import Tokenizer

REPO = Path(__file__).resolve().parent.parent
DEFAULT_DATA = Path(__file__).resolve().parent / "data" / "cranfield"

MODELS = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
COUNT_MODELS = ["Lucene", "Robertson", "ATIRE", "BM25L", "BM25Plus", "Okapi"]
HEADERS = ["nDCG@10", "MAP", "R@100"]

# Lower-case, split on non-alphanumerics, drop empty tokens.
tokenise = Tokenizer()


def read_records(path, fields):
    """Yield (id, {field: text}) for each .I record; only `fields` are kept.

    The last field of a record runs to the next .I: marker lines inside it
    are skipped.
    """
    record_id, parts, field, last = None, {}, None, False
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".I "):
                if record_id is not None:
                    yield record_id, {k: " ".join(v) for k, v in parts.items()}
                record_id, parts, field, last = int(line[3:]), {}, None, False
            elif re.fullmatch(r"\.[A-Z]", line):
                if not last:
                    field = line[1]
                    last = field == "W"
            elif field in fields:
                parts.setdefault(field, []).append(line)
    if record_id is not None:
        yield record_id, {k: " ".join(v) for k, v in parts.items()}


def load(data):
    docs = []
    for position, (doc_id, parts) in enumerate(read_records(data / "cran.all.1400", "TW"), start=1):
        if doc_id != position:
            sys.exit(f"cran.all.1400: record {position} has id {doc_id}")
        docs.append(tokenise(parts.get("T", "") + " " + parts.get("W", "")))
    queries = [tokenise(parts.get("W", "")) for _, parts in read_records(data / "cran.qry", "W")]
    qrels = {}
    with open(data / "cranqrel", encoding="ascii") as f:
        for line in f:
            if line.strip():
                query, doc, code = line.split()
                qrels.setdefault(query, {})[doc] = 5 - int(code)
    return docs, queries, qrels


def model_classes():
    """(label, class) of every model to run."""
    return [(name, getattr(tallyrank, name)) for name in MODELS] + [
        (f"counts.{name}", getattr(tallyrank.counts, name)) for name in COUNT_MODELS
    ]


def evaluate(cls, docs, queries, qrels, measures):
    # ir_measures is imported where it is used: the tests read the collection
    # with load() and do not install it.
    import ir_measures

    model = cls()
    model.set_model(docs)
    scores, numbers = model.get_topk(queries, len(docs))
    run, dropped = {}, 0
    for query, (row, nums) in enumerate(zip(scores, numbers), start=1):
        ranked = {}
        for score, number in zip(row, nums):
            if math.isnan(score):
                dropped += 1
            else:
                ranked[str(number + 1)] = score
        run[str(query)] = ranked
    results = ir_measures.calc_aggregate(measures, qrels, run)
    return [results[m] for m in measures], dropped


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--data",
        type=Path,
        default=DEFAULT_DATA,
        help="folder with cran.all.1400, cran.qry and cranqrel "
        f"(default: {DEFAULT_DATA.relative_to(REPO)})",
    )
    args = parser.parse_args()
    import ir_measures
    from ir_measures import AP, R, nDCG

    measures = [nDCG @ 10, AP(rel=1), R(rel=1) @ 100]
    start = time.perf_counter()
    docs, queries, qrels = load(args.data)
    print(
        f"{len(docs)} documents, {len(queries)} queries, "
        f"{sum(map(len, qrels.values()))} judgements from {args.data}\n"
    )

    rows, notes = [], []
    for name, cls in model_classes():
        values, dropped = evaluate(cls, docs, queries, qrels, measures)
        rows.append([name] + [f"{v:.4f}" for v in values])
        if dropped:
            notes.append(f"{name}: {dropped} NaN scores left out of the run")

    print("| model | " + " | ".join(HEADERS) + " |")
    print("|---|" + "---:|" * len(HEADERS))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    for note in notes:
        print(note)
    print(f"ir-measures {ir_measures.__version__}; {time.perf_counter() - start:.1f} s")
    print("command:", shlex.join([sys.executable] + sys.argv))


if __name__ == "__main__":
    main()
