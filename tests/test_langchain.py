"""tallyrank.integrations.langchain.TallyRankRetriever with the real
langchain-core: what it returns, batches, persistence, errors."""

import json

import pytest

import reference_counts as rc
import tallyrank
from retrieval import (
    TEXTS,
    all_at_once,
    check_against_peer,
    needs_counts,
    record_topk_calls,
)
from tallyrank.integrations import Tokenizer

pytest.importorskip("langchain_core")
from langchain_core.callbacks import BaseCallbackHandler  # noqa: E402
from langchain_core.documents import Document  # noqa: E402

from tallyrank.integrations.langchain import TallyRankRetriever  # noqa: E402

pytestmark = pytest.mark.usefixtures("no_network")

METADATAS = [{"n": i, "source": f"doc{i}.txt"} for i in range(len(TEXTS))]
IDS = [f"id-{i}" for i in range(len(TEXTS))]
QUERIES = ["flow", "laminar FLOW", "shock waves", "supersonic flow control", "zzz", ""]


def bm25_top(query, k, texts=TEXTS):
    """(document number, score) of the best k that score above 0, from a BM25
    model built here on the default tokens."""
    tokenize = Tokenizer()
    model = tallyrank.BM25()
    model.set_model([tokenize(t) for t in texts])
    scores, numbers = model.get_topk([tokenize(query)], min(k, len(texts)))
    return [(i, s) for s, i in zip(scores[0], numbers[0]) if s != 0.0]


def found(docs):
    return [(IDS.index(d.id), d.metadata["score"]) for d in docs]


@pytest.fixture
def retriever():
    return TallyRankRetriever.from_texts(
        TEXTS, metadatas=METADATAS, ids=IDS, model=tallyrank.BM25, k=3
    )


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("k", [1, 3, 10])
def test_invoke_returns_the_models_best_documents(query, k):
    r = TallyRankRetriever.from_texts(
        TEXTS, metadatas=METADATAS, ids=IDS, model=tallyrank.BM25, k=k
    )
    docs = r.invoke(query)
    assert found(docs) == bm25_top(query, k)
    for d in docs:
        i = IDS.index(d.id)
        assert d.page_content == TEXTS[i]
        assert d.metadata == {**METADATAS[i], "score": d.metadata["score"]}
    assert [d.metadata for d in r.docs] == METADATAS  # the stored documents keep theirs


def test_from_documents_keeps_text_metadata_and_ids():
    documents = [
        Document(page_content=t, metadata=m, id=i) for t, m, i in zip(TEXTS, METADATAS, IDS)
    ]
    documents[1].id = None
    r = TallyRankRetriever.from_documents(documents, model=tallyrank.BM25, k=2)
    assert r.docs == documents
    docs = r.invoke("flow")
    assert [d.page_content for d in docs] == [TEXTS[i] for i, _ in bm25_top("flow", 2)]
    assert [d.id for d in docs] == [documents[i].id for i, _ in bm25_top("flow", 2)]


def test_zero_scores_are_left_out_unless_asked():
    r = TallyRankRetriever.from_texts(TEXTS, model=tallyrank.BM25, k=4, include_zero_scores=True)
    assert [d.metadata["score"] for d in r.invoke("zzz")] == [0.0] * 4
    assert len(r.invoke("shock")) == 4
    r.include_zero_scores = False
    assert r.invoke("zzz") == []
    assert len(r.invoke("shock")) == 2


def test_nan_scores_are_left_out_unless_asked():
    """TFIDF divides by the length: the empty text scores NaN for any query."""
    r = TallyRankRetriever.from_texts(TEXTS, ids=IDS, model=tallyrank.TFIDF, k=len(TEXTS))
    assert [i for i, _ in found(r.invoke("shock"))] == [2, 5]
    r.include_zero_scores = True
    assert found(r.invoke("shock"))[-1][0] == TEXTS.index("")


def test_a_callers_tokenizer_and_model_parameters():
    r = TallyRankRetriever.from_texts(
        TEXTS,
        preprocess_func=str.split,
        model=tallyrank.BM25,
        bm25_params={"k1": 1.2, "b": 0.5},
    )
    assert (r.model.k, r.model.b) == (1.2, 0.5)
    assert r.invoke("plate") == []  # the text's token is "plate."
    assert [d.page_content for d in r.invoke("plate.")] == [TEXTS[0]]
    r = TallyRankRetriever.from_texts(TEXTS, model=tallyrank.BM15, model_params={"k": 2.0})
    assert type(r.model) is tallyrank.BM15 and r.model.k == 2.0


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"texts": []}, ValueError, "at least one document"),
        ({"metadatas": METADATAS[:2]}, ValueError, "2 metadatas"),
        ({"ids": IDS + ["x"]}, ValueError, "8 ids"),
        ({"k": -1}, ValueError, "k"),
        ({"model_params": {"k": 1.0}, "bm25_params": {"k1": 1.0}}, TypeError, "not both"),
        ({"model": tallyrank.BM25()}, TypeError, "model class"),
        ({"model_params": {"delta": 1.0}}, TypeError, "delta"),
    ],
)
def test_bad_arguments_are_refused(kwargs, error, match):
    kwargs = {"texts": TEXTS, "model": tallyrank.BM25, **kwargs}
    with pytest.raises(error, match=match):
        TallyRankRetriever.from_texts(**kwargs)


class Count(BaseCallbackHandler):
    def __init__(self):
        self.started, self.ended = [], 0

    def on_retriever_start(self, serialized, query, **kwargs):
        self.started.append(query)

    def on_retriever_end(self, documents, **kwargs):
        self.ended += 1


def test_batch_is_one_threaded_call_then_invoke_per_query(retriever, monkeypatch):
    want = [retriever.invoke(q) for q in QUERIES]
    calls = record_topk_calls(monkeypatch)
    count = Count()
    got = retriever.batch(QUERIES, config={"callbacks": [count], "max_concurrency": 2})
    assert got == want
    assert calls == [(len(QUERIES), 2)]
    assert (count.started, count.ended) == (QUERIES, len(QUERIES))
    assert retriever.invoke(QUERIES[0]) == want[0]  # found again, on one thread
    assert calls[1:] == [(1, 1)]


def test_batch_reports_a_bad_query_in_its_place(retriever):
    out = retriever.batch(["flow", None, "shock"], return_exceptions=True)
    assert out[0] == retriever.invoke("flow") and out[2] == retriever.invoke("shock")
    assert isinstance(out[1], AttributeError)
    assert retriever.batch([]) == []


def test_ainvoke_equals_invoke(retriever):
    assert all_at_once(retriever.ainvoke, QUERIES) == [retriever.invoke(q) for q in QUERIES]


# --- persistence ---------------------------------------------------------------------


def test_persist_and_reload(tmp_path):
    r = TallyRankRetriever.from_texts(
        TEXTS,
        metadatas=METADATAS,
        ids=IDS,
        model=tallyrank.BM25L,
        model_params={"delta": 0.5},
        preprocess_func=Tokenizer(stopwords="en", stemmer="english"),
        k=3,
    )
    r.persist(tmp_path / "r")
    again = TallyRankRetriever.from_persist_dir(tmp_path / "r")
    assert type(again.model) is tallyrank.BM25L and again.model.delta == 0.5
    assert again.preprocess_func == r.preprocess_func
    assert (again.k, again.docs) == (3, r.docs)
    assert [again.invoke(q) for q in QUERIES] == [r.invoke(q) for q in QUERIES]
    assert again.batch(QUERIES) == r.batch(QUERIES)
    assert (
        TallyRankRetriever.from_persist_dir(tmp_path / "r", k=1).invoke("flow")
        == r.invoke("flow")[:1]
    )


def test_a_callers_tokenizer_is_passed_again(tmp_path):
    r = TallyRankRetriever.from_texts(TEXTS, model=tallyrank.BM25, preprocess_func=str.split)
    r.persist(tmp_path)
    with pytest.raises(ValueError, match="pass it again"):
        TallyRankRetriever.from_persist_dir(tmp_path)
    again = TallyRankRetriever.from_persist_dir(tmp_path, preprocess_func=str.split)
    assert again.invoke("flow:") == r.invoke("flow:")


def test_a_failed_persist_leaves_the_earlier_one(tmp_path, retriever):
    retriever.persist(tmp_path)
    names = sorted(p.name for p in tmp_path.iterdir())
    bad = TallyRankRetriever.from_texts(
        ["a", "b"], metadatas=[{"x": object()}, {}], model=tallyrank.BM25
    )
    with pytest.raises(TypeError, match="JSON"):
        bad.persist(tmp_path)
    again = TallyRankRetriever.from_persist_dir(tmp_path)
    assert [again.invoke(q) for q in QUERIES] == [retriever.invoke(q) for q in QUERIES]
    assert sorted(p.name for p in tmp_path.iterdir()) == names


def test_reload_refuses_another_folder(tmp_path, retriever):
    """Checked in the layout before manifests (a manifest's digests refuse
    any edit), which also loads."""
    retriever.persist(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    for role, entry in manifest["files"].items():
        (tmp_path / entry["name"]).rename(tmp_path / role)
    (tmp_path / "manifest.json").unlink()
    assert TallyRankRetriever.from_persist_dir(tmp_path).docs == retriever.docs
    text = (tmp_path / "retriever.json").read_text()
    (tmp_path / "retriever.json").write_text(text.replace('"langchain"', '"llama-index"'))
    with pytest.raises(ValueError, match="llama-index retriever"):
        TallyRankRetriever.from_persist_dir(tmp_path)
    tallyrank.index.save(tallyrank.BM25(), tmp_path / "model.idx")
    (tmp_path / "retriever.json").write_text(text)
    with pytest.raises(ValueError, match="holds 0 documents"):
        TallyRankRetriever.from_persist_dir(tmp_path)


# --- the default model and the peers ---------------------------------------------------


@needs_counts
@pytest.mark.parametrize("model", ["Lucene", "Okapi"])
def test_count_models_answer_as_the_peers(model):
    """The default (Lucene) as bm25s scores it; Okapi as rank_bm25's
    BM25Okapi, which LangChain's BM25Retriever uses."""
    import bm25s
    import rank_bm25

    import tallyrank.counts

    tokenize = Tokenizer()
    tokens = [tokenize(t) for t in TEXTS]
    if model == "Lucene":
        r = TallyRankRetriever.from_texts(TEXTS, ids=IDS, k=10)
        peer = bm25s.BM25(method="lucene")
        peer.index(tokens, show_progress=False)

        def peer_scores(q):
            return peer.get_scores(q).tolist() if q else [0.0] * len(TEXTS)

    else:
        r = TallyRankRetriever.from_texts(TEXTS, ids=IDS, k=10, model=tallyrank.counts.Okapi)
        peer_scores = rank_bm25.BM25Okapi(tokens).get_scores
    assert type(r.model) is getattr(tallyrank.counts, model)
    for q in QUERIES:
        rel = rc.float32_bound(len(tokenize(q))) if model == "Lucene" else 1e-12
        check_against_peer(found(r.invoke(q)), list(peer_scores(tokenize(q))), rel)
