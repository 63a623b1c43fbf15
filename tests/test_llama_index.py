"""tallyrank.integrations.llama_index.TallyRankRetriever with the real
llama-index-core: what it returns, batches, persistence, errors."""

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

pytest.importorskip("llama_index.core")
from llama_index.core.callbacks import CallbackManager, CBEventType, LlamaDebugHandler  # noqa: E402
from llama_index.core.schema import MetadataMode, NodeWithScore, TextNode  # noqa: E402
from llama_index.core.storage.docstore import SimpleDocumentStore  # noqa: E402

from tallyrank.integrations.llama_index import TallyRankRetriever  # noqa: E402

pytestmark = pytest.mark.usefixtures("no_network")

QUERIES = ["flow", "laminar FLOW", "shock waves", "supersonic flow control", "doc3", "zzz", ""]


def make_nodes():
    return [
        TextNode(text=t, id_=f"node-{i}", metadata={"source": f"doc{i}"})
        for i, t in enumerate(TEXTS)
    ]


def bm25_top(query, k, nodes):
    """(node number, score) of the best k that score above 0, from a BM25
    model built here on the nodes' text with their metadata, as LlamaIndex
    embeds it."""
    tokenize = Tokenizer()
    model = tallyrank.BM25()
    model.set_model([tokenize(n.get_content(metadata_mode=MetadataMode.EMBED)) for n in nodes])
    scores, numbers = model.get_topk([tokenize(query)], min(k, len(nodes)))
    return [(i, s) for s, i in zip(scores[0], numbers[0]) if s != 0.0]


def found(hits):
    assert all(isinstance(h, NodeWithScore) for h in hits)
    return [(int(h.node.node_id.split("-")[1]), h.score) for h in hits]


@pytest.fixture
def retriever():
    return TallyRankRetriever.from_defaults(
        nodes=make_nodes(), similarity_top_k=3, model=tallyrank.BM25
    )


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("k", [1, 3, 10])
def test_retrieve_returns_the_models_best_nodes(query, k):
    nodes = make_nodes()
    r = TallyRankRetriever.from_defaults(nodes=nodes, similarity_top_k=k, model=tallyrank.BM25)
    hits = r.retrieve(query)
    assert found(hits) == bm25_top(query, k, nodes)
    for h in hits:
        assert h.node == nodes[found([h])[0][0]]


def test_returned_nodes_are_copies(retriever):
    hit = retriever.retrieve("heat")[0]
    hit.node.set_content("changed")
    assert retriever.retrieve("heat")[0].node.get_content() == TEXTS[4]


def test_from_defaults_takes_a_docstore():
    docstore = SimpleDocumentStore()
    docstore.add_documents(make_nodes())
    r = TallyRankRetriever.from_defaults(
        docstore=docstore, model=tallyrank.BM25, similarity_top_k=5
    )
    assert found(r.retrieve("laminar flow")) == bm25_top("laminar flow", 5, make_nodes())


def test_zero_scores_are_left_out_unless_asked():
    r = TallyRankRetriever(
        make_nodes(), similarity_top_k=4, model=tallyrank.BM25, include_zero_scores=True
    )
    assert [h.score for h in r.retrieve("zzz")] == [0.0] * 4
    r.include_zero_scores = False
    assert r.retrieve("zzz") == []


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"nodes": []}, ValueError, "at least one document"),
        ({"docstore": SimpleDocumentStore()}, ValueError, "exactly one"),
        ({"similarity_top_k": -1}, ValueError, "number of results"),
        ({"model": tallyrank.BM25()}, TypeError, "model class"),
        ({"model_params": {"delta": 1.0}}, TypeError, "delta"),
    ],
)
def test_bad_arguments_are_refused(kwargs, error, match):
    kwargs = {"nodes": make_nodes(), "model": tallyrank.BM25, **kwargs}
    with pytest.raises(error, match=match):
        TallyRankRetriever.from_defaults(**kwargs)


def test_model_class_and_parameters():
    r = TallyRankRetriever(
        make_nodes(), model=tallyrank.BM25L, model_params={"k": 1.2, "delta": 0.5}
    )
    assert type(r.model) is tallyrank.BM25L
    assert (r.model.k, r.model.delta) == (1.2, 0.5)


def test_retrieve_batch_is_one_threaded_call_then_retrieve_per_query(retriever, monkeypatch):
    want = [retriever.retrieve(q) for q in QUERIES]
    calls = record_topk_calls(monkeypatch)
    debug = LlamaDebugHandler()
    retriever.callback_manager = CallbackManager([debug])
    retriever.threads = 2
    assert retriever.retrieve_batch(QUERIES) == want
    assert calls == [(len(QUERIES), 2)]
    assert len(debug.get_event_pairs(CBEventType.RETRIEVE)) == len(QUERIES)
    assert retriever.retrieve_batch([]) == []


def test_aretrieve_equals_retrieve(retriever):
    assert all_at_once(retriever.aretrieve, QUERIES) == [retriever.retrieve(q) for q in QUERIES]


# --- persistence ---------------------------------------------------------------------


def test_persist_and_reload(tmp_path):
    nodes = make_nodes()
    nodes[2].excluded_embed_metadata_keys = ["source"]
    r = TallyRankRetriever.from_defaults(
        nodes=nodes,
        similarity_top_k=4,
        model=tallyrank.BM25Plus,
        tokenizer=Tokenizer(stopwords="en", stemmer="english"),
    )
    r.persist(tmp_path)
    again = TallyRankRetriever.from_persist_dir(tmp_path)
    assert type(again.model) is tallyrank.BM25Plus
    assert again.tokenizer == r.tokenizer
    assert again.nodes == nodes
    assert again.similarity_top_k == 4
    assert [again.retrieve(q) for q in QUERIES] == [r.retrieve(q) for q in QUERIES]
    one = TallyRankRetriever.from_persist_dir(tmp_path, similarity_top_k=1)
    assert one.retrieve("flow") == r.retrieve("flow")[:1]


def test_a_callers_tokenizer_is_passed_again(tmp_path):
    r = TallyRankRetriever(make_nodes(), model=tallyrank.BM25, tokenizer=str.split)
    r.persist(tmp_path)
    with pytest.raises(ValueError, match="pass it again"):
        TallyRankRetriever.from_persist_dir(tmp_path)
    again = TallyRankRetriever.from_persist_dir(tmp_path, tokenizer=str.split)
    assert again.retrieve("flow:") == r.retrieve("flow:")


# --- the default model ---------------------------------------------------------------


@needs_counts
def test_default_model_answers_as_bm25s_lucene():
    import bm25s

    import tallyrank.counts

    nodes = make_nodes()
    r = TallyRankRetriever.from_defaults(nodes=nodes, similarity_top_k=10)
    assert type(r.model) is tallyrank.counts.Lucene
    tokenize = Tokenizer()
    peer = bm25s.BM25(method="lucene")
    peer.index(
        [tokenize(n.get_content(metadata_mode=MetadataMode.EMBED)) for n in nodes],
        show_progress=False,
    )
    for q in QUERIES:
        tokens = tokenize(q)
        theirs = peer.get_scores(tokens).tolist() if tokens else [0.0] * len(nodes)
        check_against_peer(found(r.retrieve(q)), theirs, rc.float32_bound(len(tokens)))
