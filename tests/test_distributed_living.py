"""ShardedModel.add and delete: after each change, the same answers as one
model built by set_model on the resulting corpus, bit for bit."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
import tallyrank
from tallyrank import counts
from tallyrank.distributed import InProcess, ShardedModel, ShardError

QUERIES = [["a"], ["b", "c"], ["d", "zz"], ["e", "a", "a"], [], ["é"]]
CORPUS = [["a", "b"], ["b"], ["c", "a"], ["a"], [], ["c", "c", "d"], ["d"], ["e", "b", "b"]]
TEXTS = [" ".join(d) for d in CORPUS]

# (class, parameters): BM25T's sums and Lucene's counts follow the corpus order
CLASSES = [
    (tallyrank.BM25, {"k": 1.2, "b": 0.75}),
    (tallyrank.BM25T, {}),
    (tallyrank.BM25Plus, {"delta": 0.5}),
    (counts.Lucene, {}),
]


def check_same(sharded, corpus, cls, params):
    one = cls()
    one.set_model(corpus, **params)
    assert sharded.doc_n == one.doc_n == len(corpus)
    assert sum(sharded.sizes) == len(corpus)
    assert reference.bits_equal(sharded.avgdl, one.avgdl)
    assert reference.bits_equal(sharded.get_scores(QUERIES), one.get_scores(QUERIES))
    for n in sorted({0, 1, 3, len(corpus)}):
        if n <= len(corpus):
            assert reference.bits_equal(sharded.get_topk(QUERIES, n), one.get_topk(QUERIES, n)), n


def delete_from(corpus, numbers):
    return [d for i, d in enumerate(corpus) if i not in set(numbers)]


# Each step: ("add", docs) or ("delete", numbers), applied to both, and the
# shards' sizes after it (parts of 2, 2 and 4 documents at first). Added
# documents join the last shard while it stays no larger than the largest,
# else start a new one.
STEPS = [
    ("add", [["a", "e"], ["f"], []], [2, 2, 4, 3]),
    ("delete", [0, 9], [1, 2, 4, 2]),  # the first shard and the last: 9 was just added
    ("add", [["b", "f", "f"], ["zz"]], [1, 2, 4, 4]),
    ("delete", [2, 1], [1, 0, 4, 4]),  # all of a middle shard, in any order
    ("add", [["a"], ["é", b"a"]], [1, 0, 4, 4, 2]),
    ("delete", [], [1, 0, 4, 4, 2]),
    ("delete", list(range(8)), [0, 0, 0, 1, 2]),  # numbers moving down
    ("add", [["c"], ["d", "d"]], [0, 0, 0, 1, 2, 2]),
]


@pytest.mark.parametrize("cls, params", CLASSES)
def test_adds_and_deletes_in_sequence(tmp_path, cls, params):
    corpus = list(CORPUS)
    parts = [CORPUS[:2], CORPUS[2:4], CORPUS[4:]]
    sharded = ShardedModel(cls, parts, InProcess(), **params)
    for what, arg, sizes in STEPS:
        if what == "add":
            sharded.add(d for d in arg)  # any iterable
            corpus += arg
        else:
            sharded.delete(arg)
            corpus = delete_from(corpus, arg)
        assert sharded.sizes == sizes
        check_same(sharded, corpus, cls, params)
    # a save after the changes opens as the changed model, which changes on
    sharded.save(tmp_path)
    again = ShardedModel.load(tmp_path, InProcess())
    assert again.sizes == sharded.sizes
    check_same(again, corpus, cls, params)
    again.add([["a", "b"]])
    again.delete([0])
    check_same(again, delete_from(corpus + [["a", "b"]], [0]), cls, params)


@pytest.mark.parametrize("cls, params", CLASSES)
def test_terms_gone_from_a_shard_of_two_segments(cls, params):
    """The last shard, joined by an add, holds two segments; a delete takes
    the only documents of "c" (in the first segment) and of "e" (in the
    second), and "d"'s in the second alone: the shard's terms are counted
    again, as the statistics the shards exchange are checked against."""
    parts = [[["a", "b"], ["b"], ["a"], ["b"]], [["c", "d"], ["b", "d"]]]
    sharded = ShardedModel(cls, parts, InProcess(), **params)
    sharded.add([["d", "e"], ["a", "b"]])
    assert sharded.sizes == [4, 4]
    sharded.delete([4, 6])
    corpus = [["a", "b"], ["b"], ["a"], ["b"], ["b", "d"], ["a", "b"]]
    check_same(sharded, corpus, cls, params)
    sharded.add([["c", "e"]])
    check_same(sharded, corpus + [["c", "e"]], cls, params)


EVERY_CLASS = [
    *(getattr(tallyrank, n) for n in ("TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus")),
    tallyrank.BM25T,
    *(getattr(counts, n) for n in ("Lucene", "Robertson", "ATIRE", "BM25L", "BM25Plus", "Okapi")),
]
documents = st.lists(st.sampled_from(["a", "b", "c", "d", "", "é", b"a"]), max_size=5)


@pytest.mark.parametrize("cls", EVERY_CLASS, ids=lambda c: f"{c.__module__}.{c.__name__}")
def test_random_changes(cls):
    @settings(max_examples=25, deadline=None)
    @given(st.data(), st.lists(documents, max_size=12))
    def check(data, corpus):
        cuts = sorted(data.draw(st.lists(st.integers(0, len(corpus)), max_size=3)))
        bounds = [0, *cuts, len(corpus)]
        parts = [corpus[bounds[i] : bounds[i + 1]] for i in range(len(bounds) - 1)]
        sharded = ShardedModel(cls, parts, InProcess())
        for _ in range(data.draw(st.integers(1, 3))):
            if data.draw(st.booleans()):
                docs = data.draw(st.lists(documents, max_size=6))
                sharded.add(docs)
                corpus = corpus + docs
            else:
                numbers = st.integers(0, len(corpus) - 1) if corpus else st.nothing()
                gone = data.draw(st.lists(numbers, unique=True))
                sharded.delete(gone)
                corpus = delete_from(corpus, gone)
            check_same(sharded, corpus, cls, {})

    check()


def test_added_documents_join_the_end_in_shards_of_balanced_size():
    sharded = ShardedModel(tallyrank.BM25T, [CORPUS[:5], CORPUS[5:6], []], InProcess())
    sharded.add([["a"], ["b"]])  # an empty last shard takes them
    assert sharded.sizes == [5, 1, 2]
    sharded.delete([0, 5, 7])
    assert sharded.sizes == [4, 0, 1]
    corpus = delete_from(CORPUS[:6] + [["a"], ["b"]], [0, 5, 7])
    check_same(sharded, corpus, tallyrank.BM25T, {})
    sharded.add([["c"]] * 3)  # up to the largest shard
    sharded.add([["a", "d"]] * 5)  # past it: a new shard
    sharded.add([["e"]] * 9)  # larger than any: a new shard of its own
    assert sharded.sizes == [4, 0, 4, 5, 9]
    check_same(sharded, corpus + [["c"]] * 3 + [["a", "d"]] * 5 + [["e"]] * 9, tallyrank.BM25T, {})


def test_deleting_every_document():
    sharded = ShardedModel(tallyrank.BM25, [CORPUS[:3], CORPUS[3:]], InProcess())
    sharded.delete(range(len(CORPUS)))
    assert sharded.sizes == [0, 0]
    check_same(sharded, [], tallyrank.BM25, {})
    sharded.add([["a"], ["a", "b"]])
    check_same(sharded, [["a"], ["a", "b"]], tallyrank.BM25, {})


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda m: m.delete([8]), IndexError, "^document 8 is not among the 8 documents$"),
        (lambda m: m.delete([0, -1]), IndexError, "document -1 is not among"),
        (lambda m: m.delete([1, 5, 1]), ValueError, "^document 1 is given twice$"),
        (lambda m: m.delete(["1"]), TypeError, None),
        (lambda m: m.add([["a"], ["b", 3]]), TypeError, None),
        (lambda m: m.add([["a"], None]), TypeError, None),
    ],
)
def test_refused_changes_leave_the_model_as_it_was(change, error, message):
    sharded = ShardedModel(tallyrank.BM25T, [CORPUS[:3], CORPUS[3:]], InProcess())
    with pytest.raises(error, match=message):
        change(sharded)
    assert sharded.sizes == [3, 5]
    check_same(sharded, CORPUS, tallyrank.BM25T, {})


def fail(*args):
    raise OSError("no room")


@pytest.mark.parametrize(
    "cut, where, message",
    [
        # the last shard's add, and a new last shard
        (5, (tallyrank.index, "add"), "^shard 1 of 2: OSError: no room$"),
        (3, (tallyrank.distributed._Shard, "__init__"), "^shard 2 of 3: OSError: no room$"),
    ],
)
def test_a_failing_shard_is_named(monkeypatch, cut, where, message):
    sharded = ShardedModel(tallyrank.BM25, [CORPUS[:cut], CORPUS[cut:]], InProcess())
    monkeypatch.setattr(*where, fail)
    with pytest.raises(ShardError, match=message):
        sharded.add([["a"]])
    monkeypatch.undo()
    assert sharded.sizes == [cut, len(CORPUS) - cut]
    check_same(sharded, CORPUS, tallyrank.BM25, {})  # nothing changed


def test_closed_model_refuses_changes():
    sharded = ShardedModel(tallyrank.BM25, [CORPUS], InProcess())
    sharded.close()
    for change in (lambda: sharded.add([["a"]]), lambda: sharded.delete([0])):
        with pytest.raises(RuntimeError, match="closed"):
            change()


FAIL_ADD = """
import tallyrank.index as i
def fail(model, docs):
    raise OSError("no room")
i._kept_add, i.add = i.add, fail
"""


def test_on_a_cluster(dask_client, tmp_path):
    pytest.importorskip("distributed")
    corpus = [[f"t{(i * 7 + j * 3) % 23}" for j in range(i % 9)] for i in range(120)]
    parts = dask_client.scatter([corpus[i : i + 40] for i in range(0, 120, 40)])
    with ShardedModel(tallyrank.BM25T, parts, dask_client) as sharded:
        added = [[f"t{i % 5}", "new"] for i in range(30)]
        sharded.add(added)  # a new shard, on a worker of its own turn
        corpus += added
        assert sharded.sizes == [40, 40, 40, 30]
        check_same(sharded, corpus, tallyrank.BM25T, {})
        gone = [0, 39, 40, 79, 100, 149]
        sharded.delete(gone)
        corpus = delete_from(corpus, gone)
        check_same(sharded, corpus, tallyrank.BM25T, {})
        # the last shard's worker fails to add: the model stays as it was
        dask_client.run(exec, FAIL_ADD, {})
        try:
            with pytest.raises(ShardError, match="^shard 3 of 4: OSError: no room$"):
                sharded.add([["a"]])
        finally:
            dask_client.run(exec, "import tallyrank.index as i; i.add = i._kept_add", {})
        check_same(sharded, corpus, tallyrank.BM25T, {})
        sharded.save(tmp_path)
    with ShardedModel.load(tmp_path, dask_client) as again:
        check_same(again, corpus, tallyrank.BM25T, {})


def test_a_read_and_a_change_at_once_refuse_each_other_and_leave_the_model_usable(isolated):
    """Queries on a thread while the main thread adds (InProcess shards):
    each call either runs or is refused at once with a model's "model in
    use" error, and the model then answers as set_model on the corpus of
    the adds that ran."""
    proc = isolated(
        """
import json, threading
import tallyrank
from tallyrank.distributed import InProcess, ShardedModel
corpus = [[f"t{(i * 7 + j) % 300}" for j in range(i % 9 + 1)] for i in range(4000)]
sharded = ShardedModel(tallyrank.BM25, [corpus[:2000], corpus[2000:]], InProcess())
queries = [[f"t{i % 300}", f"t{i * 3 % 300}"] for i in range(2000)]
stop, refused, answered = False, {"read": 0, "change": 0}, [0]
def read():
    while not stop:
        try:
            sharded.get_topk(queries, 3)
            sharded.doc_n
            answered[0] += 1
        except RuntimeError as e:
            assert str(e).startswith("model in use"), e
            refused["read"] += 1
reader = threading.Thread(target=read)
reader.start()
for i in range(300):
    new = [[f"t{i % 300}", "new"]]
    try:
        sharded.add(new)
        corpus += new
    except RuntimeError as e:
        assert str(e).startswith("model in use"), e
        refused["change"] += 1
stop = True
reader.join()
one = tallyrank.BM25()
one.set_model(corpus)
same = sharded.get_topk(queries, 5) == one.get_topk(queries, 5)
print(json.dumps([same, sharded.doc_n == len(corpus), refused, answered[0]]))
"""
    )
    assert proc.returncode == 0, proc.stderr
    same, count, refused, answered = json.loads(proc.stdout.strip().splitlines()[-1])
    assert same and count and answered > 0


class Calling(list):
    """A list of texts whose reads call `call` on the model first."""

    def __init__(self, texts, call):
        super().__init__(texts)
        self.call = call

    def __getitem__(self, i):
        self.call()
        return super().__getitem__(i)


@pytest.mark.parametrize(
    "outer, inner",
    [
        # a change inside a read: get_topk_docs reads the texts while it holds the model
        (lambda m, inner: m.get_topk_docs(QUERIES, Calling(TEXTS, inner), 2), "add"),
        (lambda m, inner: m.get_topk_docs(QUERIES, Calling(TEXTS, inner), 2), "delete"),
        # a read inside a change: add reads its documents while it holds the model
        (lambda m, inner: m.add(map(lambda d: inner() or d, [["a"]])), "get_scores"),
        (lambda m, inner: m.add(map(lambda d: inner() or d, [["a"]])), "doc_n"),
    ],
)
def test_a_call_inside_another_is_refused_at_once(outer, inner):
    sharded = ShardedModel(tallyrank.BM25T, [CORPUS[:3], CORPUS[3:]], InProcess())
    calls = {
        "add": lambda: sharded.add([["zz"]]),
        "delete": lambda: sharded.delete([0]),
        "get_scores": lambda: sharded.get_scores(QUERIES),
        "doc_n": lambda: sharded.doc_n,
    }
    with pytest.raises(RuntimeError, match="^model in use: it cannot be changed while"):
        outer(sharded, calls[inner])
    check_same(sharded, CORPUS, tallyrank.BM25T, {})  # as it was, and usable


KILLER = """
import os, signal, sys, time
time.sleep(1.0)
os.kill(int(sys.argv[1]), signal.SIGINT)
"""


def test_ctrl_c_during_queries_leaves_the_model_free_to_change(isolated):
    """SIGINT from another process while a sharded model answers queries in
    a loop: the model is not left held, so an add then runs and it answers
    as set_model on the new corpus."""
    proc = isolated(
        f"""
import json, os, subprocess, sys
import tallyrank
from tallyrank.distributed import InProcess, ShardedModel
corpus = [[f"t{{(i * 7 + j) % 300}}" for j in range(i % 9 + 1)] for i in range(4000)]
sharded = ShardedModel(tallyrank.BM25, [corpus[:2000], corpus[2000:]], InProcess())
queries = [[f"t{{i % 300}}", f"t{{i * 3 % 300}}"] for i in range(500)]
killer = subprocess.Popen([sys.executable, "-c", {KILLER!r}, str(os.getpid())])
try:
    while True:
        sharded.get_topk(queries, 3)
        sharded.get_scores(queries[:20])
except KeyboardInterrupt:
    pass
killer.wait()
sharded.add([["t1", "new"]])
one = tallyrank.BM25()
one.set_model(corpus + [["t1", "new"]])
print(json.dumps(sharded.get_topk(queries, 5) == one.get_topk(queries, 5)))
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) is True
