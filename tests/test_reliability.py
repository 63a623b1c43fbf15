"""Objects used before __init__, re-entrant calls, interrupted calls and
requests that cannot fit: refused with an error, never a crash or a torn
model. Whatever could crash runs in a subprocess."""

import json
import re

import pytest

IN_USE = (
    "model in use: it cannot be changed while it is being read, saved or changed, "
    "nor read while it is being changed"
)


def run_json(isolated, code, timeout=600):
    """Runs `code` in a fresh interpreter; its last stdout line is JSON."""
    proc = isolated(code, timeout=timeout)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- objects whose __init__ has not run, or whose class was changed -------------------

# Every method and attribute of a class, and every module function that takes
# a model, called on `obj`: what each raises.
PROBE = r"""
import json, os, tempfile, tallyrank, tallyrank.arrays, tallyrank.index
from tallyrank import _core

shards = _core._shards
path = os.path.join(tempfile.mkdtemp(), "m.pkl")
sound = tallyrank.BM25()
sound.set_model([["a"], ["b"]])
merged = shards.merge_statistics([shards.statistics(sound)])
packed = shards.pack_queries([["a"]])
MODULE = {
    "index.save": lambda m: tallyrank.index.save(m, path + ".idx"),
    "index class_name": lambda m: tallyrank.index._index.class_name(m),
    "arrays.get_scores": lambda m: tallyrank.arrays.get_scores(m, [["a"]]),
    "arrays.get_topk": lambda m: tallyrank.arrays.get_topk(m, [["a"]], 1),
    "shards.build": lambda m: shards.build(m, [["a"]]),
    "shards.statistics": lambda m: shards.statistics(m),
    "shards.install": lambda m: shards.install(m, merged, 0),
    "shards.bm25t_sums": lambda m: shards.bm25t_sums(m, None),
    "shards.finish": lambda m: shards.finish(m, None, merged, 0),
    "shards.settle": lambda m: shards.settle(m, shards.statistics(sound), [], 0),
    "shards.top": lambda m: shards.top(m, packed, 1),
    "shards.sparse": lambda m: shards.sparse(m, packed),
    "shards.dense": lambda m: shards.dense(m, packed),
}
SET_TF = {"Base": 2, "TFIDF": 0, "BM25": 2, "BM11": 1, "BM15": 1, "BM25L": 3,
          "BM25Plus": 3, "BM25T": 4}
ARGS = {
    "init": lambda c: ([["a"]],), "set_idf": lambda c: (), "get_scores": lambda c: ([["a"]],),
    "get_topk": lambda c: ([["a"]], 1), "get_topk_docs": lambda c: ([["a"]], ["d"], 1),
    "save_corpus": lambda c: (path, ["d"]), "load_corpus": lambda c: (path,),
    "set_tf": lambda c: (1.0,) * SET_TF[c.__name__],
    "set_model": lambda c: ([["a"]],) + ((1.0, 1.0) if c is tallyrank.Base else ()),
    "save_model": lambda c: (path,), "load_model": lambda c: (path,),
    "compute_optimal_k": lambda c: ("a", 1.5, 0.0, 0.05, 10),
}

def probe(obj, cls):
    out = {}
    for name in [n for n in dir(cls) if not n.startswith("_")]:
        member = getattr(cls, name)
        if isinstance(member, property):
            value = getattr(cls(), name)
            calls = {"get " + name: lambda: getattr(obj, name),
                     "set " + name: lambda: setattr(obj, name, value)}
        else:
            calls = {name: lambda: getattr(obj, name)(*ARGS[name](cls))}
        calls.update({what: lambda f=f: f(obj) for what, f in MODULE.items()})
        for what, call in calls.items():
            try:
                call()
                out[what] = "no error"
            except Exception as e:
                out[what] = f"{type(e).__name__}: {e}"
    return out
"""

UNINITIALISED = (
    PROBE
    + r"""
results = {}
for cls in [tallyrank.Base, tallyrank.TFIDF, tallyrank.BM25, tallyrank.BM11, tallyrank.BM15,
            tallyrank.BM25L, tallyrank.BM25Plus, tallyrank.BM25T]:
    results[cls.__name__ + " __new__"] = probe(cls.__new__(cls), cls)

    class Early(cls):
        def __init__(self):
            self.before = probe(self, cls)
            super().__init__()

    early = Early()
    results[cls.__name__ + " subclass"] = early.before
    early.init([["a"]])
    results[cls.__name__ + " afterwards"] = early.doc_n
print(json.dumps(results))
"""
)


def test_objects_used_before_init_raise_type_error(isolated):
    results = run_json(isolated, UNINITIALISED)
    for key, calls in results.items():
        name, how = key.split()
        if how == "afterwards":
            assert calls == 1, key
            continue
        owner = f"tallyrank.{name}" if how == "__new__" else "Early"
        assert len(calls) >= 14 + 12, key
        for call, outcome in calls.items():
            assert (
                outcome == f"TypeError: {owner} object is not initialised: call __init__ first"
            ), (key, call)


CLASS_CHANGED = (
    PROBE
    + r"""
import gc

corpus = [["a", "b"], ["b", "c", "c"], ["a"], []]
queries = [["a"], ["c", "b", "zz"]]

def built(cls):
    m = cls()
    if cls is tallyrank.Base:
        m.init(corpus)
        m.set_idf()
    else:
        m.set_model(corpus)
    return m

results = {}
for made, given in PAIRS:
    m = built(getattr(tallyrank, made))
    before = repr((m.get_scores(queries), m.get_topk(queries, 2), m.tf))
    m.__class__ = getattr(tallyrank, given)
    results[made + " " + given] = probe(m, getattr(tallyrank, given))
    m.__class__ = getattr(tallyrank, made)  # back as it was made: the same model
    assert repr((m.get_scores(queries), m.get_topk(queries, 2), m.tf)) == before
    m.__class__ = getattr(tallyrank, given)
    del m  # freed as the class it was made as
    gc.collect()
print(json.dumps(results))
"""
)

PAIRS = [
    ("BM25", "BM25T"),
    ("BM25T", "BM25"),
    ("Base", "BM25L"),
    ("BM25L", "Base"),
    ("TFIDF", "BM25Plus"),
    ("BM25Plus", "TFIDF"),
    ("BM11", "BM15"),
]


def test_class_assignment_between_models_is_refused_on_use(isolated):
    """`m.__class__ = OtherModel` is accepted by Python (the classes share a
    layout), but the C++ object stays what it was made as: every method,
    attribute and module function refuses it, and it answers as before once
    its class is back."""
    results = run_json(isolated, f"PAIRS = {PAIRS!r}\n" + CLASS_CHANGED)
    assert len(results) == len(PAIRS)
    for key, calls in results.items():
        made, given = key.split()
        assert len(calls) >= 14 + 12, key
        for call, outcome in calls.items():
            assert outcome == (
                f"TypeError: tallyrank.{given} object holds a tallyrank.{made} model: its "
                "__class__ was assigned, and a model can only be used as the class it was made as"
            ), (key, call)


# --- re-entrant calls: finalizers and threads --------------------------------------

REENTRANT = r"""
import gc, json, os, sys, tempfile, tallyrank

A = [["a", "b", "c"]] * 60 + [["d", "é"]] * 40
B = [["x", "y"], ["y"]] * 20
FIELDS = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "k", "b"]
tmp = tempfile.mkdtemp()

def state(m):
    return {f: getattr(m, f) for f in FIELDS}

models, files = [], []
for corpus in (A, B):
    m = tallyrank.BM25()
    m.set_model(corpus)
    models.append(m)
    files.append(os.path.join(tmp, f"{len(files)}.pkl"))
    m.save_model(files[-1])
states = [state(m) for m in models]

def run(change, read):
    m = tallyrank.BM25()
    m.set_model(A)
    turn = [0]
    refusals = []
    changes = {
        "set_model": lambda: m.set_model((A, B)[turn[0] % 2]),
        "load_model": lambda: m.load_model(files[turn[0] % 2]),
        "assign tf": lambda: setattr(m, "tf", states[turn[0] % 2]["tf"]),
        "read tf": lambda: m.tf,
    }
    reads = {
        "tf": lambda: m.tf,
        "freq": lambda: m.freq,
        "df": lambda: m.df,
        "get_scores": lambda: m.get_scores([["a", "x"], ["y", "é"]] * 20),
        "get_topk_docs": lambda: m.get_topk_docs([["a", "x"]] * 40, ["t"] * len(A), 2),
        "save_model": lambda: m.save_model(os.path.join(tmp, "saved.pkl")),
        "load_model": lambda: m.load_model(files[turn[0] % 2]),
    }
    allowed = {
        "tf": [s["tf"] for s in states], "freq": [s["freq"] for s in states],
        "df": [s["df"] for s in states],
        "get_scores": [x.get_scores([["a", "x"], ["y", "é"]] * 20) for x in models],
        "get_topk_docs": [x.get_topk_docs([["a", "x"]] * 40, ["t"] * len(A), 2) for x in models],
    }

    class Bomb:
        def __del__(self):
            turn[0] += 1
            try:
                changes[change]()
            except RuntimeError as e:
                refusals.append(str(e))
            bomb()

    def bomb():
        b = Bomb()
        b.cycle = b

    inconsistent = 0
    bomb()
    gc.set_threshold(1)
    try:
        for _ in range(40):
            out = reads[read]()
            if read == "save_model":
                loaded = tallyrank.BM25()
                loaded.load_model(os.path.join(tmp, "saved.pkl"))
                inconsistent += state(loaded) not in states
            elif read == "load_model":
                pass
            else:
                inconsistent += out not in allowed[read]
            if change != "assign tf":
                inconsistent += state(m) not in states
    finally:
        gc.set_threshold(700)
        gc.collect()
    return {"inconsistent": inconsistent, "refused": len(refusals),
            "messages": sorted(set(refusals))}

print(json.dumps(run(*sys.argv[1:])))
"""


@pytest.mark.parametrize(
    "change, read",
    [
        ("set_model", "tf"),
        ("set_model", "freq"),
        ("set_model", "df"),
        ("set_model", "get_scores"),
        ("set_model", "get_topk_docs"),
        ("set_model", "save_model"),
        ("load_model", "tf"),
        ("load_model", "save_model"),
        ("assign tf", "tf"),
        ("read tf", "load_model"),
    ],
)
def test_finalizer_that_uses_the_model_during_a_call_is_refused(isolated, change, read):
    """A finalizer run by the garbage collector in the middle of a read (or a
    load) changes (or reads) the same model: refused with the one message;
    every read and every saved file is one of the two models."""
    code = "import sys; sys.argv[1:] = " + repr([change, read]) + "\n" + REENTRANT
    result = run_json(isolated, code)
    assert result["inconsistent"] == 0
    assert result["refused"] > 0
    assert result["messages"] == [IN_USE]


TWO_THREADS = r"""
import gc, json, os, tempfile, threading, warnings, tallyrank

warnings.simplefilter("ignore", ResourceWarning)
A = [["a", "b", "c"]] * 200 + [["d", "e"]] * 300
B = [["x", "y"]] * 50
tmp = tempfile.mkdtemp()
a, b, m = tallyrank.BM25(), tallyrank.BM25(), tallyrank.BM25()
a.set_model(A)
b.set_model(B)
m.set_model(A)
tfs = [a.tf, b.tf]
out = {"inconsistent": 0, "refused": [0, 0], "done": [0, 0], "messages": set()}

def garbage():
    # the only garbage: an unclosed file in a cycle, whose finalizer
    # releases the interpreter lock while it closes the file
    f = open(os.devnull)
    f.cycle = f

def refused(who, e):
    out["refused"][who] += 1
    out["messages"].add(str(e))

def reader():
    for i in range(150):
        garbage()
        try:
            tf = m.tf
            path = os.path.join(tmp, f"{i % 2}.pkl")
            m.save_model(path)
        except RuntimeError as e:
            refused(0, e)
            continue
        loaded = tallyrank.BM25()
        loaded.load_model(path)
        out["inconsistent"] += tf not in tfs or loaded.tf not in tfs
        out["done"][0] += 1

def writer():
    for i in range(1500):
        garbage()
        try:
            m.set_model(A if i % 2 else B)
            out["done"][1] += 1
        except RuntimeError as e:
            refused(1, e)

gc.set_threshold(5)
threads = [threading.Thread(target=reader), threading.Thread(target=writer)]
for t in threads:
    t.start()
for t in threads:
    t.join()
out["messages"] = sorted(out["messages"])
print(json.dumps(out))
"""


def test_two_threads_read_save_and_rebuild_one_model(isolated):
    result = run_json(isolated, TWO_THREADS)
    assert result["inconsistent"] == 0
    assert sum(result["refused"]) > 0 and sum(result["done"]) > 0
    assert result["messages"] == [IN_USE]


# --- interrupted calls ----------------------------------------------------------------

INTERRUPTS = r"""
import json, os, pickle, signal, tempfile, time, tallyrank

N = 150_000
vocab = [f"w{i}" for i in range(60_000)]
corpus = [vocab[i % 50_000:i % 50_000 + 20] for i in range(N)]
queries = [[f"w{(7 * i) % 2000}", f"w{(13 * i) % 2000 + 1}"] for i in range(40_000)]
tmp = tempfile.mkdtemp()

m = tallyrank.BM25()
m.set_model(corpus, 1.2, 0.6)
# few terms over many documents: tf rows that are long to read and to save
wide = tallyrank.BM25()
wide.doc_n = n = 1_000_000
wide.dl = [1] * n
wide.freq = [{}] * n
wide.avgdl = 1.0
wide.df = wide.idf = {f"t{i}": 1.0 for i in range(16)}
wide.set_tf(1.5, 0.75)
# set_tf's cost follows the documents: enough of them to outlast the timer
# on a fast machine
tall = tallyrank.BM25()
tall.doc_n = 6_000_000
tall.dl = [1] * tall.doc_n
tall.freq = [{}] * tall.doc_n
tall.avgdl = 1.0
tall.df = tall.idf = {f"t{i}": 1.0 for i in range(4)}
tall.set_tf(1.5, 0.75)
# a file long to load
path = os.path.join(tmp, "big.pkl")
row = {"k": 1.0, "b": 0.5, "dl": [1] * N, "avgdl": 1.0, "doc_n": N,
       "freq": [{"a": 1, "b": 2, "c": 3, "d": 4} for _ in range(N)], "df": {"a": 1.0},
       "tf": {f"t{i}": [float(i)] * N for i in range(8)}, "idf": {"a": 1.0}}
with open(path, "wb") as f:
    pickle.dump(row, f)
del row

def answers(x):
    return (x.doc_n, x.avgdl, x.dl, x.df, x.idf, x.k, x.b,
            x.get_scores([["w3", "w5", "t1"], ["w19", "t2"]]),
            x.get_topk([["w3"], ["w400", "w7"]], 5))

def answers_tall():
    # a sample: full score lists this long would slow every collection that follows
    return (tall.doc_n, tall.avgdl, tall.k, tall.b, tall.get_scores([["t0"]])[0][::99_991])

CALLS = {
    "set_model": lambda: m.set_model(corpus),
    "init": lambda: m.init(corpus),
    "set_tf": lambda: tall.set_tf(1.2, 0.7),
    "get_topk": lambda: m.get_topk(queries, 3),
    "get_topk_docs": lambda: m.get_topk_docs(queries, ["d"] * N, 3),
    "get_scores": lambda: m.get_scores(queries[:100]),
    "read tf": lambda: wide.tf,
    "read freq": lambda: m.freq,
    "save_model": lambda: wide.save_model(os.path.join(tmp, "saved.pkl")),
    "load_model": lambda: m.load_model(path),
    "assign freq": lambda: setattr(m, "freq", [{"a": 1, "b": 2}] * N * 6),
}
# SIGINT as Ctrl-C sends it, at a time the kernel keeps: an interval timer's
# handler raises it, and that handler runs at the call's first check. The
# shortest call takes about 35 ms on a fast machine.
signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
DELAY = 0.01
out = {}
for name, call in CALLS.items():
    before = (answers(m), answers(wide), answers_tall())
    signal.setitimer(signal.ITIMER_REAL, DELAY)
    start = time.monotonic()
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    latency = time.monotonic() - start - DELAY
    signal.setitimer(signal.ITIMER_REAL, 0)
    out[name] = {"outcome": outcome, "latency": latency,
                 "unchanged": (answers(m), answers(wide), answers_tall()) == before}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def interrupts(tmp_path_factory):
    import subprocess
    import sys

    proc = subprocess.run(
        [sys.executable, "-P", "-c", INTERRUPTS], capture_output=True, text=True, timeout=900
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "call",
    [
        "set_model",
        "init",
        "set_tf",
        "get_topk",
        "get_topk_docs",
        "get_scores",
        "read tf",
        "read freq",
        "save_model",
        "load_model",
        "assign freq",
    ],
)
def test_ctrl_c_stops_a_long_call_and_changes_nothing(interrupts, call):
    """Each call would run for a while; Ctrl-C 10 ms in stops it within half a
    second (the bound is loose for a busy machine: checks come every fraction
    of a millisecond of work), and the model answers as before."""
    result = interrupts[call]
    assert result["outcome"] == "interrupted"
    assert result["latency"] < 0.5
    assert result["unchanged"]


# --- messages -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.init([["a"], ["b", None]]), "corpus[1][1] is None, not a str or bytes"),
        (
            lambda m: m.init([["a", "\ud800"]]),
            "corpus[0][1] is a str that cannot be encoded as UTF-8 (lone surrogate)",
        ),
        (
            lambda m: m.set_model([["a"]] * 200_000 + [["b", 7]]),
            "corpus[200000][1] is 7, not a str or bytes",
        ),
        (lambda m: m.init(5), "corpus is 5, not a list of token lists"),
        (lambda m: m.get_scores([["a"], "b c"]), "queries[1] is 'b c', not a list of tokens"),
        (lambda m: m.get_topk([["a"]], -1), "n accepts an int from 0 to 2**64-1, not -1"),
        (
            lambda m: m.get_topk_docs([["a"]], ["x", b"y", 3.5], 1),
            "docs[2] is 3.5, not a str or bytes",
        ),
        (lambda m: m.set_model([["a"]], k="1"), "k accepts a float, not '1'"),
        (lambda m: setattr(m, "doc_n", -1), "doc_n accepts an int from 0 to 2**64-1, not -1"),
        (lambda m: setattr(m, "k", 10**400), "k accepts a float, not an int of 1329 bits"),
        (
            lambda m: setattr(m, "dl", [1, -1]),
            "dl accepts a list of ints from 0 to 2**32-1, not a list of 2 items",
        ),
        (
            lambda m: setattr(m, "tf", {"a": "x" * 100}),
            "tf accepts a dict of str to list of floats, not a dict of 1 item",
        ),
        (
            lambda m: setattr(m, "freq", [{"a": 1.5}]),
            "freq accepts a list of dicts of str to int from 0 to 2**32-1, not a list of 1 item",
        ),
        (lambda m: setattr(m, "idf", None), "idf accepts a dict of str to float, not None"),
    ],
)
def test_wrong_arguments_are_named(call, message):
    from tallyrank import BM25

    m = BM25()
    m.set_model([["a", "b"], ["b"]])
    before = (m.df, m.tf, m.doc_n, m.k)
    with pytest.raises(TypeError) as info:
        call(m)
    assert str(info.value) == "incompatible function arguments: " + message
    assert (m.df, m.tf, m.doc_n, m.k) == before


def test_bm25t_arguments_are_named():
    from tallyrank import BM25T

    m = BM25T()
    with pytest.raises(
        TypeError,
        match=r"^incompatible function arguments: max_iter accepts an "
        r"int from 0 to 2\*\*32-1, not 4294967296$",
    ):
        m.max_iter = 2**32
    with pytest.raises(TypeError, match=r": max_iter accepts .*, not -1$"):
        m.compute_optimal_k("w", 1.5, 0.0, 0.05, -1)


# --- memory ---------------------------------------------------------------------------

ADDRESS_LIMIT = r"""
import json, os, resource, tempfile, tallyrank

path = os.path.join(tempfile.mkdtemp(), "m.pkl")
small = tallyrank.BM25()
small.set_model([["a", "b"]])
small.save_model(path)
old = open(path, "rb").read()
scores = small.get_scores([["a"]])

wide = tallyrank.BM25()  # 16 rows of 10**6 weights: 640 MB to read as Python
wide.doc_n = n = 10**6
wide.avgdl = 1.0
wide.dl = [1] * n
wide.freq = [{}] * n
wide.df = wide.idf = {f"t{i}": 1.0 for i in range(16)}
wide.set_tf(1.5, 0.75)

in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (in_use + 300 * 2**20, resource.RLIM_INFINITY))
out = {}
for name, call in [("read", lambda: wide.tf), ("save", lambda: wide.save_model(path)),
                   ("scores", lambda: wide.get_scores([["t1"]] * 20)),
                   ("load", lambda: small.load_model(path))]:
    try:
        call()
        out[name] = "done"
    except MemoryError as e:
        out[name] = str(e)
out["file intact"] = open(path, "rb").read() == old
out["small unchanged"] = small.get_scores([["a"]]) == scores
print(json.dumps(out))
"""


def test_requests_past_the_address_space_limit_are_refused(isolated):
    """Refusals compare with what the process can still get (here RLIMIT_AS
    less the address space in use), and say what needs how much."""
    out = run_json(isolated, ADDRESS_LIMIT)
    room = r"but \d+\.\d (kB|MB) are available$"
    assert re.match(r"^reading tf needs 640\.0 MB " + room, out["read"])
    assert re.match(r"^save_model needs 704\.0 MB " + room, out["save"])  # with freq
    # 800 MB of results, the scorer's block (0.4 MB) and a score per document
    assert re.match(r"^get_scores needs 812\.4 MB " + room, out["scores"])
    assert out["file intact"] and out["load"] == "done"
    assert out["small unchanged"]


# Every place of the query decodes the row of "a" for itself: 480 MB of
# decoded rows over 200_000 documents that hold little else.
DECODED_ROWS = r"""
import json, os, resource, tallyrank
from tallyrank import arrays

m = tallyrank.BM25()
m.set_model([["a"]] * 200_000)
query = [["a"] * 200]
calls = {
    "arrays.get_scores": lambda: arrays.get_scores(m, query, threads=1),
    "arrays.get_topk": lambda: arrays.get_topk(m, query, 5, threads=1),
    "get_scores": lambda: m.get_scores(query),
    "get_topk": lambda: m.get_topk(query, 5),
}
arrays.get_topk(m, [["a"]], 1, threads=1)
in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (in_use + 300 * 2**20, resource.RLIM_INFINITY))
out = {}
for name, call in calls.items():
    try:
        call()
        out[name] = "done"
    except MemoryError as e:
        out[name] = str(e)
print(json.dumps(out))
"""


def test_rows_a_query_decodes_count_toward_its_refusal(isolated):
    """Refused before allocating, not failing partway with std::bad_alloc."""
    out = run_json(isolated, DECODED_ROWS)
    for name, message in out.items():
        what = "tallyrank.arrays" if name.startswith("arrays.") else name
        assert re.match(rf"^{what} needs \d+\.\d MB but \d+\.\d (kB|MB) are available$", message)
