"""tallyrank.integrations.haystack with the real haystack-ai: the document
store's protocol, the retriever against a model built here with set_model,
filters, and pipelines serialised and loaded again."""

import math

import pytest

import tallyrank
from retrieval import all_at_once
from tallyrank import counts
from tallyrank.integrations import Tokenizer

pytest.importorskip("haystack")
from haystack import Document, Pipeline  # noqa: E402
from haystack.document_stores.errors import DuplicateDocumentError  # noqa: E402
from haystack.document_stores.in_memory import InMemoryDocumentStore  # noqa: E402
from haystack.document_stores.types import DuplicatePolicy, FilterPolicy  # noqa: E402

from tallyrank.integrations.haystack import (  # noqa: E402
    TallyRankBM25Retriever,
    TallyRankDocumentStore,
)

pytestmark = pytest.mark.usefixtures("no_network")

DOCS = [
    Document(id="a", content="Laminar flow over a flat plate.", meta={"year": 2019, "lang": "en"}),
    Document(id="b", content="Turbulent flow and flow control.", meta={"year": 2021, "lang": "de"}),
    Document(id="c", content="Shock waves at supersonic speed.", meta={"year": 2023, "lang": "en"}),
    Document(id="d", content="Laminar flow over a flat plate.", meta={"year": 2024, "lang": "fr"}),
    Document(id="e", content=None, meta={"year": 2020, "lang": "en"}),
    Document(id="f", content="Shock waves at supersonic speed.", meta={"year": 2022, "lang": "de"}),
    Document(id="g", content="Heat flow in a pipe.", meta={"lang": "en"}),
]
FILTERS = [
    None,
    {"field": "meta.lang", "operator": "==", "value": "en"},
    {"field": "meta.year", "operator": ">=", "value": 2021},
    {"field": "meta.lang", "operator": "in", "value": ["de", "fr"]},
    {
        "operator": "OR",
        "conditions": [
            {"field": "meta.year", "operator": "<", "value": 2020},
            {
                "operator": "NOT",
                "conditions": [{"field": "meta.lang", "operator": "!=", "value": "de"}],
            },
        ],
    },
    {"field": "meta.lang", "operator": "==", "value": "xx"},
]
QUERIES = ["laminar flow", "shock", "flow", "supersonic flow plate", "zzz"]


DEFAULT_TOKENS = Tokenizer()


def expected(docs, query, k, filters=None, cls=counts.Lucene, tokenize=DEFAULT_TOKENS):
    """(id, score) of the best k that hold a query term and pass, from a model
    built here on the stored documents with content, in the order written."""
    ranked = [d for d in docs if d.content is not None]
    model = cls()
    model.set_model([tokenize(d.content) for d in ranked])
    scores = model.get_scores([tokenize(query)])[0] if ranked else []
    q = set(tokenize(query))
    store = InMemoryDocumentStore()
    passing = {d.id for d in store_of(store, docs).filter_documents(filters)}
    hits = [
        (i, scores[i])
        for i, d in enumerate(ranked)
        if d.id in passing and q & set(tokenize(d.content)) and scores[i] != 0.0
    ]
    hits.sort(key=lambda h: (-h[1], h[0]))
    return [(ranked[i].id, s) for i, s in hits[:k]]


def store_of(store, docs):
    store.write_documents(list(docs))
    return store


def got(documents):
    return [(d.id, d.score) for d in documents]


@pytest.mark.parametrize("filters", FILTERS)
@pytest.mark.parametrize("k", [1, 2, 10])
def test_the_retriever_ranks_as_the_model_inside_the_filters(filters, k):
    store = store_of(TallyRankDocumentStore(), DOCS)
    retriever = TallyRankBM25Retriever(store, top_k=k)
    for query in QUERIES:
        found = retriever.run(query, filters=filters)["documents"]
        assert got(found) == expected(DOCS, query, k, filters)
        by_id = {d.id: d for d in DOCS}
        assert all(d.content == by_id[d.id].content and d.meta == by_id[d.id].meta for d in found)
    scaled = TallyRankBM25Retriever(store, top_k=k, filters=filters, scale_score=True)
    for query in QUERIES:
        want = [(i, 1 / (1 + math.exp(-s / 8))) for i, s in expected(DOCS, query, k, filters)]
        mine = got(scaled.run(query)["documents"])
        assert [i for i, _ in mine] == [i for i, _ in want]
        assert [s for _, s in mine] == pytest.approx([s for _, s in want], rel=1e-15)


@pytest.mark.parametrize(
    "cls, tokenize",
    [
        (tallyrank.BM25, Tokenizer()),
        (counts.Okapi, Tokenizer(stopwords="en")),
        (tallyrank.BM25L, lambda text: text.split()),
    ],
)
def test_any_model_class_and_tokenizer(cls, tokenize):
    store = store_of(TallyRankDocumentStore(model=cls, tokenizer=tokenize), DOCS)
    for query in QUERIES:
        assert got(store.bm25_retrieval(query, top_k=4)) == expected(
            DOCS, query, 4, cls=cls, tokenize=tokenize
        )


def test_writes_and_deletes_keep_ids_with_their_documents():
    store = TallyRankDocumentStore()
    assert store.write_documents(DOCS[:4]) == 4
    # NONE fails as FAIL does, and then writes nothing
    for policy in (DuplicatePolicy.NONE, DuplicatePolicy.FAIL):
        with pytest.raises(DuplicateDocumentError, match="ID 'b' already exists"):
            store.write_documents([DOCS[5], DOCS[1]], policy=policy)
        assert store.count_documents() == 4
    assert store.write_documents(DOCS[3:], policy=DuplicatePolicy.SKIP) == 3
    assert [d.id for d in store.filter_documents()] == list("abcdefg")
    # an overwrite replaces the document and counts as written again
    new_b = Document(id="b", content="Shock tubes and supersonic flow.", meta={"year": 2025})
    assert store.write_documents([new_b], policy=DuplicatePolicy.OVERWRITE) == 1
    now = [DOCS[0], DOCS[2], DOCS[3], DOCS[4], DOCS[5], DOCS[6], new_b]
    assert [d.id for d in store.filter_documents()] == [d.id for d in now]
    store.delete_documents(["c", "zzz", "e"])
    now = [d for d in now if d.id not in ("c", "e")]
    assert store.count_documents() == len(now)
    assert store.model.doc_n == len(now)  # changed in place, every document with content
    for query in QUERIES:
        assert got(store.bm25_retrieval(query, top_k=10)) == expected(now, query, 10)
    store.delete_documents([d.id for d in now])
    assert store.count_documents() == 0 and store.bm25_retrieval("flow") == []


@pytest.mark.parametrize("filters", FILTERS[1:])
def test_filter_documents_as_haystacks_own_store(filters):
    ours = store_of(TallyRankDocumentStore(), DOCS)
    theirs = store_of(InMemoryDocumentStore(), DOCS)
    assert ours.filter_documents(filters) == theirs.filter_documents(filters)
    with pytest.raises(ValueError, match="Invalid filter syntax"):
        ours.filter_documents({"meta.lang": "en"})


def test_save_load_and_dicts(tmp_path):
    store = store_of(TallyRankDocumentStore(model=counts.BM25Plus, model_params={"k": 1.2}), DOCS)
    store.delete_documents(["b"])
    again = TallyRankDocumentStore.from_dict(store.to_dict())
    assert again.model_class is counts.BM25Plus and again.model.k == 1.2
    assert again.count_documents() == 0
    store.save_to_disk(str(tmp_path / "store.json"))
    loaded = TallyRankDocumentStore.load_from_disk(str(tmp_path / "store.json"))
    assert loaded.filter_documents() == store.filter_documents()
    for query in QUERIES:
        assert got(loaded.bm25_retrieval(query)) == got(store.bm25_retrieval(query))
    with pytest.raises(FileNotFoundError):
        TallyRankDocumentStore.load_from_disk(str(tmp_path / "none.json"))


def test_a_pipeline_serialised_and_loaded_runs_again():
    store = store_of(TallyRankDocumentStore(model=tallyrank.BM25), DOCS)
    retriever = TallyRankBM25Retriever(
        store, filters=FILTERS[2], top_k=3, filter_policy=FilterPolicy.MERGE
    )
    pipeline = Pipeline()
    pipeline.add_component("retriever", retriever)
    first = pipeline.run({"retriever": {"query": "flow shock", "filters": FILTERS[3]}})
    merged = {"operator": "AND", "conditions": [FILTERS[2], FILTERS[3]]}
    assert got(first["retriever"]["documents"]) == expected(
        DOCS, "flow shock", 3, merged, cls=tallyrank.BM25
    )
    loaded = Pipeline.loads(pipeline.dumps(), allowed_modules=["tallyrank.integrations.haystack"])
    component = loaded.get_component("retriever")
    assert component.to_dict() == retriever.to_dict()
    component.document_store.write_documents(DOCS)
    second = loaded.run({"retriever": {"query": "flow shock", "filters": FILTERS[3]}})
    assert got(second["retriever"]["documents"]) == got(first["retriever"]["documents"])


def test_bm25okapi_as_haystack_ranks_it():
    theirs = store_of(InMemoryDocumentStore(bm25_algorithm="BM25Okapi"), DOCS)
    ours = store_of(
        TallyRankDocumentStore(model=counts.Okapi, tokenizer=theirs._tokenize_bm25), DOCS
    )
    for query in QUERIES:
        want = [(d.id, d.score) for d in theirs.bm25_retrieval(query, top_k=10) if d.score != 0]
        mine = got(ours.bm25_retrieval(query, top_k=10))
        assert sorted(i for i, _ in mine) == sorted(i for i, _ in want)
        assert dict(mine) == pytest.approx(dict(want), rel=1e-12)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"top_k": 0}, ValueError),
        ({"document_store": InMemoryDocumentStore()}, TypeError),
    ],
)
def test_retriever_arguments(kwargs, error):
    with pytest.raises(error):
        TallyRankBM25Retriever(**{"document_store": TallyRankDocumentStore(), **kwargs})


def words(text):
    return text.lower().split()


def test_a_tokenizer_of_the_callers_is_serialised_by_name(monkeypatch):
    monkeypatch.setenv("HAYSTACK_DESERIALIZATION_ALLOWLIST", "test_haystack")  # Haystack's guard
    store = store_of(TallyRankDocumentStore(model=tallyrank.BM25, tokenizer=words), DOCS)
    again = TallyRankDocumentStore.from_dict(store.to_dict())
    assert again.tokenizer is words and again.model_class is tallyrank.BM25


def test_run_async_answers_as_run():
    retriever = TallyRankBM25Retriever(store_of(TallyRankDocumentStore(), DOCS), top_k=3)
    answers = all_at_once(lambda q: retriever.run_async(q, filters=FILTERS[1]), QUERIES)
    assert [got(a["documents"]) for a in answers] == [
        got(retriever.run(q, filters=FILTERS[1])["documents"]) for q in QUERIES
    ]
