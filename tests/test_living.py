"""tallyrank.index.add, delete and build: every result is the model that
set_model gives on the resulting corpus, bit for bit, and (for the seven
classes) what the reference computation gives."""

import hashlib
import json
import os
import random
import signal
import stat
import subprocess
import sys
import time

import pytest

import reference as ref
import tallyrank
import tallyrank.counts as counts
import tallyrank.index as index

SEVEN = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
CLASSES = [getattr(tallyrank, name) for name in SEVEN] + [counts.Lucene, counts.Okapi]


def make_corpus(seed, n, words=40):
    """Ties (repeated documents), empty documents, repeated terms, and rare
    terms that a few documents alone hold."""
    rnd = random.Random(seed)
    docs = []
    for i in range(n):
        if i % 11 == 0:
            docs.append([])
        elif i % 7 == 0 and docs:
            docs.append(list(docs[rnd.randrange(len(docs))]))
        else:
            doc = [f"w{rnd.randrange(words)}" for _ in range(rnd.randint(1, 12))]
            if i % 5 == 0:
                doc.append(f"rare{seed}-{i}")
            docs.append(doc)
    return docs


CORPUS = make_corpus(1, 120)
# a document that alone holds a term
LONE = next(i for i, doc in enumerate(CORPUS) if any(sum(t in d for d in CORPUS) == 1 for t in doc))
QUERIES = [["w1", "w2"], ["w3"], ["rare1-5", "w0", "w0"], ["absent"], [], ["w5", "w6", "w7"]]


def fields(m):
    names = ["doc_n", "avgdl", "dl", "freq", "df", "idf", "tf"]
    if isinstance(m, tallyrank.BM25T):
        names.append("optk_set")
    return {name: getattr(m, name) for name in names}


def answers(m):
    n = m.doc_n
    out = [m.get_scores(QUERIES)] if n else []
    return out + [m.get_topk(QUERIES, k) for k in (0, 1, 5, n)]


def assert_same(m, corpus):
    """m equals set_model on corpus with m's parameters: fields, then answers
    (a query may add 0.0 IDF entries, so the fields are read first)."""
    fresh = type(m)()
    fresh.set_model(corpus, **{p: getattr(m, p) for p in parameters(m)})
    assert ref.bits_equal(fields(m), fields(fresh))
    if corpus:
        assert ref.bits_equal(answers(m), answers(fresh))
    return fresh


def parameters(m):
    names = {"k", "b", "delta", "eps", "max_iter", "epsilon"}
    return [p for p in names if hasattr(m, p)]


def built(cls, corpus, **params):
    m = cls()
    m.set_model(corpus, **params)
    return m


def check_reference(m, corpus):
    """The seven classes against the tests' own computation of the corpus."""
    name = type(m).__name__
    if type(m).__module__ != "tallyrank" or name not in SEVEN:
        return
    st = ref.build(name, corpus, *[getattr(m, p) for p in ref_parameters(name)])
    assert ref.bits_equal(m.tf, st.tf) and ref.bits_equal(m.idf, st.idf)
    assert ref.bits_equal(m.df, st.df) and ref.bits_equal(m.dl, st.dl)


def ref_parameters(name):
    return {
        "TFIDF": [],
        "BM25": ["k", "b"],
        "BM11": ["k"],
        "BM15": ["k"],
        "BM25L": ["k", "b", "delta"],
        "BM25Plus": ["k", "b", "delta"],
        "BM25T": ["k", "b", "eps", "max_iter"],
    }[name]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__module__ + "." + c.__name__)
def test_adds_in_steps_equal_one_build(cls):
    """Steps of one document, a few, many, only empty ones and a generator,
    some with terms the model has never seen."""
    m = built(cls, CORPUS[:30])
    steps = [CORPUS[30:31], CORPUS[31:34], CORPUS[34:90], [[], []], CORPUS[90:]]
    corpus = list(CORPUS[:30])
    for step in steps:
        index.add(m, (doc for doc in step))
        corpus += step
        assert_same(m, corpus)
    check_reference(m, corpus)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__module__ + "." + c.__name__)
@pytest.mark.parametrize(
    "gone",
    [
        pytest.param(list(range(0, 120, 3)), id="every-third"),
        pytest.param([LONE], id="the-only-holder-of-a-term"),
        pytest.param([119, 0, 64], id="unordered"),
        pytest.param([], id="none"),
        pytest.param(list(range(120)), id="all"),
    ],
)
def test_delete_equals_a_build_without_them(cls, gone):
    m = built(cls, CORPUS)
    index.delete(m, gone)
    rest = [doc for i, doc in enumerate(CORPUS) if i not in set(gone)]
    assert_same(m, rest)
    check_reference(m, rest)
    left = {t for doc in rest for t in doc}
    for t in {t for i in gone for t in CORPUS[i]} - left:  # vanished with their documents
        assert t not in m.df and t not in m.tf


@pytest.mark.parametrize("cls", [tallyrank.BM25, tallyrank.BM25T, counts.Lucene])
def test_adds_and_deletes_interleaved_with_parameters_kept(cls):
    """Parameters other than the defaults stay; a model emptied and filled
    again; documents added after a delete are numbered after the rest."""
    params = {"k": 1.1, "b": 0.4} if cls is not tallyrank.BM11 else {"k": 1.1}
    m = built(cls, CORPUS[:60], **params)
    corpus = list(CORPUS[:60])
    rnd = random.Random(7)
    for step in range(8):
        if step % 2:
            gone = sorted(rnd.sample(range(len(corpus)), min(len(corpus), 9)))
            index.delete(m, gone)
            corpus = [d for i, d in enumerate(corpus) if i not in set(gone)]
        else:
            new = make_corpus(10 + step, 25)
            index.add(m, new)
            corpus += new
        assert_same(m, corpus)
    index.delete(m, range(len(corpus)))
    index.add(m, CORPUS[:10])
    assert_same(m, CORPUS[:10])
    assert m.k == 1.1


def zipf_corpus(seed, n, vocab):
    """Terms from rank 0 (in most documents) to rank `vocab` (in one or
    none), so postings of every width and varint tails alike."""
    rnd = random.Random(seed)
    return [
        [f"t{int(vocab * rnd.random() ** 3)}" for _ in range(rnd.randint(0, 60))] for _ in range(n)
    ]


@pytest.mark.parametrize("cls", [tallyrank.BM25, tallyrank.BM25T, counts.Lucene])
def test_delete_from_a_segment_rewritten_on_several_threads(monkeypatch, cls):
    """A segment of megabytes of postings is rewritten in runs of terms on
    four threads, whatever the machine's cores: the statistics and every
    document's score for terms of every frequency (the fields are dense,
    too large to compare whole) are a build's without the documents."""
    import numpy as np

    import tallyrank.arrays as arrays

    monkeypatch.setattr(index, "_cores", lambda: 4)
    docs = zipf_corpus(5, 40000, 60000)
    # documents scattered and one long run, the only holders of some terms
    gone = sorted(set(random.Random(6).sample(range(len(docs)), 400)) | set(range(20000, 20500)))
    m = built(cls, docs)
    index.delete(m, gone)
    rest = [d for i, d in enumerate(docs) if i not in set(gone)]
    fresh = built(cls, rest)
    names = ["doc_n", "avgdl", "dl", "df", "idf"] + (["optk_set"] if cls is tallyrank.BM25T else [])
    assert ref.bits_equal({n: getattr(m, n) for n in names}, {n: getattr(fresh, n) for n in names})
    assert len(m.df) < len({t for d in docs for t in d})  # terms went with their documents
    terms = sorted(fresh.df, key=lambda t: int(t[1:]))
    queries = [[t] for t in terms[:: max(1, len(terms) // 300)]] + [terms[:3], terms[-3:]]
    for got, want in zip(
        arrays.get_topk(m, queries, 50) + (arrays.get_scores(m, queries),),
        arrays.get_topk(fresh, queries, 50) + (arrays.get_scores(fresh, queries),),
        strict=True,
    ):
        assert np.array_equal(np.asarray(got).view(np.uint8), np.asarray(want).view(np.uint8))


def test_assigned_values_are_replaced_as_a_build_replaces_them():
    m = built(tallyrank.BM25, CORPUS)
    m.idf = {**m.idf, "zzz": 5.0}
    m.avgdl = 99.0
    index.add(m, [["w1", "new"]])
    assert_same(m, CORPUS + [["w1", "new"]])


@pytest.mark.parametrize("mmap", [True, False])
def test_a_loaded_model_changes_and_its_file_does_not(tmp_path, mmap):
    path = tmp_path / "m.idx"
    index.save(built(tallyrank.BM25T, CORPUS), path)
    before = hashlib.sha256(path.read_bytes()).hexdigest()
    m = index.load(path, mmap=mmap)
    index.add(m, CORPUS[:40])
    index.delete(m, [0, 1, 2])
    corpus = (CORPUS + CORPUS[:40])[3:]
    assert_same(m, corpus)
    assert hashlib.sha256(path.read_bytes()).hexdigest() == before
    index.save(m, path)  # over the file it was loaded from, still mapped
    assert_same(index.load(path), corpus)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__module__ + "." + c.__name__)
def test_build_from_a_stream_equals_set_model(tmp_path, cls):
    """A memory setting far below the corpus: many spilled segments, merged."""
    corpus = make_corpus(3, 900, words=300)
    path = tmp_path / "built.idx"
    params = {"k": 1.3} if cls is not tallyrank.TFIDF else {}
    index.build(cls, (doc for doc in corpus), path, memory=4000, **params)
    m = index.load(path, cls=cls)
    assert m.k == 1.3 if params else True
    assert_same(m, corpus)
    assert [p.name for p in tmp_path.iterdir()] == ["built.idx"]  # no temporary files left


LONG_DOCS = """
import random
def docs(n, length):
    r = random.Random(1)
    for _ in range(n):
        yield [f"w{r.randrange(50000)}" for _ in range(length)]
"""


@pytest.mark.parametrize(
    "n, length",
    [(2000, 1500), pytest.param(10000, 3000, marks=pytest.mark.heavy)],
)
def test_build_memory_follows_the_setting_whatever_the_lengths(
    isolated, memguard, monkeypatch, tmp_path, n, length
):
    """Long documents at memory=1 MiB, counted by the allocation guard
    (every byte held through malloc, Python's objects too): the peak grows
    by the setting plus the documented 32 MiB at most; and the file is what
    set_model builds, bit for bit."""
    monkeypatch.setenv("LD_PRELOAD", str(memguard))
    monkeypatch.setenv("PYTHONMALLOC", "malloc")
    path = tmp_path / "long.idx"
    proc = isolated(
        LONG_DOCS
        + f"""
import ctypes, json
import tallyrank, tallyrank.index as index
guard = ctypes.CDLL(None)
guard.memguard_live.restype = guard.memguard_peak.restype = ctypes.c_long
next(docs(1, {length}))
guard.memguard_reset()
before = guard.memguard_live()
index.build(tallyrank.BM25, docs({n}, {length}), {str(path)!r}, memory=1 << 20)
grown = (guard.memguard_peak() - before) / 2**20
corpus = list(docs({n}, {length}))
one = tallyrank.BM25()
one.set_model(corpus)
built = index.load({str(path)!r})
queries = [["w1", "w7"], ["w49999"], ["w3", "w3", "absent"]]
same = [built.get_scores(queries) == one.get_scores(queries),
        built.get_topk(queries, 10) == one.get_topk(queries, 10),
        built.dl == one.dl, built.avgdl == one.avgdl]
print(json.dumps([grown, same]))
"""
    )
    assert proc.returncode == 0, proc.stderr
    grown, same = json.loads(proc.stdout)
    assert same == [True] * 4
    assert grown < 1 + 32, grown  # MiB


def test_the_next_build_removes_what_a_killed_build_left(isolated, tmp_path):
    """A build killed while it spills leaves its folder; the next build into
    the same folder removes it, and nothing else: not a build's folder whose
    lock is held (a build running), one without a lock, nor a link."""
    proc = isolated(
        LONG_DOCS
        + f"""
import os, signal
import tallyrank, tallyrank.index as index
def killed():
    for i, doc in enumerate(docs(400, 1000)):
        if i == 300:
            os.kill(os.getpid(), signal.SIGKILL)
        yield doc
index.build(tallyrank.BM25, killed(), {str(tmp_path / "m.idx")!r}, memory=1 << 16)
"""
    )
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    (left,) = [p for p in tmp_path.iterdir() if p.name.startswith(".tallyrank-build-")]
    assert len(list(left.iterdir())) > 2  # the lock and spilled parts
    import fcntl

    running = tmp_path / ".tallyrank-build-running"
    running.mkdir()
    held = open(running / "lock", "w")
    fcntl.flock(held, fcntl.LOCK_EX)
    unlocked = tmp_path / ".tallyrank-build-unlocked"
    unlocked.mkdir()
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "lock").write_text("kept")
    (tmp_path / ".tallyrank-build-link").symlink_to(victim)
    proc = isolated(
        f"""
import tallyrank, tallyrank.index as index
index.build(tallyrank.BM25, [["a"], ["b"]], {str(tmp_path / "m.idx")!r})
"""
    )
    held.close()
    assert proc.returncode == 0, proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        ".tallyrank-build-link",
        ".tallyrank-build-running",
        ".tallyrank-build-unlocked",
        "m.idx",
        "victim",
    ]
    assert (victim / "lock").read_text() == "kept"
    assert index.load(tmp_path / "m.idx").doc_n == 2


def test_build_of_nothing_and_with_a_progress_bar(tmp_path, capsys):
    index.build(tallyrank.BM25, [], tmp_path / "empty.idx")
    assert index.load(tmp_path / "empty.idx").doc_n == 0
    index.build(tallyrank.BM25, CORPUS, tmp_path / "p.idx", progress=True)
    assert "120" in capsys.readouterr().err
    assert_same(index.load(tmp_path / "p.idx"), CORPUS)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: index.delete(m, [120]), IndexError, "document 120"),
        (lambda m: index.delete(m, [-1]), IndexError, "document -1"),
        (lambda m: index.delete(m, [3, 4, 3]), ValueError, "3"),
        (lambda m: index.delete(m, ["1"]), TypeError, None),
        (lambda m: index.add(m, [["ok"], "not a list of tokens", 5]), TypeError, None),
        (lambda m: index.add(m, [["ok"], [1]]), TypeError, None),
        (lambda m: index.add(tallyrank.Base(), [["a"]]), TypeError, "Base"),
        (lambda m: index.add([], [["a"]]), TypeError, "list"),
        (lambda m: index.build(tallyrank.BM25, CORPUS, "/nonexistent/x.idx"), OSError, None),
        (lambda m: index.build(tallyrank.BM25, CORPUS, "x.idx", q=1), TypeError, "'q'"),
        (lambda m: index.build(int, CORPUS, "x.idx"), TypeError, None),
    ],
)
def test_refused_calls_change_nothing(call, error, message):
    m = built(tallyrank.BM25L, CORPUS)
    with pytest.raises(error, match=message):
        call(m)
    assert_same(m, CORPUS)


def test_delete_refuses_a_number_as_it_reads_it(isolated):
    """Endless or huge doc_ids, for a model and for a sharded one, in a
    process allowed little more memory than it holds: the first number out
    of range or repeated is refused at once, and nothing changes."""
    proc = isolated(
        """
import itertools, json, resource
import tallyrank, tallyrank.index as index
from tallyrank.distributed import InProcess, ShardedModel
docs = [[f"t{i % 4}", f"t{i % 3}"] for i in range(10)]
m = tallyrank.BM25()
m.set_model(docs)
sharded = ShardedModel(tallyrank.BM25, [docs[:4], docs[4:]], InProcess())
want = m.get_topk([["t1"], ["t2", "t0"]], 10)
held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + (512 << 20), resource.RLIM_INFINITY))
out = []
for delete in (lambda ids: index.delete(m, ids), sharded.delete):
    for ids in (range(10**9), itertools.count(), itertools.repeat(3), iter([9, 2, -1])):
        try:
            delete(ids)
        except (IndexError, ValueError) as e:
            out.append(f"{type(e).__name__}: {e}")
    out.append([x.get_topk([["t1"], ["t2", "t0"]], 10) == want for x in (m, sharded)])
print(json.dumps(out))
"""
    )
    assert proc.returncode == 0, proc.stderr
    refusals = [
        "IndexError: document 10 is not among the 10 documents",
        "IndexError: document 10 is not among the 10 documents",
        "ValueError: document 3 is given twice",
        "IndexError: document -1 is not among the 10 documents",
    ]
    assert json.loads(proc.stdout) == [*refusals, [True, True]] * 2


def test_changes_are_refused_while_the_model_is_read(isolated):
    """A change from a signal handler while a batch holds the model is
    refused at once, and the batch answers from the model as it was."""
    proc = isolated(
        """
import json, signal, time
import tallyrank, tallyrank.arrays as arrays, tallyrank.index as index
docs = [[f"t{(i * 7 + j) % 400}" for j in range(i % 9 + 1)] for i in range(20000)]
m = tallyrank.BM25Plus()
m.set_model(docs)
queries = [[f"t{i % 400}", f"t{i * 3 % 400}"] for i in range(16000)]
want = m.get_topk(queries, 3)
start = time.perf_counter()
arrays.get_topk(m, queries, 3, threads=2)
took = time.perf_counter() - start  # the signal halfway: past reading the queries, in the scoring
out = {}
def refused(change):
    try:
        change()
    except RuntimeError as e:
        return str(e)
def handler(sig, frame):
    out["add"] = refused(lambda: index.add(m, [["t1"]]))
    out["delete"] = refused(lambda: index.delete(m, [0]))
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, took / 2)
scores, numbers = arrays.get_topk(m, queries, 3, threads=2)
out["same"] = numbers.tolist() == want[1] and m.doc_n == len(docs)
print(json.dumps(out))
"""
    )
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got["same"] is True
    assert got["add"].startswith("model in use") and got["delete"].startswith("model in use")


KILLER = """
import os, signal, sys, time
time.sleep(1.5)
open(sys.argv[2], "w").write(repr(time.monotonic()))
os.kill(int(sys.argv[1]), signal.SIGINT)
"""


@pytest.mark.parametrize("work", ["add", "build", "save"])
def test_ctrl_c_stops_the_work_and_leaves_everything_as_it_was(isolated, tmp_path, work):
    """SIGINT from another process while the work runs (repeated until the
    signal lands in one): the model or the file is as the last finished call
    left it, nothing temporary is left, and the call stops soon after. A
    signal that lands as a call returns finds its work done: then the model
    or the file is the finished call's."""
    target = tmp_path / "m.idx"
    sent = tmp_path / "sent"
    code = f"""
import hashlib, json, os, subprocess, sys, time
import tallyrank, tallyrank.index as index
docs = [[f"t{{(i * 7 + j) % 5000}}" for j in range(i % 30 + 1)] for i in range(60000)]
def digest():
    if {work!r} != "add":  # each file has an id of its own: what the file holds
        loaded = index.load({str(target)!r})
        return [loaded.doc_n, loaded.get_topk([["t1", "t8"], ["t99"]], 5)]
    return hashlib.sha256(open({str(target)!r}, "rb").read()).hexdigest()
def work():
    if {work!r} == "add":
        index.add(m, docs)
    elif {work!r} == "build":
        index.build(tallyrank.BM25, docs, {str(target)!r}, memory=1 << 20)
    else:  # over the file: appended to, and written anew once dead outweighs live
        index.save(big, {str(target)!r})
m = tallyrank.BM25()
m.set_model(docs[:1000])
big = tallyrank.BM25()
big.set_model(docs * 3)
index.save(big if {work!r} == "save" else m, {str(target)!r})
killer = subprocess.Popen([sys.executable, "-c", {KILLER!r}, str(os.getpid()), {str(sent)!r}])
n, file = m.doc_n, digest()
try:
    while True:
        work()
        n, file = m.doc_n, digest()
except KeyboardInterrupt:
    late = time.monotonic()
killer.wait()
late -= float(open({str(sent)!r}).read())
os.unlink({str(sent)!r})
now = [m.doc_n, digest()]
work()  # to the end: what the interrupted call leaves had it finished
print(json.dumps({{"late": late, "now": now, "before": [n, file],
                  "finished": [n + len(docs) if {work!r} == "add" else n, digest()],
                  "left": sorted(os.listdir({str(tmp_path)!r}))}}))
"""
    proc = isolated(code, timeout=300)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got["left"] == ["m.idx"], got
    if work == "add":  # the file is never written
        assert got["now"] in (
            [got["before"][0], got["before"][1]],
            [got["finished"][0], got["before"][1]],
        ), got
    else:  # the old file or the whole new one (for a save, the same model)
        assert got["now"][1] in (got["before"][1], got["finished"][1]), got
    assert got["late"] < 0.5, got  # about 50 ms when idle; slack for a loaded machine


def test_ctrl_c_stops_a_delete_on_several_threads_and_leaves_the_model_as_it_was(
    isolated, tmp_path
):
    """SIGINT from another process while deletes rewrite a segment of
    megabytes on four threads: the model is the one before the interrupted
    delete or, when the signal lands as it returns, the one after it (a
    build of the documents left), and the call stops soon after."""
    sent = tmp_path / "sent"
    code = f"""
import json, subprocess, sys, time
import tallyrank, tallyrank.index as index
index._cores = lambda: 4
docs = [[f"t{{(i * 7 + j) % 50000}}" for j in range(i % 60 + 1)] for i in range(120000)]
QUERIES = [["t1", "t8"], ["t99"], ["t49999", "t3"]]
def state(model):
    return [model.doc_n, model.get_topk(QUERIES, 5)]
m = tallyrank.BM25()
m.set_model(docs)
alive = list(range(len(docs)))
killer = subprocess.Popen([sys.executable, "-c", {KILLER!r}, str(os.getpid()), {str(sent)!r}])
try:
    while True:
        index.delete(m, range(0, len(alive), 1000))
        alive = [a for i, a in enumerate(alive) if i % 1000]
except KeyboardInterrupt:
    late = time.monotonic()
killer.wait()
late -= float(open({str(sent)!r}).read())
now = state(m)
rest = [a for i, a in enumerate(alive) if i % 1000]
after = tallyrank.BM25()
after.set_model([docs[a] for a in rest])
# the model before the interrupted delete: a build of the documents alive then
kept = tallyrank.BM25()
kept.set_model([docs[a] for a in alive])
print(json.dumps({{"late": late, "now": now, "before": state(kept), "after": state(after),
                  "n": [len(alive), len(rest)]}}))
"""
    proc = isolated("import os\n" + code, timeout=300)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    if got["now"][0] == got["n"][0]:  # the interrupted delete changed nothing
        assert got["now"] == got["before"], got
    else:
        assert got["now"] == got["after"] and got["now"][0] == got["n"][1], got
    assert got["late"] < 0.5, got


def test_a_kill_during_a_save_after_an_add_leaves_the_old_or_the_new_model(isolated, tmp_path):
    """SIGKILL at random points while a changed model is saved over its own
    file: every time, the file loads as the old model or the new one."""
    target = tmp_path / "m.idx"
    old = make_corpus(4, 600, words=200)
    new = old + make_corpus(5, 600, words=200)
    index.save(built(tallyrank.BM25, old), target)
    added = tmp_path / "added.json"
    added.write_text(json.dumps(new[len(old) :]))
    code = f"""
import json, tallyrank.index as index
m = index.load({str(target)!r})
index.add(m, json.load(open({str(added)!r})))
print("ready", flush=True)
while True:
    index.save(m, {str(target)!r})
"""
    rnd = random.Random(3)
    seen = set()
    original = target.read_bytes()
    for _ in range(6):
        target.write_bytes(original)  # each save goes over the old model's file
        proc = subprocess.Popen(
            [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        assert proc.stdout.readline().strip() == b"ready"
        time.sleep(rnd.uniform(0.0, 0.3))
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        m = index.load(target)
        seen.add(m.doc_n)
        assert_same(m, old if m.doc_n == len(old) else new)
    assert seen <= {len(old), len(new)}


# --- saving over the file a model came from ----------------------------------------


@pytest.fixture
def grown(tmp_path):
    """A BM25 file and its model, loaded from it, with 1 % more documents:
    large enough that appending beats writing anew."""
    corpus = make_corpus(6, 4000, words=400)
    path = tmp_path / "m.idx"
    index.save(built(tallyrank.BM25, corpus), path)
    m = index.load(path)
    more = make_corpus(7, 40, words=500)
    index.add(m, more)
    return path, m, corpus, corpus + more


def inode(path):
    return path.stat().st_ino


@pytest.mark.parametrize(
    "mmap, cls",
    [
        pytest.param(
            mmap,
            cls,
            id=f"{mmap}-{cls.__module__}.{cls.__name__}",
            # read into memory, two classes stand for all in the quick run
            marks=[] if mmap or cls in (tallyrank.BM25, counts.Lucene) else [pytest.mark.heavy],
        )
        for mmap in (True, False)
        for cls in CLASSES
    ],
)
def test_saves_over_its_own_file_append_the_change(tmp_path, cls, mmap):
    """Adds and deletes saved over the model's own file (mapped or read): an
    add appends to it (the file keeps its inode and grows by about the
    change), a delete rewrites the segments it touches; the file loads as
    set_model on the resulting corpus after every step."""
    corpus = make_corpus(8, 3000, words=300)
    path = tmp_path / "m.idx"
    index.save(built(cls, corpus), path)
    first, size = inode(path), path.stat().st_size
    m = index.load(path, mmap=mmap)
    steps = [("add", make_corpus(9, 30, words=350)), ("add", [[], ["w1"]]), ("delete", [5, 2999])]
    for step, arg in steps:
        if step == "add":
            index.add(m, arg)
            corpus = corpus + arg
        else:
            index.delete(m, arg)
            corpus = [d for i, d in enumerate(corpus) if i not in arg]
        before = path.stat().st_size
        index.save(m, path)
        assert_same(index.load(path, mmap=mmap), corpus)
        if step == "add":
            assert inode(path) == first
            assert path.stat().st_size - before < size / 4, "only the change is written"
    assert index.verify(path) is None
    assert_same(m, corpus)  # the model saved is as it was


def test_a_model_saved_anew_appends_next_time(tmp_path):
    """A built model saved to a new file knows its segments are there: the
    next save after an add appends."""
    corpus = make_corpus(10, 3000, words=300)
    m = built(tallyrank.BM25T, corpus)
    path = tmp_path / "m.idx"
    index.save(m, path)
    first, size = inode(path), path.stat().st_size
    for i in range(3):
        index.add(m, [["w1", f"new{i}"]])
        index.save(m, path)
    assert inode(path) == first and path.stat().st_size < 2 * size
    assert_same(index.load(path), corpus + [["w1", f"new{i}"] for i in range(3)])


def test_dead_bytes_are_dropped_by_writing_anew(grown):
    """Deletes rewrite segments; once the bytes no state uses outweigh the
    live ones, a save writes the file anew (a new inode), so the file stays
    within about twice what a fresh save writes."""
    path, m, _, corpus = grown
    inodes = {inode(path)}
    for _ in range(6):
        index.delete(m, [0])
        corpus = corpus[1:]
        index.save(m, path)
        inodes.add(inode(path))
        fresh = path.parent / "fresh.idx"
        index.save(index.load(path, mmap=False), fresh)
        assert path.stat().st_size <= 2.2 * fresh.stat().st_size
    assert len(inodes) > 1
    assert_same(index.load(path), corpus)


@pytest.mark.parametrize("work", ["save", "build", "compaction"])
@pytest.mark.parametrize("mode", [0o600, 0o640])
def test_saves_that_write_anew_keep_the_mode_and_owner(isolated, tmp_path, work, mode):
    """A file chmod 600 (and, as root, of another owner) stays so when a
    save writes it anew: a save of another model over it, a build over it,
    a save over the model's own file once it is mostly dead."""
    path = tmp_path / "m.idx"
    index.save(built(tallyrank.BM25, CORPUS), path)
    path.chmod(mode)
    owner = (1234, 5678) if os.geteuid() == 0 else None
    if owner:
        os.chown(path, *owner)
    before = inode(path)
    proc = isolated(
        f"""
import tallyrank, tallyrank.index as index
path = {str(path)!r}
if {work!r} == "save":
    other = tallyrank.BM25()
    other.set_model([["x"], ["y"]])
    index.save(other, path)
elif {work!r} == "build":
    index.build(tallyrank.BM25, [["x"], ["y"]], path)
else:
    m = index.load(path)
    index.delete(m, range(1, m.doc_n - 1))
    index.save(m, path)
"""
    )
    assert proc.returncode == 0, proc.stderr
    st = path.stat()
    assert inode(path) != before  # written anew
    assert stat.S_IMODE(st.st_mode) == mode
    if owner:
        assert (st.st_uid, st.st_gid) == owner
    assert index.load(path).doc_n == 2


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600)])
def test_new_index_files_get_the_umasks_mode(isolated, tmp_path, umask, mode):
    proc = isolated(
        f"""
import os
import tallyrank, tallyrank.index as index
os.umask({umask})
m = tallyrank.BM25()
m.set_model([["x"], ["y"]])
index.save(m, {str(tmp_path / "saved.idx")!r})
index.build(tallyrank.BM25, [["x"]], {str(tmp_path / "built.idx")!r})
"""
    )
    assert proc.returncode == 0, proc.stderr
    for name in ("saved.idx", "built.idx"):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == mode


def test_models_mapping_the_file_read_on_while_saves_append(grown):
    """Another model mapping the file answers as before through appends and
    through the file being written anew."""
    path, m, old, corpus = grown
    reader = index.load(path)
    want = answers(reader)
    for i in range(8):
        index.add(m, [[f"x{i}"]] * 5)
        corpus = corpus + [[f"x{i}"]] * 5
        index.delete(m, [i])
        corpus = corpus[:i] + corpus[i + 1 :]
        index.save(m, path)
        assert ref.bits_equal(answers(reader), want)
    assert_same(reader, old)
    assert_same(index.load(path), corpus)


def test_other_files_are_written_anew(grown, tmp_path):
    """A copy of the file, a file another save holds locked, a file of
    another class: each is written anew, never appended to with the
    segments of the file the model came from."""
    import fcntl
    import shutil

    path, m, _, corpus = grown
    copy = tmp_path / "copy.idx"
    shutil.copyfile(path, copy)
    first = inode(copy)
    index.save(m, copy)
    assert inode(copy) != first
    assert_same(index.load(copy), corpus)

    first = inode(path)
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        index.save(m, path)
    assert inode(path) != first
    assert_same(index.load(path), corpus)

    other = tallyrank.BM25L()
    other.set_model(corpus)
    first = inode(path)
    index.save(other, path)
    assert inode(path) != first
    assert_same(index.load(path, cls=tallyrank.BM25L), corpus)


def heads(path):
    """The generations in the two heads of a version 4 file."""
    data = path.read_bytes()
    return [int.from_bytes(data[at + 928 : at + 936], "little") for at in (0, 960)]


def test_the_newest_sound_head_is_the_state(grown):
    """A head torn by a crash leaves the one before as the state; bytes an
    unfinished save appended after the state are ignored."""
    path, m, old, new = grown
    index.save(m, path)
    assert heads(path) == [1, 2]
    data = bytearray(path.read_bytes())
    with open(path, "ab") as f:  # an append that never got its head
        f.write(b"\xff" * 5000)
    assert_same(index.load(path), new)
    data[960 + 100] ^= 0x40  # the newer head torn
    path.write_bytes(data)
    assert_same(index.load(path), old)
    index.save(m, path)  # appended after the torn head's state, in its place
    assert heads(path)[1] == 2
    assert_same(index.load(path), new)
    data[100] ^= 0x40  # both heads torn
    path.write_bytes(data)
    with pytest.raises(ValueError, match="header checksum mismatch.*in both heads"):
        index.load(path)


def test_a_kill_during_appending_saves_leaves_a_state_that_was_saved(isolated, tmp_path):
    """SIGKILL at random points while a model adds and saves over its own
    file again and again (each save appending): the file loads as the model
    of one of the saves, the last one begun or one before, bit for bit."""
    target = tmp_path / "m.idx"
    corpus = make_corpus(11, 3000, words=300) + make_corpus(12, 2000, words=400)
    start, step = 3000, 10
    index.save(built(tallyrank.BM25, corpus[:start]), target)
    docs = tmp_path / "docs.json"
    docs.write_text(json.dumps(corpus))
    code = f"""
import json, tallyrank.index as index
corpus = json.load(open({str(docs)!r}))
m = index.load({str(target)!r})
print("ready", flush=True)
for at in range({start}, len(corpus), {step}):
    index.add(m, corpus[at : at + {step}])
    index.save(m, {str(target)!r})
"""
    rnd = random.Random(4)
    original = target.read_bytes()
    seen = set()
    for _ in range(5):
        target.write_bytes(original)
        proc = subprocess.Popen(
            [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        assert proc.stdout.readline().strip() == b"ready"
        time.sleep(rnd.uniform(0.0, 0.25))  # 200 saves take about as long
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        m = index.load(target)
        assert (m.doc_n - start) % step == 0, m.doc_n
        seen.add(m.doc_n)
        assert_same(m, corpus[: m.doc_n])
    assert len(seen) > 1, seen


def test_saves_show_the_bytes_written_on_a_progress_bar(grown, capsys):
    """Anew and appending: the bar ends at the bytes the save wrote."""
    path, m, _, corpus = grown
    fresh = path.parent / "fresh.idx"
    index.save(m, fresh, progress=True)
    size = fresh.stat().st_size
    assert f"{size / 1000:.1f}kB" in capsys.readouterr().err
    before = path.stat().st_size
    index.save(m, path, progress=True)
    grew = path.stat().st_size - before
    err = capsys.readouterr().err
    assert "save:" in err and grew < size / 4
    assert_same(index.load(path), corpus)
    index.save(m, path)
    assert capsys.readouterr().err == ""
