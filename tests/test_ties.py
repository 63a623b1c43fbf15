"""get_topk(..., ties="number"): the best n by score, equal scores by
ascending document number, NaN last, each score get_scores's to the bit;
checked against a sort of get_scores on large corpora with heavy ties."""

import math
import random

import numpy as np
import pytest

import tallyrank
from tallyrank import arrays, counts, index
from tallyrank._core import _arrays
from tallyrank.distributed import InProcess, ShardedModel

PRESENCE = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
COUNTS = ["Lucene", "Robertson", "ATIRE", "BM25L", "BM25Plus", "Okapi"]
CLASSES = [(tallyrank, name) for name in PRESENCE] + [(counts, name) for name in COUNTS]
IDS = [f"{module.__name__}.{name}" for module, name in CLASSES]
WORDS = [f"w{i}" for i in range(24)]


def make_corpus(size, seed):
    """Few words and short documents: many documents score alike. Every
    500th document is empty (TF-IDF scores NaN there)."""
    rng = random.Random(seed)
    weights = [1 / (i + 1) for i in range(len(WORDS))]
    docs = []
    for d in range(size):
        length = 0 if d % 500 == 7 else rng.randint(1, 5)
        docs.append(rng.choices(WORDS, weights, k=length))
    return docs


CORPUS = make_corpus(20_000, 1)
QUERIES = [
    ["w0"],
    ["w3", "w7"],
    ["w7", "w3"],
    ["w1", "w1", "w20"],  # repeated token
    ["w23", "w22", "w21", "w2"],
    ["nowhere"],
    [],
    ["w0", "w1", "w2", "w5", "nowhere"],
    [b"w12"],
]


def by_number(scores, n, numbers=None):
    """A sort of get_scores: descending score, ascending number, NaN last."""
    numbers = list(range(len(scores))) if numbers is None else list(numbers)

    def key(j):
        s = scores[j]
        return (True, 0.0, numbers[j]) if math.isnan(s) else (False, -s, numbers[j])

    order = sorted(range(len(scores)), key=key)[:n]
    return [scores[j] for j in order], [numbers[j] for j in order]


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def assert_by_number(model, queries, n, reference=None, doc_ids=None, threads=1, **kwargs):
    """`model`'s top n against a sort of `reference`'s get_scores (the model's own by default)."""
    all_scores = (reference or model).get_scores(queries)
    top, numbers = arrays.get_topk(
        model, queries, n, doc_ids=doc_ids, threads=threads, ties="number", **kwargs
    )
    assert top.shape == numbers.shape == (len(queries), n)
    for q, scores in enumerate(all_scores):
        if doc_ids is not None:
            scores = [scores[d] for d in doc_ids]
        want_s, want_n = by_number(scores, n, doc_ids)
        assert numbers[q].tolist() == want_n, (q, queries[q])
        assert bits(top[q]) == bits(want_s), (q, queries[q])


def new(module, name, corpus, **params):
    m = getattr(module, name)()
    m.set_model(corpus, **params)
    return m


@pytest.fixture(scope="module", params=CLASSES, ids=IDS)
def model(request):
    module, name = request.param
    return new(module, name, CORPUS)


@pytest.mark.parametrize("n", [1, 10, 137, 20_000])
def test_every_class(model, n):
    assert_by_number(model, QUERIES, n, threads=3)


def test_document_lists_and_threads(model):
    rng = random.Random(5)
    doc_ids = rng.choices(range(len(CORPUS)), k=3000) + [4, 4, 0, 19_999]
    for threads in (1, 4):
        assert_by_number(model, QUERIES, 50, doc_ids=doc_ids, threads=threads)
        assert_by_number(model, QUERIES, 40, doc_ids=doc_ids[-40:], threads=threads)


def holding(corpus, query):
    words = set(map(str, (t.decode() if isinstance(t, bytes) else t for t in query)))
    return [d for d, doc in enumerate(corpus) if words & set(doc)]


@pytest.mark.parametrize(
    "module, name, params",
    [
        (tallyrank, "BM25", {}),
        (tallyrank, "BM25Plus", {}),  # every document scores delta
        (tallyrank, "BM25L", {"k": 1.5, "b": 1.0, "delta": 0.5}),  # a fill per document
        (counts, "BM25L", {}),
    ],
)
@pytest.mark.parametrize("doc_ids", [None, list(range(19_999, 0, -7)) + [3, 3]])
def test_matching_only(module, name, params, doc_ids):
    """As a sort of the matched documents' scores, the places left over
    UNMATCHED with NaN."""
    m = new(module, name, CORPUS, **params)
    n = 300
    columns = range(len(CORPUS)) if doc_ids is None else doc_ids
    all_scores = m.get_scores(QUERIES)
    for threads in (1, 3):
        top, numbers = arrays.get_topk(
            m, QUERIES, n, doc_ids=doc_ids, threads=threads, matching_only=True, ties="number"
        )
        for q, query in enumerate(QUERIES):
            held = set(holding(CORPUS, query))
            kept = [d for d in columns if d in held]
            want_s, want_n = by_number([all_scores[q][d] for d in kept], n, kept)
            take = len(want_n)
            assert numbers[q, :take].tolist() == want_n
            assert bits(top[q, :take]) == bits(want_s)
            assert (numbers[q, take:] == arrays.UNMATCHED).all()
            assert np.isnan(top[q, take:]).all()


@pytest.mark.parametrize("mmap", [True, False])
@pytest.mark.parametrize("module, name", [CLASSES[1], CLASSES[5], CLASSES[7], CLASSES[10]])
def test_saved_added_to_and_deleted_from(module, name, mmap, tmp_path):
    """Loaded from an index file, then changed: as set_model on the corpus
    it then holds."""
    path = tmp_path / "m.idx"
    index.save(new(module, name, CORPUS[:12_000]), path)
    m = index.load(path, mmap=mmap)
    assert_by_number(m, QUERIES, 40, reference=new(module, name, CORPUS[:12_000]))
    index.add(m, CORPUS[12_000:])
    gone = list(range(0, 20_000, 3))
    index.delete(m, gone)
    left = [doc for d, doc in enumerate(CORPUS) if d % 3 != 0]
    assert_by_number(m, QUERIES, 40, reference=new(module, name, left), threads=2)


# Classes whose queries skip postings: no fill, weights from the postings.
PRUNED = [CLASSES[i] for i in (1, 3, 6, 7, 8, 9, 12)]
PRUNED_QUERIES = [
    ["w0", "w1", "w2", "w15"],
    ["w3", "w7"],
    ["w1", "w1", "w20"],
    {"w0": 1.0, "w1": -0.5, "w9": 2.0},  # a negative weight only lowers a score
    {"w2": -1.0, "w0": -1.0},
    ["w23", "w0"],
]


@pytest.fixture(autouse=True, params=[False, True], ids=["exhaustive", "walk"])
def walk_wherever_allowed(request):
    """Each test twice: every document scored, and with every query the walk
    that skips can serve taking it (then back to the default choice)."""
    _arrays.set_pruning(request.param)
    yield request.param
    _arrays.set_pruning(None)


def walks_of(run, *args, **kwargs):
    """run(*args, **kwargs), the queries it answered by skipping, the
    documents those scored and the runs of blocks they passed whole."""
    before = _arrays.pruned_counts()
    out = run(*args, **kwargs)
    after = _arrays.pruned_counts()
    return out, after[0] - before[0], after[1] - before[1], after[2] - before[2]


@pytest.mark.parametrize("module, name", PRUNED, ids=[f"{m.__name__}.{n}" for m, n in PRUNED])
@pytest.mark.parametrize("state", ["built", "mapped", "changed"])
def test_skipping_walks(module, name, state, tmp_path, walk_wherever_allowed):
    """The walk that skips postings is taken, scores a small part of the
    documents, and equals a sort of get_scores (of the matched documents
    with matching_only), also over a filter."""
    if not walk_wherever_allowed:
        pytest.skip("a test of the walk")
    docs = CORPUS
    m = new(module, name, docs)
    if state != "built":
        path = tmp_path / "m.idx"
        docs = CORPUS[:12_000]
        index.save(new(module, name, docs), path)
        m = index.load(path, mmap=True)
    if state == "changed":
        index.add(m, CORPUS[12_000:])
        index.delete(m, list(range(0, 20_000, 3)))
        docs = [d for i, d in enumerate(CORPUS) if i % 3 != 0]
    all_scores = arrays.get_scores(new(module, name, docs), PRUNED_QUERIES).tolist()
    for n, threads, matching_only in ((1, 1, False), (10, 3, False), (10, 1, True), (700, 2, True)):
        (top, numbers), walks, scored, passed = walks_of(
            arrays.get_topk,
            m,
            PRUNED_QUERIES,
            n,
            threads=threads,
            matching_only=matching_only,
            ties="number",
        )
        assert walks == len(PRUNED_QUERIES)
        if n == 10 and not matching_only:  # matched, the all-negative query skips nothing
            assert scored < len(docs) // 10 * len(PRUNED_QUERIES)
        for q, query in enumerate(PRUNED_QUERIES):
            kept = holding(docs, query) if matching_only else range(len(docs))
            want_s, want_n = by_number([all_scores[q][d] for d in kept], n, kept)
            take = len(want_n)
            assert numbers[q, :take].tolist() == want_n, (q, n)
            assert bits(top[q, :take]) == bits(want_s), (q, n)
            assert (numbers[q, take:] == arrays.UNMATCHED).all()
    # filtered: a few documents (leaps), a mask of most (a bit per document)
    mask = np.ones(len(docs), dtype=bool)
    mask[::5] = False
    for doc_ids in (list(range(3, len(docs), 101)), mask):
        for matching_only in (False, True):
            (top, numbers), walks, _, _ = walks_of(
                arrays.get_topk,
                m,
                PRUNED_QUERIES,
                10,
                doc_ids=doc_ids,
                threads=2,
                matching_only=matching_only,
                ties="number",
            )
            assert walks == len(PRUNED_QUERIES)
            columns = columns_of(doc_ids)
            for q, query in enumerate(PRUNED_QUERIES):
                held = set(holding(docs, query)) if matching_only else None
                kept = [d for d in columns if held is None or d in held]
                want_s, want_n = by_number([all_scores[q][d] for d in kept], 10, kept)
                take = len(want_n)
                assert numbers[q, :take].tolist() == want_n, (q, matching_only)
                assert bits(top[q, :take]) == bits(want_s), (q, matching_only)


@pytest.mark.parametrize("module, name", [CLASSES[1], CLASSES[7]], ids=["BM25", "Lucene"])
def test_walk_passes_blocks_that_cannot_enter(module, name, walk_wherever_allowed):
    """Documents in order of length: runs of blocks of long ones, whose
    weights cannot beat the n-th, are passed on their block maxima."""
    if not walk_wherever_allowed:
        pytest.skip("a test of the walk")
    docs = sorted(CORPUS, key=len)
    m = new(module, name, docs)
    (top, numbers), walks, _, passed = walks_of(
        arrays.get_topk, m, PRUNED_QUERIES, 10, threads=2, ties="number"
    )
    assert walks == len(PRUNED_QUERIES) and passed > 0
    all_scores = arrays.get_scores(m, PRUNED_QUERIES).tolist()
    for q in range(len(PRUNED_QUERIES)):
        want_s, want_n = by_number(all_scores[q], 10)
        assert numbers[q].tolist() == want_n and bits(top[q]) == bits(want_s), q


@pytest.mark.parametrize(
    "module, name", PRUNED[:2], ids=[f"{m.__name__}.{n}" for m, n in PRUNED[:2]]
)
def test_walk_chosen_where_one_list_dominates(module, name, walk_wherever_allowed):
    """By default the walk takes the top 16 or fewer of the queries where one
    term lists over five times the documents of the others together, and
    only those."""
    if walk_wherever_allowed:
        pytest.skip("a test of the default")
    _arrays.set_pruning(None)
    m = new(module, name, CORPUS)
    queries = [["w23", "w0"], ["w0", "w1"], ["w2", "w20"], ["w3", "w7"], ["w9", "w0"]]
    _, walks, _, _ = walks_of(assert_by_number, m, queries, 10)
    assert walks == 3  # df 11180 : 655, 4712 : 707 and 11180 : 1500; not 11180 : 6660, 3700 : 1965
    for n in (1, 16):
        assert walks_of(assert_by_number, m, queries, n, threads=2)[1] == 3
    assert walks_of(assert_by_number, m, queries, 17)[1] == 0


def test_skipping_walks_on_shards(walk_wherever_allowed):
    """Each shard skips with the merged statistics; the merge equals one model's sort."""
    if not walk_wherever_allowed:
        pytest.skip("a test of the walk")
    cuts = [0, 30, 7_000, 14_000, len(CORPUS)]
    parts = [CORPUS[a:b] for a, b in zip(cuts, cuts[1:], strict=False)]
    for module, name in PRUNED:
        one = new(module, name, CORPUS)
        with ShardedModel(getattr(module, name), parts, InProcess()) as sharded:
            for n in (1, 10, 300):
                _, walks, _, _ = walks_of(sharded_by_number, sharded, PRUNED_QUERIES, n, one)
                assert walks == len(PRUNED_QUERIES) * len(parts)


# Filters: every 7th document backwards with a repeat, a mask, one
# document, only empty documents (no query term matches there), none.
MASK = np.zeros(len(CORPUS), dtype=bool)
MASK[[d for d in range(len(CORPUS)) if d % 11 in (2, 5)]] = True
FILTERS = {
    "numbers": [*range(19_999, 0, -7), 3, 3],
    "mask": MASK,
    "one": [12_345],
    "no matches": [d for d in range(len(CORPUS)) if d % 500 == 7],
    "empty": [],
}


def columns_of(doc_ids):
    return np.flatnonzero(doc_ids).tolist() if isinstance(doc_ids, np.ndarray) else doc_ids


def assert_filtered(top, numbers, all_scores, queries, n, columns, matching_only):
    """Each query's row against a sort of get_scores over the columns (the
    matched ones with matching_only), the places left over UNMATCHED."""
    for q, query in enumerate(queries):
        kept = columns
        if matching_only:
            held = set(holding(CORPUS, query))
            kept = [d for d in columns if d in held]
        want_s, want_n = by_number([all_scores[q][d] for d in kept], n, kept)
        take = len(want_n)
        assert numbers[q, :take].tolist() == want_n, (q, query)
        assert bits(top[q, :take]) == bits(want_s), (q, query)
        assert (numbers[q, take:] == arrays.UNMATCHED).all()
        assert np.isnan(top[q, take:]).all()


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize("matching_only", [False, True], ids=["all", "matching"])
def test_filters(model, kind, matching_only):
    """doc_ids as numbers or a mask, on either path and several threads,
    with weighted queries (negative weights among them): a sort of
    get_scores over the filtered documents."""
    doc_ids = FILTERS[kind]
    columns = columns_of(doc_ids)
    queries = QUERIES + PRUNED_QUERIES
    all_scores = arrays.get_scores(model, queries).tolist()
    for n, threads in ((1, 1), (10, 3), (len(columns), 2)):
        n = min(n, len(columns))
        top, numbers = arrays.get_topk(
            model,
            queries,
            n,
            doc_ids=doc_ids,
            threads=threads,
            matching_only=matching_only,
            ties="number",
        )
        assert top.shape == numbers.shape == (len(queries), n)
        assert_filtered(top, numbers, all_scores, queries, n, columns, matching_only)


def shuffled_with_repeats(numbers, repeated, seed):
    """`numbers` and twice more each of `repeated`, in a random order."""
    out = list(numbers) + list(repeated) * 2
    random.Random(seed).shuffle(out)
    return out


# Filters that reach each way of finding a scored document in the filter:
# a short list (searched), a long one (a bit per document) with and without
# repeats, both unsorted, repeats among the documents that hold query terms.
HELD = holding(CORPUS, ["w0", "w3"])
RARE = holding(CORPUS, ["w20", "w21", "w22", "w23"])
SEARCHED = {
    "short, repeats": shuffled_with_repeats(range(5, 20_000, 71), HELD[:40:3] + RARE[:9], 2),
    "long, repeats": shuffled_with_repeats(range(0, 20_000, 3), HELD[::50] + RARE[::4], 3),
    "long, once each": shuffled_with_repeats({*RARE, 19_999, 0, *range(1, 20_000, 19)}, [], 4),
    "first and last": [19_999, 0, 19_999, 0, 1, 19_998],
}
FILLED = [
    (tallyrank, "BM25", {}),
    (tallyrank, "TFIDF", {}),  # NaN in empty documents
    (tallyrank, "BM25Plus", {}),  # every document scores delta
    (tallyrank, "BM25L", {"k": 1.5, "b": 1.0, "delta": 0.5}),  # a fill per document
    (counts, "BM25L", {}),
    (counts, "Lucene", {}),
]
NEGATIVE = [{"w0": -2.0, "w1": 0.5}, {"w3": -1.0, "w22": -3.0}, {"w0": -1e-300}]


@pytest.fixture(scope="module", params=FILLED, ids=[f"{m.__name__}.{n}" for m, n, _ in FILLED])
def filled_model(request):
    module, name, params = request.param
    return new(module, name, CORPUS, **params)


@pytest.mark.parametrize("kind", SEARCHED)
@pytest.mark.parametrize("matching_only", [False, True], ids=["all", "matching"])
def test_filters_searched_for_scored_documents(filled_model, kind, matching_only):
    """Only the filter's scored documents offered, each as often as the
    filter holds it, then its others at the fill in number order (negative
    weights put them first): a sort of get_scores over the filter, on every
    number of places and threads."""
    doc_ids = SEARCHED[kind]
    queries = QUERIES + PRUNED_QUERIES + NEGATIVE
    all_scores = arrays.get_scores(filled_model, queries).tolist()
    for n, threads in ((1, 1), (10, 3), (137, 1), (len(doc_ids), 4)):
        n = min(n, len(doc_ids))
        top, numbers = arrays.get_topk(
            filled_model,
            queries,
            n,
            doc_ids=np.asarray(doc_ids, dtype=np.int64),
            threads=threads,
            matching_only=matching_only,
            ties="number",
        )
        assert_filtered(top, numbers, all_scores, queries, n, doc_ids, matching_only)


@pytest.mark.parametrize("module, name", PRUNED, ids=[f"{m.__name__}.{n}" for m, n in PRUNED])
def test_filtered_documents_cost_nothing(module, name, walk_wherever_allowed):
    """By default a filter of few documents takes the walk, which scores
    none outside it: one document at most per query for a filter of one."""
    if walk_wherever_allowed:
        pytest.skip("a test of the default")
    _arrays.set_pruning(None)
    m = new(module, name, CORPUS)
    for doc_ids, n, most in (([12_345], 1, 1), (list(range(0, 20_000, 97)), 10, 207)):
        (top, numbers), walks, scored, _ = walks_of(
            arrays.get_topk, m, PRUNED_QUERIES, n, doc_ids=doc_ids, ties="number"
        )
        assert walks == len(PRUNED_QUERIES)
        assert scored <= most * len(PRUNED_QUERIES)
        all_scores = arrays.get_scores(m, PRUNED_QUERIES).tolist()
        assert_filtered(top, numbers, all_scores, PRUNED_QUERIES, n, doc_ids, False)


def test_rows_and_idf_assigned_from_python():
    """Rows with ties, NaN, 0.0 and -0.0, infinities and a fill of their
    own, negative and NaN IDF values."""
    m = new(tallyrank, "BM25", CORPUS)
    rng = random.Random(3)
    values = [0.5, 0.5, 1.0, 0.0, -0.0, 2.0, -1.5, math.inf, math.nan]
    # The attributes give copies: assigned whole.
    tf, idf = m.tf, m.idf
    tf["w0"] = [rng.choice(values) for _ in CORPUS]
    tf["mine"] = [0.25 if d % 5 else rng.choice(values) for d in range(len(CORPUS))]
    idf["w3"] = -2.0
    idf["w7"] = math.nan
    idf["mine"] = 3.0
    m.tf, m.idf = tf, idf
    assert m.tf["mine"][:3] == tf["mine"][:3] and math.isnan(m.idf["w7"])
    queries = [*QUERIES, ["mine"], ["mine", "w3"], ["w7"], ["w0", "w3"]]
    for threads in (1, 2):
        assert_by_number(m, queries, 500, threads=threads)
        assert_by_number(m, queries, 30, doc_ids=list(range(100, 0, -1)), threads=threads)


def test_sums_one_unit_in_the_last_place_apart():
    """0.1 + 0.2 and 0.3 are one unit apart: the later document with the
    larger sum comes first, and 0.3 + 0.0 ties 0.3 by number."""
    m = tallyrank.Base()
    m.doc_n = 4
    m.tf = {"x": [0.3, 0.3, 0.1, 0.0], "y": [0.0, 0.0, 0.2, 0.3]}
    m.idf = {"x": 1.0, "y": 1.0}
    top, numbers = arrays.get_topk(m, [["x", "y"]], 4, ties="number")
    assert numbers.tolist() == [[2, 0, 1, 3]]
    assert 0.1 + 0.2 != 0.3
    assert bits(top[0]) == bits([0.1 + 0.2, 0.3, 0.3, 0.3])
    assert_by_number(m, [["x", "y"], ["y", "x"], ["x"]], 4)


@pytest.mark.parametrize("ties", ["Number", "", None, 1])
def test_unknown_ties(ties):
    m = new(tallyrank, "BM25", CORPUS[:10])
    with pytest.raises(ValueError, match="ties must be 'model' or 'number'"):
        arrays.get_topk(m, QUERIES, 3, ties=ties)


def test_other_errors_as_the_models_order():
    m = new(tallyrank, "BM25", CORPUS[:10])
    with pytest.raises(
        IndexError, match=r"^Parameter 'n' exceeds the document length\. n is 11 but"
    ):
        arrays.get_topk(m, QUERIES, 11, ties="number")
    with pytest.raises(IndexError, match="^doc_ids holds document 10"):
        arrays.get_topk(m, QUERIES, 1, doc_ids=[10], ties="number")
    top, numbers = arrays.get_topk(m, [], 3, ties="number")
    assert top.shape == numbers.shape == (0, 3)


# A batch of some hundreds of distinct terms: on several threads they are
# looked up on those threads too.
MANY_WORDS = [f"m{i}" for i in range(400)]


@pytest.fixture(scope="module")
def many_terms():
    rng = random.Random(7)
    weights = [1 / (i + 1) ** 0.7 for i in range(len(MANY_WORDS))]
    corpus = [rng.choices(MANY_WORDS, weights, k=rng.randint(1, 5)) for _ in range(5_000)]
    queries = [rng.sample(MANY_WORDS, rng.randint(1, 4)) for _ in range(150)]
    queries += [[f"u{i}", MANY_WORDS[i]] for i in range(0, 400, 3)]  # unknown terms among them
    queries += [[], ["m1", "m1", "m399"]]
    return corpus, queries


@pytest.mark.parametrize("module, name", CLASSES, ids=IDS)
def test_a_batch_of_many_terms(module, name, many_terms):
    """Every order and every score as on one thread and as the model's own."""
    corpus, queries = many_terms
    m = new(module, name, corpus)
    scores, numbers = m.get_topk(queries, 20)
    for threads in (1, 3):
        assert_by_number(m, queries, 20, threads=threads)
        top, found = arrays.get_topk(m, queries, 20, threads=threads)
        assert found.tolist() == numbers
        assert bits(top) == bits(scores)
    assert bits(arrays.get_scores(m, queries[:40], threads=3)) == bits(m.get_scores(queries[:40]))


def test_a_batch_of_many_terms_with_assigned_rows(many_terms):
    """Rows and IDF values from Python among the derived rows, a row whose
    term has no IDF yet, and short rows: the first short one of the batch's
    terms is the one refused, as on one thread."""
    corpus, queries = many_terms
    m = new(tallyrank, "BM25", corpus)
    rng = random.Random(4)
    # assigned whole: an item assigned to m.tf or m.idf changes a copy
    m.tf = dict(
        m.tf,
        m2=[rng.choice([0.5, 0.5, 1.0, 0.0, 2.0]) for _ in corpus],
        fresh=[0.25 if d % 3 else 1.0 for d in range(len(corpus))],
    )
    m.idf = dict(m.idf, m3=-2.0, m2=1.5)
    assert m.tf["m2"][:1] != [] and m.idf["m3"] == -2.0
    batch = [*queries, ["fresh", "m3"], ["m2", "fresh"]]
    for threads in (1, 3):
        assert_by_number(m, batch, 25, threads=threads)
    m.tf = dict(m.tf, short_b=[1.0, 2.0], short_a=[1.0])
    late = [*queries, ["short_b"], ["short_a", "m0"]]
    with pytest.raises(ValueError) as want:
        m.get_scores(late)
    assert "short_b" in str(want.value)
    for threads in (1, 3):
        with pytest.raises(ValueError) as got:
            arrays.get_topk(m, late, 5, threads=threads, ties="number")
        assert str(got.value) == str(want.value)


@pytest.mark.heavy
@pytest.mark.parametrize("module, name", CLASSES, ids=IDS)
def test_every_class_on_a_larger_corpus(module, name):
    corpus = make_corpus(200_000, 2)
    m = new(module, name, corpus)
    assert_by_number(m, QUERIES, 1000, threads=4)


# --- shards -------------------------------------------------------------------


def sharded_by_number(sharded, queries, n, reference):
    """The sharded model's top n against a sort of one model's get_scores."""
    top, numbers = sharded.get_topk(queries, n, ties="number")
    for q, scores in enumerate(arrays.get_scores(reference, queries).tolist()):
        want_s, want_n = by_number(scores, n)
        assert numbers[q] == want_n, (q, queries[q])
        assert bits(top[q]) == bits(want_s), (q, queries[q])


@pytest.mark.parametrize("module, name", CLASSES, ids=IDS)
def test_shards(module, name):
    """Uneven shards, one smaller than n: one round of the shards' best n."""

    cuts = [0, 30, 7_000, 7_001, 14_000, len(CORPUS)]
    parts = [CORPUS[a:b] for a, b in zip(cuts, cuts[1:], strict=False)]
    one = new(module, name, CORPUS)
    with ShardedModel(getattr(module, name), parts, InProcess()) as sharded:
        for n in (1, 50, 1000):
            sharded_by_number(sharded, QUERIES, n, one)
        calls = sharded.shipped
        sharded.get_topk(QUERIES, 10, ties="number")
        assert (
            sharded.shipped - calls
            == sum(  # one message per shard, n places per query
                8 + len(QUERIES) * (8 + min(10, b - a) * 12)
                for a, b in zip(cuts, cuts[1:], strict=False)
            )
        )
        assert sharded.get_topk([], 3, ties="number") == ([], [])
        with pytest.raises(ValueError, match="ties must be 'model' or 'number'"):
            sharded.get_topk(QUERIES, 3, ties="std")
        with pytest.raises(
            IndexError, match=r"^Parameter 'n' exceeds the document length\. n is 20001 but"
        ):
            sharded.get_topk(QUERIES, len(CORPUS) + 1, ties="number")


def test_shards_changed_and_on_dask(dask_client, walk_wherever_allowed):
    if walk_wherever_allowed:
        pytest.skip("the switch does not reach the workers' processes")
    parts = dask_client.scatter([CORPUS[:9_000], CORPUS[9_000:15_000]])
    with ShardedModel(tallyrank.BM25Plus, parts, dask_client) as sharded:
        sharded_by_number(sharded, QUERIES, 25, new(tallyrank, "BM25Plus", CORPUS[:15_000]))
        sharded.add(CORPUS[15_000:])
        sharded.delete(range(0, 20_000, 4))
        left = [doc for d, doc in enumerate(CORPUS) if d % 4 != 0]
        sharded_by_number(sharded, QUERIES, 25, new(tallyrank, "BM25Plus", left))


# --- retrievers ---------------------------------------------------------------

# 30 texts in 3 kinds: the ones that tie come in corpus order.
TIED_TEXTS = ["shock wave flow", "laminar flow", "flow"] * 10


def test_retrievers_give_equal_scores_in_corpus_order():
    pytest.importorskip("langchain_core")
    pytest.importorskip("llama_index.core")
    from llama_index.core.schema import TextNode

    from tallyrank.integrations import langchain, llama_index

    r = langchain.TallyRankRetriever.from_texts(
        TIED_TEXTS, metadatas=[{"n": i} for i in range(30)], model=tallyrank.BM25, k=12
    )
    assert [d.metadata["n"] for d in r.invoke("laminar flow")] == [
        *range(1, 30, 3),  # both terms
        *range(2, 6, 3),  # "flow" in the shortest text
    ]
    nodes = [TextNode(text=t, id_=str(i)) for i, t in enumerate(TIED_TEXTS)]
    r = llama_index.TallyRankRetriever.from_defaults(
        nodes=nodes, similarity_top_k=12, model=tallyrank.BM25
    )
    assert [int(h.node.node_id) for h in r.retrieve("flow shock")] == [
        *range(0, 30, 3),
        *range(2, 6, 3),
    ]


@pytest.mark.parametrize("module, name", CLASSES, ids=IDS)
def test_weighted_queries(module, name):
    """Weights (negative ones among them) order by number as the weighted scores say."""
    m = new(module, name, CORPUS[:3000])
    queries = [
        {"w1": 2.0, "w3": -0.5, "w0": 0.75},
        {"w4": -1.0, "nowhere": 3.0},
        {"w2": 1.0, "w7": 1.0},
        {"w5": 1e-300, "w6": 4.0},
    ]
    all_scores = arrays.get_scores(m, queries).tolist()
    for n, threads in ((40, 1), (3000, 2)):
        top, numbers = arrays.get_topk(m, queries, n, threads=threads, ties="number")
        for q, scores in enumerate(all_scores):
            want_s, want_n = by_number(scores, n)
            assert numbers[q].tolist() == want_n and bits(top[q]) == bits(want_s)
    with ShardedModel(getattr(module, name), [CORPUS[:1000], CORPUS[1000:3000]], InProcess()) as s:
        top, numbers = s.get_topk(queries, 40, ties="number")
        want = arrays.get_topk(m, queries, 40, ties="number")
        assert numbers == want[1].tolist()
        assert [bits(t) for t in top] == [bits(t) for t in want[0]]
