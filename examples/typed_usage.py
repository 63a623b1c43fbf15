"""Every model's main calls and the optional modules (index files, arrays,
shards in this process), written to pass `mypy --strict` against the
installed package's types. Needs NumPy (`tallyrank[arrays]`)."""

import os
import tempfile
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

import tallyrank
import tallyrank.arrays
import tallyrank.index
from tallyrank.distributed import InProcess, ShardedModel

# Any sequence of sequences of str or bytes is a corpus: tuples too.
corpus: list[tuple[str, ...]] = [
    ("flow", "over", "a", "wing"),
    ("laminar", "flow", "in", "a", "pipe"),
    ("wing", "tip", "vortex"),
]
queries: Sequence[Sequence[str | bytes]] = [["flow", "wing"], (b"vortex",)]
texts = [" ".join(doc) for doc in corpus]


def best_documents(model: tallyrank.Base) -> list[list[str]]:
    scores: list[list[float]] = model.get_scores(queries)
    top_scores, top_numbers = model.get_topk(queries, n=2)
    assert len(scores) == len(top_scores) == len(top_numbers) == len(queries)
    return model.get_topk_docs(queries, texts, n=1)


def build(model: tallyrank.Base) -> None:
    """Any class, with its own defaults."""
    model.set_model(corpus)


def round_trip(model: tallyrank.Base, path: str) -> None:
    model.save_model(path)
    model.load_model(path)


tfidf = tallyrank.TFIDF()
tfidf.set_model([("flow", "wing")])
tfidf.set_model(corpus)

bm25 = tallyrank.BM25()
bm25.set_model(corpus, k=1.2, b=0.75)
bm25.set_tf(bm25.k, bm25.b)

bm11, bm15 = tallyrank.BM11(), tallyrank.BM15()
bm11.set_model(corpus, k=1.2)
bm15.set_model(corpus)
bm15.set_tf(bm11.k)

bm25l, bm25plus = tallyrank.BM25L(), tallyrank.BM25Plus()
bm25l.set_model(corpus, k=1.5, b=0.75, delta=0.5)
bm25plus.set_model(corpus, delta=bm25l.delta)

bm25t = tallyrank.BM25T()
bm25t.set_model(corpus, eps=0.05, max_iter=50)
optimal_k: float = bm25t.compute_optimal_k("flow", bm25t.k, 0.0, bm25t.eps, bm25t.max_iter)
per_term: dict[str, float] = bm25t.optk_set

base = tallyrank.Base()
base.init(corpus)
base.set_idf()
idf: dict[str, float] = base.idf
lengths: list[int] = base.dl
counts: list[dict[str, int]] = base.freq

models: list[tallyrank.Base] = [tfidf, bm25, bm11, bm15, bm25l, bm25plus, bm25t]
with tempfile.TemporaryDirectory() as folder:
    for model in models:
        round_trip(model, os.path.join(folder, type(model).__name__ + ".pkl"))
        print(f"{type(model).__name__:8} {best_documents(model)}")
    corpus_file = os.path.join(folder, "corpus.pkl")
    base.save_corpus(corpus_file, texts)
    loaded: list[str] = base.load_corpus(corpus_file)
    assert loaded == texts

    # An index file, read back as the class the caller expects (checked).
    index_file = os.path.join(folder, "bm25.idx")
    tallyrank.index.save(bm25, index_file)
    mapped: tallyrank.BM25 = tallyrank.index.load(index_file, cls=tallyrank.BM25)
    in_memory: tallyrank.Base = tallyrank.index.load(index_file, mmap=False)
    assert mapped.k == bm25.k and in_memory.get_scores(queries) == bm25.get_scores(queries)

for model in models:
    build(model)

# Arrays, on two threads.
array_scores: npt.NDArray[np.float64] = tallyrank.arrays.get_scores(bm25, queries, threads=2)
top_scores, top_numbers = tallyrank.arrays.get_topk(bm25, queries, n=2, doc_ids=[2, 0])
numbers: npt.NDArray[np.uint32] = top_numbers
assert array_scores.shape == (2, 3) and numbers.shape == (2, 2)

# Shards, here in this process; a Dask client takes InProcess()'s place.
with ShardedModel(tallyrank.BM25, [corpus[:2], corpus[2:]], InProcess()) as sharded:
    assert sharded.get_topk(queries, 2) == bm25.get_topk(queries, 2)
    print(f"{sharded.shards} shards, {sharded.doc_n} documents")

print(f"tallyrank {tallyrank.__version__}: BM25T's k for 'flow' is {optimal_k:.4f}")
print(f"{len(per_term)} terms, {len(idf)} idf values, lengths {lengths}, {len(counts)} count rows")
