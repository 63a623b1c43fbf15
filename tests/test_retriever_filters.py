"""Metadata filters of the LangChain and LlamaIndex retrievers against a
ranking computed here: the model's scores over the documents that pass, in
the engine's order, at most k, none that fails."""

import math
import struct

import pytest
from test_arrays import engine_order

import retrieval
import tallyrank
import tallyrank.arrays
from tallyrank.integrations import Tokenizer

pytestmark = pytest.mark.usefixtures("no_network")

TEXTS = [
    *retrieval.TEXTS,
    "Laminar flow over a flat plate.",
    "Flow in a pipe, laminar and turbulent.",
    "Supersonic flow past a wing.",
]
METADATAS = [
    {"year": 2019, "lang": "en", "tags": ["fluid"], "title": "Plates"},
    {"year": 2021, "lang": "de", "tags": ["fluid", "control"], "title": "Separation"},
    {"year": 2023, "lang": "en", "tags": ["shock"], "title": "Shocks I"},
    {"year": 2020, "lang": "fr", "tags": [], "title": "Wings"},
    {"year": 2023, "lang": "en", "tags": ["heat"], "title": "Pipes"},
    {"year": 2024, "lang": "de", "tags": ["shock"], "title": "Shocks II"},
    {"year": 2022, "lang": "en", "tags": [], "title": "Empty"},
    {"year": 2024, "lang": "en", "tags": ["fluid"], "title": "Plates again"},
    {"lang": "en", "tags": ["fluid", "heat"], "title": "Pipe flow"},
    {"year": 2021, "lang": "fr", "tags": ["shock", "fluid"], "title": "Supersonic wings"},
]
QUERIES = ["laminar flow", "shock waves", "supersonic flow", "flow", "zzz", ""]


def ranked(query, k, passes, include_zero=False):
    """(document number, score) of the best k that pass, from a BM25 model
    built here: those that hold a query term (any that pass, with
    include_zero), in the engine's order, 0 and NaN left out unless
    include_zero."""
    tokenize = Tokenizer()
    docs = [tokenize(t) for t in TEXTS]
    model = tallyrank.BM25()
    model.set_model(docs)
    scores = model.get_scores([tokenize(query)])[0]
    q = set(tokenize(query))
    kept = [
        i for i in range(len(TEXTS)) if passes(METADATAS[i]) and (include_zero or q & set(docs[i]))
    ]
    order = [kept[j] for j in engine_order([scores[i] for i in kept], min(k, len(kept)))]
    return [
        (i, scores[i])
        for i in order
        if include_zero or (scores[i] != 0.0 and not math.isnan(scores[i]))
    ]


def same(got, want):
    """Equal document numbers and scores, bit for bit."""
    assert [(i, struct.pack("<d", s)) for i, s in got] == [
        (i, struct.pack("<d", s)) for i, s in want
    ]


# --- LangChain ----------------------------------------------------------------------

LANGCHAIN = [
    ({"lang": "en"}, lambda m: m["lang"] == "en"),
    ({"lang": ["de", "fr"]}, lambda m: m["lang"] in ("de", "fr")),
    (
        {"lang": "en", "year": [2023, 2024]},
        lambda m: m["lang"] == "en" and m.get("year") in (2023, 2024),
    ),
    ({"year": 2023}, lambda m: m.get("year") == 2023),  # a document without the key fails
    ({"lang": "xx"}, lambda m: False),
    ({}, lambda m: True),
    (lambda m: "shock" in m["tags"], lambda m: "shock" in m["tags"]),
]


@pytest.fixture(scope="module")
def langchain_retriever():
    pytest.importorskip("langchain_core")
    from tallyrank.integrations.langchain import TallyRankRetriever

    return TallyRankRetriever.from_texts(
        TEXTS, metadatas=METADATAS, ids=[str(i) for i in range(len(TEXTS))], model=tallyrank.BM25
    )


def langchain_hits(docs):
    return [(int(d.id), d.metadata["score"]) for d in docs]


@pytest.mark.parametrize("metadata_filter, passes", LANGCHAIN)
@pytest.mark.parametrize("k", [1, 2, 4, 20])
@pytest.mark.parametrize("include_zero", [False, True])
def test_langchain_filters_rank_only_the_documents_that_pass(
    langchain_retriever, metadata_filter, passes, k, include_zero
):
    r = langchain_retriever.model_copy(update={"k": k, "include_zero_scores": include_zero})
    for query in QUERIES:
        want = ranked(query, k, passes, include_zero)
        same(langchain_hits(r.invoke(query, filter=metadata_filter)), want)
        for d in r.invoke(query, filter=metadata_filter):
            assert passes(d.metadata)
    # as the retriever's own filter, and through batch
    own = r.model_copy(update={"filter": metadata_filter})
    assert [langchain_hits(x) for x in own.batch(QUERIES)] == [
        langchain_hits(r.invoke(q, filter=metadata_filter)) for q in QUERIES
    ]
    assert [langchain_hits(x) for x in r.batch(QUERIES, filter=metadata_filter)] == [
        langchain_hits(own.invoke(q)) for q in QUERIES
    ]


def test_langchain_filter_through_the_constructors_and_per_call():
    pytest.importorskip("langchain_core")
    from langchain_core.documents import Document

    from tallyrank.integrations.langchain import TallyRankRetriever

    docs = [Document(page_content=t, metadata=m) for t, m in zip(TEXTS, METADATAS)]
    for r in (
        TallyRankRetriever.from_texts(TEXTS, METADATAS, filter={"lang": "de"}, k=10),
        TallyRankRetriever.from_documents(docs, filter={"lang": "de"}, k=10),
    ):
        assert {d.metadata["title"] for d in r.invoke("flow shock")} == {"Separation", "Shocks II"}
        # a filter given for the call replaces the retriever's, None lifts it
        assert {d.metadata["title"] for d in r.invoke("shock", filter={"lang": "en"})} == {
            "Shocks I"
        }
        assert len(r.invoke("shock", filter=None)) == 2
    with pytest.raises(TypeError, match="filter must be a dict of metadata values or a function"):
        TallyRankRetriever.from_texts(TEXTS, METADATAS).invoke("flow", filter=["lang"])


# --- LlamaIndex -----------------------------------------------------------------------


def llama_cases():
    pytest.importorskip("llama_index.core")
    from llama_index.core.vector_stores import (
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
    )

    def f(key, op, value):
        return MetadataFilter(key=key, operator=FilterOperator(op), value=value)

    def all_of(*filters, condition=FilterCondition.AND):
        return MetadataFilters(filters=list(filters), condition=condition)

    return [
        (all_of(f("lang", "==", "en")), lambda m: m["lang"] == "en"),
        (all_of(f("lang", "!=", "en")), lambda m: m["lang"] != "en"),
        (all_of(f("year", ">", 2021)), lambda m: m.get("year", -1) > 2021),
        (all_of(f("year", ">=", 2021)), lambda m: m.get("year", -1) >= 2021),
        (all_of(f("year", "<", 2021)), lambda m: m.get("year", 9999) < 2021),
        (all_of(f("year", "<=", 2021)), lambda m: m.get("year", 9999) <= 2021),
        (all_of(f("lang", "in", ["de", "fr"])), lambda m: m["lang"] in ("de", "fr")),
        (all_of(f("lang", "nin", ["de", "fr"])), lambda m: m["lang"] not in ("de", "fr")),
        (all_of(f("title", "text_match", "Shocks")), lambda m: "Shocks" in m["title"]),
        (all_of(f("tags", "contains", "fluid")), lambda m: "fluid" in m["tags"]),
        (
            all_of(f("lang", "==", "en"), f("year", ">=", 2023)),
            lambda m: m["lang"] == "en" and m.get("year", -1) >= 2023,
        ),
        (
            all_of(
                f("lang", "==", "de"), f("tags", "contains", "heat"), condition=FilterCondition.OR
            ),
            lambda m: m["lang"] == "de" or "heat" in m["tags"],
        ),
        (
            # (lang == fr or year < 2020) and tags contains fluid, nested two deep
            all_of(
                all_of(
                    f("lang", "==", "fr"),
                    all_of(f("year", "<", 2020)),
                    condition=FilterCondition.OR,
                ),
                f("tags", "contains", "fluid"),
            ),
            lambda m: (m["lang"] == "fr" or m.get("year", 9999) < 2020) and "fluid" in m["tags"],
        ),
        (
            all_of(f("lang", "==", "en"), condition=FilterCondition.NOT),
            lambda m: m["lang"] != "en",
        ),
    ]


@pytest.mark.parametrize("case", range(14))
@pytest.mark.parametrize("k", [1, 3, 20])
def test_llama_index_filters_rank_only_the_nodes_that_pass(case, k):
    filters, passes = llama_cases()[case]
    from llama_index.core.schema import TextNode

    from tallyrank.integrations.llama_index import TallyRankRetriever

    nodes = [
        TextNode(text=t, metadata=m, id_=str(i)) for i, (t, m) in enumerate(zip(TEXTS, METADATAS))
    ]
    # the node's text alone, as the model in `ranked` sees it
    for n in nodes:
        n.excluded_embed_metadata_keys = list(n.metadata)
    for r in (
        TallyRankRetriever(nodes, similarity_top_k=k, model=tallyrank.BM25, filters=filters),
        TallyRankRetriever.from_defaults(
            nodes=nodes, similarity_top_k=k, model=tallyrank.BM25, filters=filters
        ),
    ):
        for query in QUERIES:
            got = r.retrieve(query)
            same([(int(x.node.node_id), x.score) for x in got], ranked(query, k, passes))
            assert all(passes(x.node.metadata) for x in got)
        assert [[x.node.node_id for x in hits] for hits in r.retrieve_batch(QUERIES)] == [
            [x.node.node_id for x in r.retrieve(q)] for q in QUERIES
        ]


def test_llama_index_filters_must_be_metadata_filters():
    pytest.importorskip("llama_index.core")
    from llama_index.core.schema import TextNode

    from tallyrank.integrations.llama_index import TallyRankRetriever

    with pytest.raises(TypeError, match="filters must be MetadataFilters, not dict"):
        TallyRankRetriever([TextNode(text="a")], filters={"lang": "en"})
