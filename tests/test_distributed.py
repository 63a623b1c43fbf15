"""tallyrank.distributed with every shard in this process: the same answers as
one model on the whole corpus, for every class, split, parameter and n."""

import hashlib
import math
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
import tallyrank
import tallyrank.index
from tallyrank import counts
from tallyrank.distributed import InProcess, ShardedModel, ShardError

NOT_ENOUGH = "Parameter 'n' exceeds the document length."

TOKENS = ["a", "b", "c", "d", "e", "", "é", b"a"]
documents = st.lists(st.sampled_from(TOKENS), max_size=6)
corpora = st.one_of(
    st.lists(documents, max_size=10),
    st.lists(documents, min_size=17, max_size=70),  # past the insertion-sort range
)
queries = st.lists(st.lists(st.sampled_from(TOKENS + ["zz"]), max_size=4), max_size=4)
reals = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, 1.5, -1.0, 1e-300, 1e300, math.inf]),
    st.floats(-10, 10, allow_nan=False),
)
b_values = st.one_of(
    st.sampled_from([0.0, 0.75, 1.0, -0.5, 2.0]), st.floats(-2, 3, allow_nan=False)
)
MODELS = {
    "TFIDF": (tallyrank.TFIDF, st.fixed_dictionaries({})),
    "BM25": (tallyrank.BM25, st.fixed_dictionaries({"k": reals, "b": b_values})),
    "BM11": (tallyrank.BM11, st.fixed_dictionaries({"k": reals})),
    "BM15": (tallyrank.BM15, st.fixed_dictionaries({"k": reals})),
    "BM25L": (tallyrank.BM25L, st.fixed_dictionaries({"k": reals, "b": b_values, "delta": reals})),
    "BM25Plus": (
        tallyrank.BM25Plus,
        st.fixed_dictionaries({"k": reals, "b": b_values, "delta": reals}),
    ),
    "BM25T": (
        tallyrank.BM25T,
        st.fixed_dictionaries(
            {
                "k": reals,
                "b": b_values,
                "eps": st.sampled_from([0.05, 0.0, 1e-9, 1.0]),
                "max_iter": st.sampled_from([0, 1, 2, 100]),
            }
        ),
    ),
}


@st.composite
def splits(draw, corpus):
    """1 to 4 contiguous parts of the corpus, some possibly empty."""
    cuts = sorted(draw(st.lists(st.integers(0, len(corpus)), max_size=3)))
    bounds = [0, *cuts, len(corpus)]
    return [corpus[bounds[i] : bounds[i + 1]] for i in range(len(bounds) - 1)]


def single(cls, corpus, params):
    m = cls()
    m.set_model(corpus, **params)
    return m


def check_same(one, sharded, batch, texts):
    assert sharded.doc_n == one.doc_n
    assert reference.bits_equal(sharded.avgdl, one.avgdl)
    assert reference.bits_equal(sharded.get_scores(batch), one.get_scores(batch))
    n_docs = one.doc_n
    for n in sorted({0, 1, 2, 3, n_docs // 2, n_docs - 1, n_docs} & set(range(n_docs + 1))):
        got = sharded.get_topk(batch, n)
        assert isinstance(got, tuple)
        assert reference.bits_equal(got, one.get_topk(batch, n)), n
        assert sharded.get_topk_docs(batch, texts, n) == one.get_topk_docs(batch, texts, n)


@pytest.mark.parametrize("name", list(MODELS))
def test_shards_answer_as_one_model(name):
    cls, parameters = MODELS[name]

    @settings(max_examples=150, deadline=None)
    @given(st.data(), corpora, parameters, queries)
    def check(data, corpus, params, batch):
        parts = data.draw(splits(corpus))
        one = single(cls, corpus, params)
        with ShardedModel(cls, parts, InProcess(), **params) as sharded:
            assert sharded.shards == len(parts)
            assert sharded.sizes == [len(p) for p in parts]
            check_same(one, sharded, batch, [f"doc {i}" for i in range(len(corpus))])

    check()


def streamed(part, how):
    """The part as a list, a generator, or a function returning a generator."""
    if how == "function":
        return lambda: (d for d in part)
    return (d for d in part) if how == "generator" else part


@pytest.mark.parametrize("name", list(MODELS))
def test_parts_read_as_streams(name):
    """Parts given as generators, or as functions that the shard calls to read
    its documents, build what lists build."""
    cls, parameters = MODELS[name]

    @settings(max_examples=30, deadline=None)
    @given(st.data(), corpora, parameters, queries)
    def check(data, corpus, params, batch):
        parts = data.draw(splits(corpus))
        kinds = data.draw(
            st.lists(
                st.sampled_from(["list", "generator", "function"]),
                min_size=len(parts),
                max_size=len(parts),
            )
        )
        one = single(cls, corpus, params)
        given_parts = [streamed(p, how) for p, how in zip(parts, kinds)]
        with ShardedModel(cls, given_parts, InProcess(), **params) as sharded:
            assert sharded.sizes == [len(p) for p in parts]
            check_same(one, sharded, batch, [f"doc {i}" for i in range(len(corpus))])

    check()


def test_a_part_that_fails_to_read_is_named():
    def broken():
        yield ["a"]
        raise OSError("the disk is gone")

    with pytest.raises(ShardError, match="^shard 1 of 2: OSError: the disk is gone$"):
        ShardedModel(tallyrank.BM25, [[["a"]], broken], InProcess())
    with pytest.raises(ShardError, match="^shard 0 of 2: TypeError: "):
        ShardedModel(tallyrank.BM25, [lambda: [["a", 3]], [["b"]]], InProcess())


# Ties everywhere: few terms, one length; NaN scores from empty documents with
# TFIDF (0 / 0) and BM25 with b = 1 and k = 0.
TIED = [["a"], ["b"], ["a"], ["a", "b"][:1], ["b"], ["a"]] * 7
NAN = [["a"], [], ["b"], [], ["a", "b"], []] * 5


@pytest.mark.parametrize("corpus", [TIED, NAN], ids=["ties", "nan"])
@pytest.mark.parametrize(
    "cls, params",
    [
        (tallyrank.TFIDF, {}),
        (tallyrank.BM25, {"k": 0.0, "b": 1.0}),
        (tallyrank.BM25L, {"k": 1.2, "b": 0.75, "delta": 0.5}),
        (tallyrank.BM25T, {}),
    ],
)
@pytest.mark.parametrize("cut", [[1], [5, 17], [3, 3, 30]])
def test_ties_and_nan_across_shards(corpus, cls, params, cut):
    bounds = [0, *cut, len(corpus)]
    parts = [corpus[bounds[i] : bounds[i + 1]] for i in range(len(bounds) - 1)]
    one = single(cls, corpus, params)
    batch = [["a"], ["b"], ["a", "b"], ["zz"], [], ["a", "a", "b"]]
    check_same(
        one,
        ShardedModel(cls, parts, InProcess(), **params),
        batch,
        [str(i) for i in range(len(corpus))],
    )


@pytest.fixture
def small():
    corpus = [["a", "b"], ["b"], ["c", "a"], ["a"]]
    return corpus, ShardedModel(tallyrank.BM25, [corpus[:3], corpus[3:]], InProcess())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda m: m.get_topk([["a"]], 5),
            IndexError,
            f"^{NOT_ENOUGH} n is 5 but the model holds 4 documents.$",
        ),
        (
            lambda m: m.get_topk_docs([["a"]], ["x"] * 5, 5),
            IndexError,
            f"^{NOT_ENOUGH} n is 5 but the model holds 4 documents.$",
        ),
        (
            lambda m: m.get_topk_docs([["a"]], ["x"], 4),
            IndexError,
            "^docs holds 1 strings but document [0-9] is among the top n$",
        ),
        (lambda m: m.get_topk([["a"]], -1), TypeError, "non-negative"),
        (lambda m: m.get_topk("ab", 1), TypeError, None),
        (lambda m: m.get_scores([["a", 3]]), TypeError, None),
        (lambda m: m.get_topk_docs([["a"]], [1, 2, 3, 4], 1), TypeError, "docs"),
    ],
)
def test_errors_as_one_model(small, call, error, message):
    corpus, sharded = small
    with pytest.raises(error, match=message):
        call(sharded)
    one = single(tallyrank.BM25, corpus, {})
    with pytest.raises(error):
        call(one)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: ShardedModel(tallyrank.Base, [[["a"]]], InProcess()), TypeError),
        (lambda: ShardedModel(dict, [[["a"]]], InProcess()), TypeError),
        (lambda: ShardedModel(tallyrank.BM25, [[["a"]]], InProcess(), delta=1.0), TypeError),
        (lambda: ShardedModel(tallyrank.BM25, [[["a"]]], InProcess(), k="1"), TypeError),
        (lambda: ShardedModel(tallyrank.BM25, [], InProcess()), ValueError),
        (lambda: ShardedModel(tallyrank.BM25, [[["a"]], [[1]]], InProcess()), ShardError),
    ],
)
def test_refused_builds(make, error):
    with pytest.raises(error):
        make()


def test_closed(small):
    _, sharded = small
    with sharded:
        pass
    with pytest.raises(RuntimeError, match="closed"):
        sharded.get_topk([["a"]], 1)
    sharded.close()  # twice is fine


@pytest.mark.parametrize("name", ["BM25T", "BM25Plus", "TFIDF"])
def test_save_and_load(tmp_path, name):
    cls = getattr(tallyrank, name)
    corpus = [["a", "b"], ["b"], ["c", "a"], ["a"], [], ["c", "c"], ["d"]]
    batch = [["a"], ["c", "b"], ["d", "zz"]]
    sharded = ShardedModel(cls, [corpus[:2], corpus[2:3], corpus[3:]], InProcess())
    sharded.save(tmp_path / "m")
    again = ShardedModel.load(tmp_path / "m", InProcess())
    assert (again.shards, again.sizes, again.doc_n) == (3, [2, 1, 4], 7)
    assert reference.bits_equal(again.avgdl, sharded.avgdl)
    one = single(cls, corpus, {})
    check_same(one, again, batch, [str(i) for i in range(len(corpus))])


def held_tf(path):
    """An index file's tf rule (state word 5) and the terms of its rows."""
    data = path.read_bytes()

    def section(number):
        offset, length = struct.unpack_from("<QQ", data, 64 + 32 * (number - 1) + 8)
        return data[offset : offset + length]

    ends = struct.unpack(f"<{len(section(5)) // 8}Q", section(5))
    terms = [section(4)[a:b].decode() for a, b in zip((0, *ends), ends)]
    keys = struct.unpack(f"<{len(section(14)) // 4}I", section(14))
    return struct.unpack("<7Q", section(2))[5], {terms[k] for k in keys}


@pytest.mark.parametrize(
    "cls, params, fill_adds",
    [
        (tallyrank.BM25, {}, (False, False)),
        (tallyrank.TFIDF, {}, (False, True)),  # 0 / 0 for the empty document
        (tallyrank.BM25Plus, {"delta": 0.5}, (True, True)),
        (tallyrank.BM25T, {}, (False, False)),
        (tallyrank.BM25T, {"k": 0.0}, (True, True)),  # 0 / 0
        (counts.Lucene, {}, (False, False)),
        (counts.BM25Plus, {}, (True, True)),
    ],
)
def test_shards_hold_the_rule_of_one_model(tmp_path, cls, params, fill_adds):
    """A finished shard derives tf from its segments as one model does: its
    file holds the rule one model's file holds, and rows only for the terms
    the shard lacks, where their fill adds to scores. The last shard holds
    two segments after the addition."""
    # the first part the larger: the last shard takes the addition
    parts = [[["a", "b"], ["b"], ["c", "a"], ["a", "b"], ["c"]], [["a"], [], ["c", "c"], ["d"]]]
    added = [["e", "a"]]
    corpus = parts[0] + parts[1] + added
    one = single(cls, corpus, params)
    tallyrank.index.save(one, tmp_path / "one.idx")
    rule, rows = held_tf(tmp_path / "one.idx")
    assert rule != 0 and rows == set()
    sharded = ShardedModel(cls, parts, InProcess(), **params)
    sharded.add(added)
    sharded.save(tmp_path / "m")
    lacks = [{"d", "e"}, {"b"}]
    files = sorted((tmp_path / "m").glob("shard-*"))
    assert [held_tf(f) for f in files] == [
        (rule, lacks[i] if fill_adds[i] else set()) for i in range(2)
    ]
    batch = [["a"], ["b", "zz"], ["d", "e"], ["c", "b", "a"], []]
    texts = [str(i) for i in range(len(corpus))]
    check_same(one, sharded, batch, texts)
    check_same(one, ShardedModel.load(tmp_path / "m", InProcess()), batch, texts)


def test_damaged_shard_file_is_named(tmp_path):
    corpus = [["a", "b"], ["b"], ["c", "a"], ["a"]]
    ShardedModel(tallyrank.BM25, [corpus[:2], corpus[2:]], InProcess()).save(tmp_path)
    shard = sorted(tmp_path.glob("shard-*"))[1]
    data = bytearray(shard.read_bytes())
    data[len(data) // 2] ^= 0xFF  # inside a section: its checksum no longer holds
    shard.write_bytes(bytes(data))
    with pytest.raises(ShardError, match="^shard 1 of 2: .*checksum"):
        ShardedModel.load(tmp_path, InProcess())


# --- shards settled from each other's statistics ---------------------------------------------

# Classes whose shards settle; the fill adds to scores for BM25 with k = 0
# (0 / 0), TFIDF (the empty document) and BM25L, so those shards take the
# terms they lack; Okapi's IDF reads every global df.
SETTLED = [
    (tallyrank.BM25, {}),
    (tallyrank.BM25, {"k": 0.0}),
    (tallyrank.TFIDF, {}),
    (tallyrank.BM25L, {"delta": 0.5}),
    (counts.Okapi, {}),
    (counts.Lucene, {}),
]
# shared terms, terms of one shard only, an empty document and an empty part
SETTLED_SLICES = [
    [["b", "a"], ["a", "c", "a"], [], ["é", "b"]],
    [],
    [["c"], ["zz", "a"], ["b", "b", "d"]],
    [["a", "é"], ["e"]],
]
# past 1024 terms, where installing compacts a shard's vocabulary
WIDE_SLICES = [
    [[f"t{i}", f"t{i * 7 % 3000}", "a"] for i in range(0, 3000, 2)],
    [[f"t{i}", f"u{i}"] for i in range(1, 3000, 3)],
]
SETTLED_BATCH = [["a"], ["b", "zz"], ["d", "e"], ["c", "b", "a"], ["é", "q"], [], ["t7", "u4"]]


def statistics_in_reverse(packed):
    """A shard's statistics with its terms listed last to first, as a df
    held as a map may list them."""
    docs, length, n = struct.unpack_from("<3Q", packed)
    at, ends, end = 24, [], 0
    for _ in range(n):
        size = shift = 0
        while True:
            byte = packed[at]
            at += 1
            size |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        end += size
        ends.append(end)
    arena, at = packed[at : at + end], at + end
    terms = [arena[b:e] for b, e in zip([0, *ends], ends)]
    (count,) = struct.unpack_from("<Q", packed, at)
    df = struct.unpack_from(f"<{count}d", packed, at + 8)
    lengths = bytearray()
    for t in reversed(terms):
        size = len(t)
        while size >= 0x80:
            lengths.append(size & 0x7F | 0x80)
            size >>= 7
        lengths.append(size)
    return (
        struct.pack("<3Q", docs, length, n)
        + bytes(lengths)
        + b"".join(reversed(terms))
        + struct.pack(f"<Q{count}d", count, *reversed(df))
    )


def shard_digests(models, folder):
    """The SHA-256 of each model's index file, but for the file's own id (and
    the head's checksum over it): every field it stores."""
    folder.mkdir()
    out = []
    for i, m in enumerate(models):
        tallyrank.index.save(m, folder / f"{i}.idx")
        data = bytearray((folder / f"{i}.idx").read_bytes())
        data[56:64] = data[936:944] = bytes(8)
        out.append(hashlib.sha256(data).hexdigest())
    return out


@pytest.mark.parametrize("slices", [SETTLED_SLICES, WIDE_SLICES], ids=["small", "wide"])
@pytest.mark.parametrize("cls, params", SETTLED)
def test_settled_shards_are_the_merged_ones(tmp_path, cls, params, slices):
    """A shard that settles from the other shards' statistics holds, to the
    byte, what the merged statistics installed and finished give it, and
    the shards answer as one model."""
    from tallyrank.distributed import _check_parameters, _class_name, _merge, _Shard

    name = _class_name(cls)
    parameters = _check_parameters(name, params)
    merged_shards = [_Shard(name, parameters, p) for p in slices]
    stats = [s.statistics() for s in merged_shards]
    merged = _merge(*stats)
    for i, s in enumerate(merged_shards):
        s.install(merged, i)
        s.finish(None, merged, i)
    settled = [_Shard(name, parameters, p) for p in slices]
    stats = [s.statistics() for s in settled]
    sizes = [s.settle(i, *stats[:i], *stats[i + 1 :]) for i, s in enumerate(settled)]
    docs = sum(map(len, slices))
    length = sum(len(d) for p in slices for d in p)
    assert sizes == [(len(p), docs, length) for p in slices]
    assert shard_digests([s.model for s in settled], tmp_path / "settled") == shard_digests(
        [s.model for s in merged_shards], tmp_path / "merged"
    )
    corpus = [d for p in slices for d in p]
    texts = [f"doc {i}" for i in range(len(corpus))]
    check_same(
        single(cls, corpus, params),
        ShardedModel(cls, slices, InProcess(), **params),
        SETTLED_BATCH,
        texts,
    )


@pytest.mark.parametrize("cls, params", SETTLED)
def test_statistics_out_of_byte_order_settle_as_one_model(monkeypatch, cls, params):
    """Statistics whose terms are not in byte order are merged by term, and
    the shards still answer as one model; a later rebuild (an addition)
    too."""
    from tallyrank.distributed import _Shard

    sent = _Shard.statistics
    monkeypatch.setattr(_Shard, "statistics", lambda self, *a: statistics_in_reverse(sent(self)))
    corpus = [d for p in SETTLED_SLICES for d in p]
    added = [["e", "zz", "a"], ["new"]]
    sharded = ShardedModel(cls, SETTLED_SLICES, InProcess(), **params)
    texts = [f"doc {i}" for i in range(len(corpus) + len(added))]
    check_same(single(cls, corpus, params), sharded, SETTLED_BATCH, texts)
    sharded.add(added)
    check_same(single(cls, corpus + added, params), sharded, SETTLED_BATCH, texts)


@pytest.mark.parametrize(
    "cls, own, shard, message",
    [
        (tallyrank.BM25, 1, 0, "not the shard's own"),  # another shard's statistics
        (tallyrank.BM25, 0, 2, "no such shard"),
        (tallyrank.BM25T, 0, 0, "BM25T"),
    ],
)
def test_settle_refuses_statistics_not_its_own(cls, own, shard, message):
    from tallyrank._core import _shards

    models = [single(cls, p, {}) for p in ([["a", "b"], ["b"]], [["c"]])]
    stats = [bytes(_shards.statistics(m)) for m in models]
    with pytest.raises(ValueError, match=message):
        _shards.settle(models[0], stats[own], [stats[1]], shard)
