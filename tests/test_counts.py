"""The count-aware classes of tallyrank.counts: every field and answer bit for
bit against tests/reference_counts.py, answers within the stated precision of
bm25s and rank_bm25, and a built model, its model file, its index file (mapped
and read), tallyrank.arrays and shards all equal to the bit."""

import ast
import math
import re
import struct
from array import array
from pathlib import Path

import bm25s
import pytest
import rank_bm25
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
import reference_counts as rc
import tallyrank
import tallyrank.arrays
import tallyrank.index
from tallyrank.distributed import InProcess, ShardedModel

if not hasattr(tallyrank._core, "_counts"):
    pytest.skip(
        "this build has no count-aware classes (tallyrank._core._counts)", allow_module_level=True
    )
import tallyrank.counts as counts  # noqa: E402

CLASSES = {name: getattr(counts, name) for name in rc.MODELS}
OTHER = {"k": 0.9, "b": 0.3}  # parameters other than the defaults
TOP = 10


def other_params(model):
    extra = {"BM25L": {"delta": 1.0}, "BM25Plus": {"delta": 1.0}, "Okapi": {"epsilon": 0.5}}
    return {**OTHER, **extra.get(model, {})}


def built(model, docs, **params):
    m = CLASSES[model]()
    m.set_model(docs, **params)
    return m


def fields(m):
    """What set_model leaves, floats as their bytes, dicts in key order."""
    return [
        m.doc_n,
        struct.pack("<d", m.avgdl),
        list(m.dl),
        [ref.keyed(f) for f in m.freq],
        *(sorted(rc.row_bits(getattr(m, name)).items()) for name in ("df", "idf", "tf")),
    ]


def rows(scores):
    return [array("d", row).tobytes() for row in scores]


def answers(m, queries, ns):
    """get_scores and get_topk for each n, floats as their bytes."""
    out = [rows(m.get_scores(queries))]
    for n in ns:
        scores, numbers = m.get_topk(queries, n)
        out.append((rows(scores), [list(map(int, r)) for r in numbers]))
    return out


def parameters(m, model):
    return {name: getattr(m, name) for name in rc.PARAMETERS[model]}


# --- the classes ---------------------------------------------------------------------


def test_classes_are_models_of_tallyrank_counts():
    assert counts.__all__ == list(rc.MODELS)
    core = tallyrank._core._counts
    for name, cls in CLASSES.items():
        assert cls is getattr(core, name)
        assert cls.__bases__ == (tallyrank.Base,)
        assert cls.__module__ == "tallyrank.counts"
        m = cls()
        m.set_model([["a"]])
        assert parameters(m, name) == rc.PARAMETERS[name]
    assert "counts" not in tallyrank.__all__


def test_stub_describes_the_classes():
    """counts.pyi lists each class with its members, and each method's
    parameters with their defaults as the module renders them."""
    tree = ast.parse((Path(counts.__file__).parent / "counts.pyi").read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert list(classes) == list(rc.MODELS)
    for name, node in classes.items():
        cls = CLASSES[name]
        assert [ast.unparse(b) for b in node.bases] == ["Base"]
        members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        attributes = {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        public = {n for n in vars(cls) if not n.startswith("_")}
        assert set(members) | attributes == public | {"__init__"}
        assert attributes == set(rc.PARAMETERS[name])
        for method, stub in members.items():
            if method == "__init__":
                continue
            line = getattr(cls, method).__doc__.splitlines()[0]
            rendered = ast.parse(re.sub(r"^(\w+)\(self: [\w.]+", r"def \1(self", line) + ": ...")
            want = rendered.body[0].args
            assert [a.arg for a in stub.args.args] == [a.arg for a in want.args], method
            assert [ast.unparse(d) for d in stub.args.defaults] == [
                ast.unparse(d) for d in want.defaults
            ], method


# --- against the reference -------------------------------------------------------------

CASES = [
    ("cranfield", {}),
    ("synthetic", {}),
    ("synthetic-full", {}),
    ("synthetic", "other"),
]


@pytest.mark.parametrize("corpus, params", CASES)
@pytest.mark.parametrize("model", rc.MODELS)
def test_fields_and_answers_equal_the_reference(
    count_corpora, count_reference, model, corpus, params
):
    params = other_params(model) if params == "other" else params
    docs, queries = count_corpora[corpus]
    want = count_reference(model, corpus, **params)
    m = built(model, docs, **params)
    assert parameters(m, model) == want.params
    assert fields(m) == fields(want)
    assert rows(m.get_scores(queries)) == rows(want.scores)
    orders = [ref.std_sort_order(s) for s in want.scores]
    for n in (0, 1, TOP, len(docs)):
        scores, numbers = m.get_topk(queries, n)
        assert numbers == [o[:n] for o in orders]
        assert rows(scores) == rows([[s[i] for i in o[:n]] for s, o in zip(want.scores, orders)])


@pytest.mark.parametrize("model", rc.MODELS)
def test_set_tf_reweighs_and_keeps_the_parameters(count_corpora, model):
    docs, _ = count_corpora["synthetic"]
    m = built(model, docs)
    idf = m.idf
    other = other_params(model)
    m.set_tf(*(other[name] for name in rc.PARAMETERS[model] if name != "epsilon"))
    want = rc.build(model, docs, **{n: v for n, v in other.items() if n != "epsilon"})
    assert rc.row_bits(m.tf) == rc.row_bits(want.tf)
    assert rc.row_bits(m.idf) == rc.row_bits(idf)
    assert parameters(m, model) == rc.PARAMETERS[model]


TOKENS = ["a", "b", "c", "d", "", "é", b"a", b"\xc3\xa9"]
corpora = st.one_of(
    st.lists(st.lists(st.sampled_from(TOKENS), max_size=8), max_size=8),
    st.lists(st.lists(st.sampled_from(TOKENS), max_size=8), min_size=17, max_size=40),
)
queries = st.lists(st.lists(st.sampled_from(TOKENS + ["zz"]), max_size=5), max_size=4)
reals = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, 1.5, -1.0, 1e-300, 1e300, math.inf]),
    st.floats(-10, 10, allow_nan=False),
)
b_values = st.one_of(st.sampled_from([0.0, 0.75, 1.0, -0.5, 2.0]), st.floats(-2, 3))


@pytest.mark.parametrize("model", rc.MODELS)
def test_random_corpora_and_degenerate_parameters_equal_the_reference(model):
    """NaN and infinities included (an empty document with b = 1 has norm 0)."""
    names = list(rc.PARAMETERS[model])
    values = {"k": reals, "b": b_values, "delta": reals, "epsilon": reals}

    @settings(max_examples=150, deadline=None)
    @given(corpora, st.fixed_dictionaries({n: values[n] for n in names}), queries)
    def check(corpus, params, batch):
        m = built(model, corpus, **params)
        want = rc.build(model, corpus, **params)
        for name in ("doc_n", "avgdl", "dl", "freq", "df", "idf", "tf"):
            assert ref.bits_equal(getattr(m, name), getattr(want, name)), name
        scores = ref.get_scores(want.tf, dict(want.idf), want.doc_n, batch)
        assert ref.bits_equal(m.get_scores(batch), scores)
        for n in {0, min(1, len(corpus)), len(corpus)}:
            got_scores, numbers = m.get_topk(batch, n)
            assert numbers == [ref.ranked(s)[:n] for s in scores]
            assert ref.bits_equal(got_scores, [[s[i] for i in ref.ranked(s)[:n]] for s in scores])

    check()


# --- against the peers ------------------------------------------------------------------


@pytest.mark.parametrize("corpus", ["cranfield", "synthetic"])
@pytest.mark.parametrize("model", rc.MODELS)
def test_answers_match_the_peers(count_corpora, count_reference, model, corpus):
    """bm25s (float32) for its five methods, rank_bm25 for Okapi and for
    BM25Plus with delta 1.0: scores within the stated precision, and the top
    10 in the same order but where the peer's rounding may tie or cross two
    scores."""
    docs, queries = count_corpora[corpus]
    known = count_reference(model, corpus)  # for the query tokens found in the corpus
    peers = []
    if model in rc.BM25S_METHOD:
        peer = bm25s.BM25(method=rc.BM25S_METHOD[model])
        peer.index(docs, show_progress=False)
        peers.append(({}, lambda q, p=peer: p.get_scores(q).tolist() if q else None, None))
    if model in ("Okapi", "BM25Plus"):
        cls, params = (
            (rank_bm25.BM25Okapi, {}) if model == "Okapi" else (rank_bm25.BM25Plus, {"delta": 1.0})
        )
        peer = cls(docs, **params)
        peers.append((params, lambda q, p=peer: p.get_scores(q).tolist(), 1e-12))
    for params, peer_scores, rel in peers:
        m = built(model, docs, **params)
        ours = m.get_scores(queries)
        _, numbers = m.get_topk(queries, TOP)
        for query, scores, top in zip(queries, ours, numbers):
            bound = rc.float32_bound(rc.found(known, query)) if rel is None else rel
            theirs = peer_scores(query) or [0.0] * len(docs)
            assert all(rc.close(s, t, bound) for s, t in zip(scores, theirs)), query
            peer_top = sorted(range(len(docs)), key=lambda i: -theirs[i])[:TOP]
            rc.check_top(scores, top, peer_top, bound)


# --- one model, many copies ---------------------------------------------------------------


@pytest.mark.parametrize(
    "model, corpus",
    [
        pytest.param(
            model,
            corpus,
            id=f"{model}-{corpus}",
            # on Cranfield (about 1 GB of dense rows), Lucene stands for all in the quick run
            marks=[pytest.mark.heavy] if corpus == "cranfield" and model != "Lucene" else [],
        )
        for model in rc.MODELS
        for corpus in ("cranfield", "synthetic")
    ],
)
def test_files_arrays_and_shards_equal_the_built_model(count_corpora, tmp_path, model, corpus):
    docs, queries = count_corpora[corpus]
    params = other_params(model)
    ns = [0, 1, TOP]
    m = built(model, docs, **params)
    want_fields, want = fields(m), answers(m, queries, ns)

    m.save_model(tmp_path / "model.pkl")
    from_pickle = CLASSES[model]()
    from_pickle.load_model(tmp_path / "model.pkl")
    tallyrank.index.save(m, tmp_path / "model.idx")
    copies = [from_pickle] + [
        tallyrank.index.load(tmp_path / "model.idx", mmap=mmap) for mmap in (True, False)
    ]
    for copy in copies:
        assert type(copy) is CLASSES[model]
        assert parameters(copy, model) == params
        assert fields(copy) == want_fields
        assert answers(copy, queries, ns) == want

    scores = tallyrank.arrays.get_scores(m, queries, threads=2)
    assert [row.tobytes() for row in scores] == want[0]
    for n, (want_scores, want_numbers) in zip(ns, want[1:]):
        scores, numbers = tallyrank.arrays.get_topk(m, queries, n, threads=2)
        assert [row.tobytes() for row in scores] == want_scores
        assert numbers.tolist() == want_numbers

    third = len(docs) // 3
    parts = [docs[:third], [], docs[third : 2 * third], docs[2 * third :]]
    with ShardedModel(CLASSES[model], parts, client=InProcess(), **params) as sharded:
        assert (sharded.doc_n, sharded.avgdl) == (m.doc_n, m.avgdl)
        assert answers(sharded, queries, ns) == want
        sharded.save(tmp_path / "shards")
    with ShardedModel.load(tmp_path / "shards", client=InProcess()) as reopened:
        assert answers(reopened, queries, ns) == want
