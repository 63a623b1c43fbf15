"""atheris harness for load_model of every model class and load_corpus.

Input: one selector byte, then the file. The selector picks the reader and
whether the rest is the file itself (mutated model files, hand-made pickles,
arbitrary bytes) or drives a generator of model dicts, pickled in a random
protocol (shared references, odd values, wrong types).

    python fuzz/fuzz_files.py --make-seeds DIR   # seed corpus
    python fuzz/fuzz_files.py DIR -max_total_time=600 -timeout=10
"""

import math
import os
import pickle
import sys

import atheris

with atheris.instrument_imports():
    import common
    import gen
import tallyrank
from common import GUARD, MODELS, PHYS, SAFE_BYTES, WORK, MiB, call, guarded, watched_load

READERS = [(cls, "load_model") for cls in MODELS] + [(tallyrank.Base, "load_corpus")]
PARAMS = {  # the parameters each set_tf takes, and their attribute names
    tallyrank.TFIDF: [],
    tallyrank.BM25: ["k", "b"],
    tallyrank.BM11: ["k"],
    tallyrank.BM15: ["k"],
    tallyrank.BM25L: ["k", "b", "delta"],
    tallyrank.BM25Plus: ["k", "b", "delta"],
    tallyrank.BM25T: ["k", "b", "eps", "max_iter"],
}
# Weights and counts a model may list and still be read, saved and loaded
# again well within the hang limit.
SMALL_WEIGHTS = 2**18
recorder = common.Recorder("files")
FILE = os.path.join(WORK, "input.pkl")
SAVED = os.path.join(WORK, "saved.pkl")


# ---------------------------------------------------------------- structured files


@atheris.instrument_func
def model_dict(g, cls):
    """A model file's dict: the class's keys, mostly of the right types, with
    odd values, shared references and sometimes a key missing or extra."""
    d = {}
    for name in PARAMS.get(cls, []) + (["optk_set"] if cls is tallyrank.BM25T else []):
        d[name] = g.count() % 10**6 if name == "max_iter" else g.float()
    terms = [g.pick(["a", "b", "c", "é", "", "日本", "\udcff"]) for _ in range(g.int(0, 5))]
    n = g.count() if g.int(0, 3) == 0 else g.int(0, 6)
    rows = min(n, 64)
    d["dl"] = [g.int(0, 9) for _ in range(rows)]
    d["avgdl"] = g.float()
    d["doc_n"] = n
    doc = {t: g.int(0, 3) for t in terms}
    d["freq"] = (
        [doc] * min(n, g.count(), 2**18 if GUARD.active else 2**12)
        if g.int(0, 3) == 0
        else [{t: g.number() % 2**32 for t in terms[: g.int(0, len(terms))]} for _ in range(rows)]
    )
    d["df"] = {t: g.float() for t in terms}
    row = [g.float() for _ in range(g.int(0, rows))]
    d["tf"] = {t: row if g.bool() else [g.float() for _ in range(rows)] for t in terms}
    if g.int(0, 6) == 0 and GUARD.active:  # many keys sharing one long row (a memory test)
        shared = [g.float()] * g.int(0, 2**16)
        d["tf"] = {f"s{i}": shared for i in range(g.int(0, 2**14))}
    d["idf"] = {t: g.float() for t in terms}
    if cls is tallyrank.BM25T:
        d["optk_set"] = {t: g.float() for t in terms}
    if g.int(0, 63) == 0:  # thousands of terms of one unkeyed hash: a table probing by it hangs
        for t in gen.colliding(g.int(0, 2**15)):
            d["df"][t] = d["idf"][t] = 1.0
            d["tf"][t] = row
    for _ in range(g.int(0, 2)):  # a value of another type
        d[g.pick(list(d) + ["corpus"])] = g.plain()
    if g.int(0, 8) == 0:
        d.pop(g.pick(list(d)), None)
    if g.int(0, 4) == 0:
        d["corpus"] = [g.text() for _ in range(g.int(0, 5))] if g.bool() else g.plain()
    return d if g.int(0, 10) else g.pick([list(d.items()), [], None, 1.5, "x", (1, 2)])


def structured(data):
    fdp = atheris.FuzzedDataProvider(data)
    g = gen.Gen(fdp)
    cls, reader = READERS[g.int(0, len(READERS) - 1)]
    obj = model_dict(g, cls)
    try:
        blob = pickle.dumps(obj, g.int(0, 5))
    except (ValueError, TypeError, UnicodeEncodeError, RecursionError, OverflowError):
        return None
    return cls, reader, blob, g, listed(obj)


def listed(obj):
    """Weights and counts as the model lists them, shared values counted at
    every use: what reading tf or freq back, or saving, has to produce."""
    try:
        obj = dict(obj)  # as the reader takes it: a list of pairs is a dict too
    except (TypeError, ValueError):
        return 0
    total = 0
    for key in ("tf", "freq"):
        value = obj.get(key)
        items = (
            value.values() if isinstance(value, dict) else value if isinstance(value, list) else []
        )
        total += sum(len(v) for v in items if isinstance(v, (list, dict)))
    return total


# ---------------------------------------------------------------- after a load


@atheris.instrument_func
def exercise(m, cls, g, small):
    """Everything a loaded model offers, under the memory rules of common."""
    n = m.doc_n
    for name in ["doc_n", "avgdl", "dl", "df", "idf"] + PARAMS.get(cls, []):
        call(f"read {name}", getattr, m, name)
    if cls is tallyrank.BM25T:
        call("read optk_set", getattr, m, "optk_set")
    # freq and tf as loaded hold what the file's lists hold
    freq = call("read freq", getattr, m, "freq") if small else None
    if small:
        call("read tf", getattr, m, "tf")
        # finalizers that load, rebuild or assign the model run in the middle of reads
        # and saves, and read it in the middle of a load
        reentry = common.Reentry(common.model_actions(m, FILE), first=g.int(0, 7))
        for name in ("tf", "freq", "df", "idf"):
            common.reentrant(
                f"read {name}", reentry, getattr, m, name, again=lambda name=name: getattr(m, name)
            )
        if not isinstance(
            common.reentrant("save_model", reentry, m.save_model, SAVED), BaseException
        ):
            common.same_save(m, SAVED, "save_model with finalizers")
            common.reentrant("load_model", reentry, m.load_model, SAVED)
        n = m.doc_n  # finalizers may have loaded, rebuilt or assigned it meanwhile
    df = call("read df", getattr, m, "df")
    terms = list(df) if isinstance(df, dict) else []
    tokens = terms[:8] + ["a", "zz", b"\xff", "é"]
    queries = [[g.pick(tokens) for _ in range(g.int(0, 4))] for _ in range(g.int(0, 3))]
    if g.int(0, 7) == 0:
        queries *= min(g.count(), 2**20)
    topn = g.pick([0, 1, 5, n, n + 1, max(n - 1, 0)])
    docs = [g.text() for _ in range(g.int(0, 5))] + [b"\xff"] * g.int(0, 1)
    query_ops(m, queries, topn, docs, n)

    # every set_tf form: the class's own, with loaded and odd parameters, and Base's
    params = []
    for name in PARAMS.get(cls, []):
        loaded = getattr(m, name)
        if name == "max_iter":
            params.append(g.pick([min(loaded, 200), g.int(0, 200), -1, 2**32, 1.5]))
        else:
            params.append(loaded if g.bool() else g.float())
    rows = len(terms) * n
    if (
        small and n <= 10**6 and rows <= SMALL_WEIGHTS
    ):  # saved and loaded again below: keep it quick
        guarded("set_tf", m.set_tf, *params)
        guarded("Base.set_tf", tallyrank.Base.set_tf, m, g.float(), g.float())
        guarded("read tf after set_tf", getattr, m, "tf")
        query_ops(m, queries, topn, docs, n)
    elif small and rows * 32 > PHYS and n <= 10**6 and isinstance(freq, list) and len(freq) >= n:
        # rows of doc_n weights for every term: reading them cannot fit
        guarded("set_tf", m.set_tf, *params)
        guarded("read tf of more weights than memory holds", getattr, m, "tf", expect_refusal=True)
    if cls is tallyrank.BM25T:
        guarded(
            "compute_optimal_k",
            m.compute_optimal_k,
            g.pick(tokens + ["new"]),
            g.float(),
            g.float(),
            g.float(),
            g.int(0, 100),
        )

    out = call("save_model", m.save_model, SAVED) if small else None
    if small and not isinstance(out, BaseException):
        again = cls()
        size = os.path.getsize(SAVED)
        watched_load("load_model of a saved model", again.load_model, SAVED, size)


@atheris.instrument_func
def query_ops(m, queries, topn, docs, n):
    q = len(queries)
    if n <= 10**5 and q <= 4096 and q * n * 100 <= SAFE_BYTES:
        guarded("get_scores", m.get_scores, queries)
        guarded("get_topk", m.get_topk, queries, topn)
        guarded("get_topk_docs", m.get_topk_docs, queries, docs, topn)
    elif GUARD.active and q and min(n * 12, q * n * 32) > PHYS:
        guarded("get_scores of more than memory holds", m.get_scores, queries, expect_refusal=True)
        if topn <= n:
            guarded(
                "get_topk of more than memory holds", m.get_topk, queries, topn, expect_refusal=True
            )
    elif GUARD.active and topn <= n <= 10**7 and q * topn * 48 > PHYS:
        # a small corpus, but more results than memory holds
        guarded(
            "get_topk of more results than memory holds",
            m.get_topk,
            queries,
            topn,
            expect_refusal=True,
        )
        guarded(
            "get_topk_docs of more results than memory holds",
            m.get_topk_docs,
            queries,
            docs,
            topn,
            expect_refusal=True,
        )


# ---------------------------------------------------------------- one input


def one_input(data):
    if data:
        recorder.run(run, data)


@atheris.instrument_func
def run(data):
    selector, rest = data[0], data[1:]
    g = None
    if selector >= 192:
        made = structured(rest)
        if made is None:
            return
        cls, reader, blob, g, weights = made
    else:
        cls, reader = READERS[selector % len(READERS)]
        blob, weights = rest, None
    with open(FILE, "wb") as f:
        f.write(blob)
    m = cls()
    if g is None or g.int(0, 3) == 0:  # a model that already holds a corpus
        m.set_model([["a", "b"], ["b", "c", "c"], []]) if cls is not tallyrank.Base else None
    out = watched_load(f"{cls.__name__}.{reader}", getattr(m, reader), FILE, len(blob))
    g = g or gen.Gen(atheris.FuzzedDataProvider(rest[-64:]))
    if isinstance(out, BaseException):
        return
    if reader == "load_corpus":
        built = tallyrank.BM25()
        built.set_model([["a"], ["b", "a"], ["c"]])
        guarded(
            "get_topk_docs of a loaded corpus",
            built.get_topk_docs,
            [["a"], ["zz"]],
            out,
            g.int(0, 3),
        )
        return
    if reader == "load_model" and weights is None:  # a raw file: count what it lists
        weights = listed(common.plain_object(FILE))
    exercise(m, cls, g, GUARD.peak() < 16 * MiB and weights <= SMALL_WEIGHTS)


# ---------------------------------------------------------------- seeds


def make_seeds(directory):
    """Real files of every class, corpus files and hand-made pickles, each
    behind a selector byte."""
    os.makedirs(directory, exist_ok=True)
    corpora = [
        [["a", "b", "a"], ["b", "é"], [], ["c"] * 3],
        [["日本", "x"], [b"\xff", "y"], ["a"]],
        [[]],
        [],
    ]
    files = []
    for cls in MODELS:
        for i, corpus in enumerate(corpora):
            m = cls()
            m.set_model(corpus)
            if i == 0:  # odd values
                m.tf = dict(m.tf, odd=[math.nan, -0.0, 1e308, 5e-324])
                m.idf = dict(m.idf, odd=-math.inf)
                m.avgdl = math.nan
                m.doc_n = 2**40 if cls is tallyrank.BM25 else m.doc_n
            path = os.path.join(WORK, "seed.pkl")
            try:
                m.save_model(path)
            except Exception:  # terms that are not UTF-8 cannot be saved
                continue
            files.append((MODELS.index(cls), open(path, "rb").read()))
    tallyrank.Base().save_corpus(path, ["one", "two words", "", "é 日本"])
    files.append((7, open(path, "rb").read()))
    marker = os.path.join(common.MARKERS, "ran")

    class Call:
        def __init__(self, fn, *args):
            self.fn, self.args = fn, args

        def __reduce__(self):
            return self.fn, self.args

    import builtins
    import subprocess

    attacks = [
        Call(os.system, f"touch {marker}"),
        Call(builtins.exec, f"open({marker!r}, 'w')"),
        Call(builtins.eval, "1"),
        Call(subprocess.call, ["touch", marker]),
        Call(builtins.__import__, "antigravity"),
        Call(builtins.getattr, [], "append"),
    ]
    plain = [
        {"corpus": ["a", "b"]},
        {
            "k": 1.5,
            "b": 0.75,
            "dl": [1],
            "avgdl": 1.0,
            "doc_n": 1,
            "freq": [{"a": 1}],
            "df": {"a": 1.0},
            "tf": {"a": [1.0]},
            "idf": {"a": 0.5},
        },
        [("corpus", ["x"])],
        {"corpus": ("a", b"b")},
        {"doc_n": 10**12},
        {},
        [],
        1.5,
    ]
    for protocol in range(6):
        for obj in plain + [{"corpus": a} for a in attacks] + attacks:
            files.append((protocol, pickle.dumps(obj, protocol)))
    files += [
        (0, b""),
        (1, b"\x80\x05."),
        (2, b"(lp0\nI1\na."),
        (3, os.urandom(64)),
        (4, b"\x80\x02cos\nsystem\nX\x04\x00\x00\x00trueq\x85R."),
        (5, b"\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00K\x01Q."),  # persistent id
        (6, b"\x80\x02\x82\x01."),
        (7, b"]q\x00(K\x01h\x00e."),
    ]  # extension, self-ref
    for i, (sel, blob) in enumerate(files):
        for s in {sel, (sel + 3) % 8}:
            with open(os.path.join(directory, f"seed-{i}-{s}"), "wb") as f:
                f.write(bytes([s]) + blob)
        with open(os.path.join(directory, f"gen-{i}"), "wb") as f:
            f.write(bytes([192 + i % 64]) + blob[:64])
    print(f"{len(os.listdir(directory))} seeds in {directory}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--make-seeds":
        make_seeds(sys.argv[2])
        return
    common.warm_up()
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
