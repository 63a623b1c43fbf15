"""The systems the benchmarks compare: how each builds, answers, saves and opens an index.

- build(docs) -> model, from the tokenised corpus;
- topk(model, queries, n, deadline) -> n document numbers per query, best first;
- save(model, folder, lines) -> the file or folder it wrote in `folder`
  (`lines`: a function giving the documents again, tokens joined with spaces,
  for a system that indexes its text anew to write to disk);
- open(path, mmap=True) -> a model that topk answers, mapped from disk (where
  the system maps) or read into memory.

"tallyrank" is the presence model tallyrank.BM25; "tallyrank-lucene" the
count-aware tallyrank.counts.Lucene; "pisa" PISA's block-max MaxScore through
pyterrier-pisa.  rank_bm25 and pisa have no file form here.
"""

import time
from pathlib import Path

K1 = 1.5
B = 0.75

SYSTEMS = ("tallyrank", "tallyrank-lucene", "bm25s", "rank_bm25", "tantivy", "pisa")
# The module each system imports (a system whose module is missing is "not installed").
MODULES = {s: s for s in SYSTEMS} | {
    "tallyrank-lucene": "tallyrank.counts",
    "pisa": "pyterrier_pisa",
}


class OverBudget(Exception):
    pass


def tallyrank_build(docs):
    import tallyrank

    model = tallyrank.BM25()
    model.set_model(docs, k=K1, b=B)
    return model


def tallyrank_topk(model, queries, n, deadline):
    _, numbers = model.get_topk(queries, n)
    return numbers


def tallyrank_lucene_build(docs):
    import tallyrank.counts

    model = tallyrank.counts.Lucene()
    model.set_model(docs, k=K1, b=B)
    return model


def tallyrank_save(model, folder, lines):
    import tallyrank.index

    path = Path(folder) / "model.idx"
    tallyrank.index.save(model, path)
    return path


def tallyrank_open(path, mmap=True):
    import tallyrank.index

    return tallyrank.index.load(path, mmap=mmap)


def bm25s_build(docs):
    import bm25s

    model = bm25s.BM25(k1=K1, b=B, method="lucene")
    model.index(docs, show_progress=False)
    return model


def bm25s_topk(model, queries, n, deadline):
    numbers, _ = model.retrieve(queries, k=n, show_progress=False)
    return numbers


def bm25s_save(model, folder, lines):
    path = Path(folder) / "bm25s"
    model.save(str(path), show_progress=False)
    return path


def bm25s_open(path, mmap=True):
    import bm25s

    return bm25s.BM25.load(str(path), mmap=mmap)


def rank_bm25_build(docs):
    import rank_bm25

    return rank_bm25.BM25Okapi(docs, k1=K1, b=B)


def rank_bm25_topk(model, queries, n, deadline):
    import numpy as np

    out = []
    start = time.perf_counter()
    for done, query in enumerate(queries, start=1):
        scores = model.get_scores(query)
        best = np.argpartition(-scores, n - 1)[:n]
        out.append(best[np.argsort(-scores[best], kind="stable")])
        if deadline is not None and done < len(queries):
            now = time.perf_counter()
            projected = start + (now - start) * len(queries) / done
            if now > deadline or (done >= 3 and projected > deadline):
                raise OverBudget(
                    f"{done} of {len(queries)} queries took {now - start:.2f} s; "
                    f"all {len(queries)} would end about {projected - deadline:.0f} s "
                    "past the child's time budget"
                )
    return out


TANTIVY_FIELD = "text"
TANTIVY_NUMBER = "number"
# tantivy's per-thread ceiling for the indexing heap (just under 4 GiB).  The
# arena grows as needed, so this only keeps the writer from flushing a second
# segment before the commit.
TANTIVY_HEAP = 4_000_000_000


def tantivy_index(lines, folder=None, heap=TANTIVY_HEAP, one_segment=True, numbered=False):
    """An index of one text field, one segment, one indexing thread: in memory,
    or in `folder` on disk.  `lines` gives each document's tokens joined with spaces.
    A smaller `heap` may flush several segments; `one_segment=False` allows them.
    `numbered` stores each document's number in the field TANTIVY_NUMBER (a
    DocAddress's doc is a number within its segment).

    tantivy's whitespace tokenizer with no filter (no lower-casing, no length
    limit) splits them again, so the index holds exactly the given tokens as
    long as none contains whitespace (true of every corpus here).  Documents
    and counts are indexed, not positions: BM25 needs counts and lengths only.
    """
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field(
        TANTIVY_FIELD, stored=False, tokenizer_name="tokens", index_option="freq"
    )
    if numbered:
        builder.add_unsigned_field(TANTIVY_NUMBER, stored=True)
    schema = builder.build()
    index = tantivy.Index(schema) if folder is None else tantivy.Index(schema, path=str(folder))
    index.register_tokenizer(
        "tokens", tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.whitespace()).build()
    )
    writer = index.writer(heap_size=heap, num_threads=1)
    Document = tantivy.Document
    count = 0
    for line in lines:
        fields = {TANTIVY_FIELD: line, TANTIVY_NUMBER: count} if numbered else {TANTIVY_FIELD: line}
        writer.add_document(Document(**fields))
        count += 1
    writer.commit()
    writer.wait_merging_threads()
    del writer  # releases the folder's writer lock
    index.reload()
    searcher = index.searcher()
    if (one_segment and searcher.num_segments != 1) or searcher.num_docs != count:
        raise RuntimeError(
            f"tantivy built {searcher.num_segments} segments holding "
            f"{searcher.num_docs} documents; document numbers need one"
        )
    return schema, searcher


def tantivy_build(docs):
    return tantivy_index(" ".join(doc) for doc in docs)


def tantivy_topk(model, queries, n, deadline):
    """A BooleanQuery of one TermQuery per query token (Occur.Should), top n.

    Only documents holding a query term match, so a row can be shorter than
    n; with one segment a DocAddress's doc is the document number.
    """
    import tantivy

    schema, searcher = model
    should, term = tantivy.Occur.Should, tantivy.Query.term_query
    boolean = tantivy.Query.boolean_query
    out = []
    for query in queries:
        q = boolean([(should, term(schema, TANTIVY_FIELD, t)) for t in query])
        out.append([address.doc for _, address in searcher.search(q, n, count=False).hits])
    return out


def tantivy_save(model, folder, lines):
    """tantivy's on-disk index of the same documents, built anew in `folder`
    (the Python package cannot write an in-memory index to disk)."""
    path = Path(folder) / "tantivy"
    path.mkdir(exist_ok=True)
    for old in path.iterdir():  # an index saved here before
        old.unlink()
    tantivy_index(lines(), path)
    return path


def tantivy_open(path, mmap=True):
    """Index.open and a searcher; tantivy always maps its files."""
    import tantivy

    index = tantivy.Index.open(str(path))
    return index.schema, index.searcher()


def pisa_index(docs, folder):
    """A PISA index in `folder` of the documents' token counts as they are (no
    stemmer, no stop words); `docs` may be a generator."""
    from collections import Counter

    import pyterrier_pisa

    index = pyterrier_pisa.PisaIndex(str(folder), stemmer="none", stops="none", threads=1)
    index.toks_indexer(scale=1.0).index(
        {"docno": str(i), "toks": dict(Counter(doc))} for i, doc in enumerate(docs)
    )
    return index


def pisa_open(folder, algorithm="block_max_maxscore", quantized=False):
    """topk(query, n) -> document numbers over the PISA index in `folder`.
    Each query goes to PISA's native retrieval directly (what
    PisaRetrieve.transform calls, without its DataFrames); PISA scores BM25
    in float32, with IDF max(1e-6, ln((N - df + 0.5) / (df + 0.5))) (k1 + 1).
    `quantized` precomputes the scores as integer impacts (not exact)."""
    import numpy as np
    import pyterrier_pisa
    from pyterrier_pisa import _pisathon

    index = pyterrier_pisa.PisaIndex(str(folder), stemmer="none", stops="none", threads=1)
    retrieve = pyterrier_pisa.PisaRetrieve(
        index,
        "bm25",
        threads=1,
        query_algorithm=algorithm,
        precompute_impact=quantized,
        bm25_k1=K1,
        bm25_b=B,
    )
    context = retrieve._ctxt
    arrays = {}

    def topk(query, n):
        if n not in arrays:
            arrays[n] = (
                np.empty(n, dtype=np.int32),
                np.empty(n, dtype=object),
                np.empty(n, dtype=np.int32),
                np.empty(n, dtype=np.float32),
            )
        qidx, docnos, ranks, scores = arrays[n]
        size = _pisathon.retrieve(
            context,
            algorithm,
            [(0, " ".join(query))],
            k=n,
            threads=1,
            query_weighted=0,
            pretokenised=False,
            result_qidxs=qidx,
            result_docnos=docnos,
            result_ranks=ranks,
            result_scores=scores,
        )
        return [int(d) for d in docnos[:size]]

    return topk


def pisa_retrieval(docs, folder, algorithm="block_max_maxscore", quantized=False):
    """pisa_open over a new index of `docs` in `folder`."""
    pisa_index(docs, folder)
    return pisa_open(folder, algorithm, quantized)


def pisa_build(docs):
    """The index lives in a temporary folder as long as the model."""
    import tempfile

    folder = tempfile.TemporaryDirectory(prefix="pisa-")
    return folder, pisa_retrieval(docs, Path(folder.name) / "index")


def pisa_topk(model, queries, n, deadline):
    _, topk = model
    return [topk(q, n) for q in queries]


RUNNERS = {
    "tallyrank": (tallyrank_build, tallyrank_topk),
    "tallyrank-lucene": (tallyrank_lucene_build, tallyrank_topk),
    "bm25s": (bm25s_build, bm25s_topk),
    "rank_bm25": (rank_bm25_build, rank_bm25_topk),
    "tantivy": (tantivy_build, tantivy_topk),
    "pisa": (pisa_build, pisa_topk),
}

# Systems with an index on disk: (save, open).
FILES = {
    "tallyrank": (tallyrank_save, tallyrank_open),
    "tallyrank-lucene": (tallyrank_save, tallyrank_open),
    "bm25s": (bm25s_save, bm25s_open),
    "tantivy": (tantivy_save, tantivy_open),
}
# Systems whose index can also be read into memory (open with mmap=False).
READS = {"tallyrank", "tallyrank-lucene", "bm25s"}
# The module that opens each system's index, imported before an open is timed.
FILE_MODULES = {"tallyrank": "tallyrank.index", "tallyrank-lucene": "tallyrank.index"}
# Systems whose save indexes the text anew (the child keeps the documents as lines).
NEEDS_LINES = {"tantivy"}
