"""Leak check: every operation of every model class, failing calls included
(refused re-entrant calls, failed loads and interrupted builds, models used
after a __class__ assignment and special files among them),
repeated for many cycles; the memory the process holds must stay flat.

    python scripts/leaks.py [--cycles N]

Measures the C heap in use (glibc mallinfo2, which sees every C++
allocation), the number of Python memory blocks and the resident set size,
after a warm-up and again after N more cycles, and fails if the heap or the
Python blocks grew by more than a small slack.
"""

import argparse
import ctypes
import gc
import importlib
import itertools
import math
import os
import pickle
import signal
import sys
import tempfile

import tallyrank

CLASSES = {
    tallyrank.TFIDF: (),
    tallyrank.BM25: (1.2, 0.7),
    tallyrank.BM11: (1.2,),
    tallyrank.BM15: (1.2,),
    tallyrank.BM25L: (1.2, 0.7, 0.5),
    tallyrank.BM25Plus: (1.2, 0.7, 0.5),
    tallyrank.BM25T: (1.2, 0.7, 0.05, 20),
}
COUNTER = itertools.count()
LONG_LIVED = tallyrank.BM25T()
SHARDS = importlib.import_module("tallyrank._core")._shards
CORPUS = [
    ["alpha", "beta", "alpha"],
    ["beta", "é", "gamma"],
    [],
    ["delta"] * 5,
    ["alpha", b"\xc3\xa9"],
]
QUERIES = [["alpha"], ["beta", "gamma", "zz"], ["é", "alpha", "alpha"], []]
WIDE = [[f"w{i}", f"w{i + 1}", "alpha"] for i in range(120)]  # many rows to read
LONG = [[f"l{i % 997}", f"l{i % 13}"] * 10 for i in range(3000)]  # a build of a few ms
COUNTS = {"refused": 0, "interrupted": 0}


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Evil:
    def __reduce__(self):
        return os.system, ("true",)


class Rebuild:
    """In a reference cycle: the collector runs its finalizer in the middle of
    whatever allocates, and the finalizer tries to change the model."""

    def __init__(self, m, path):
        self.m, self.path, self.cycle = m, path, self

    def __del__(self):
        for change in (
            lambda: self.m.init(CORPUS),
            lambda: self.m.load_model(self.path),
            lambda: setattr(self.m, "idf", {"x": 1.0}),
        ):
            try:
                change()
            except RuntimeError:
                COUNTS["refused"] += 1


class Stop(Exception):
    pass


def stop(*_):
    raise Stop


def reentered(m, path):
    """Reads and a save with finalizers that change the model running in
    their middle: the changes are refused."""
    held = [[] for _ in range(100)], [{} for _ in range(100)]  # empty the free lists  # noqa: F841
    threshold = gc.get_threshold()
    gc.set_threshold(1, 1)
    try:
        for read in (lambda: m.tf, lambda: m.freq, lambda: m.save_model(path + ".2")):
            Rebuild(m, path)
            read()
    finally:
        gc.set_threshold(*threshold)


def interrupted(m, params):
    """A build stopped by a signal 0.1 ms in: the model stays as it was."""
    before = m.tf
    try:
        signal.setitimer(signal.ITIMER_REAL, 1e-4)
        m.set_model(LONG, *params)
    except Stop:
        COUNTS["interrupted"] += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    if m.doc_n != len(LONG) and m.tf != before:  # stopped before the end, not after it
        raise AssertionError("an interrupted build changed the model")


def expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


def write(path, obj):
    with open(path, "wb") as f:
        pickle.dump(obj, f)
    return path


def cycle(folder):
    turn = next(COUNTER)  # one class a cycle runs the slower re-entrant and interrupted calls
    model_file = os.path.join(folder, "model.pkl")
    corpus_file = os.path.join(folder, "corpus.pkl")
    bad = [  # (file, error of load_model, error of load_corpus)
        (write(os.path.join(folder, "empty.pkl"), None), None, None),
        (
            write(os.path.join(folder, "evil.pkl"), {"k": Evil(), "corpus": Evil()}),
            pickle.UnpicklingError,
            pickle.UnpicklingError,
        ),
        (write(os.path.join(folder, "nokey.pkl"), {"other": 1}), KeyError, KeyError),
        (
            write(os.path.join(folder, "badval.pkl"), {"k": "x", "dl": ["x"], "corpus": 5}),
            RuntimeError,
            TypeError,
        ),
    ]
    good = tallyrank.BM25T()
    good.set_model(CORPUS)
    row = {
        name: getattr(good, name)
        for name in (
            "k",
            "b",
            "eps",
            "max_iter",
            "optk_set",
            "dl",
            "avgdl",
            "doc_n",
            "freq",
            "df",
            "tf",
            "idf",
        )
    }
    row["delta"] = 1.0
    # every key converts but the last: the converted ones are dropped
    bad.append(
        (
            write(os.path.join(folder, "badidf.pkl"), dict(row, idf={"a": "x"}, corpus=5)),
            RuntimeError,
            TypeError,
        )
    )
    bad.append(
        (
            write(os.path.join(folder, "noidf.pkl"), {k: v for k, v in row.items() if k != "idf"}),
            KeyError,
            KeyError,
        )
    )
    fifo = os.path.join(folder, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    open(bad[0][0], "wb").close()
    bad[0] = (bad[0][0], EOFError, EOFError)
    for number, (cls, params) in enumerate(CLASSES.items()):
        m = cls()
        m.set_model(CORPUS, *params)
        m.get_scores(QUERIES)
        m.get_topk(QUERIES, 3)
        m.get_topk_docs(QUERIES, ["d0", "d1", "d2", b"d3", "d4"], 5)
        m.save_model(model_file)
        other = cls()
        other.load_model(model_file)
        other.save_corpus(corpus_file, ["one", "two", b"three"])
        other.load_corpus(corpus_file)
        for name in ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"):
            setattr(other, name, getattr(m, name))
        m.init(CORPUS[:2])
        # failing calls
        expect(TypeError, lambda: m.set_model("not a corpus"))
        expect(TypeError, lambda: m.get_topk([["a"]], -1))
        expect(IndexError, lambda: m.get_topk(QUERIES, 99))
        expect(IndexError, lambda: other.get_topk_docs([["alpha"]], ["only"], 5))
        expect(UnicodeDecodeError, lambda: other.get_topk_docs([["alpha"]], [b"\xff"] * 5, 5))
        other.tf = {"alpha": [1.0, math.nan], "beta": [0.5] * 5}
        expect(ValueError, lambda: other.get_scores(QUERIES))
        expect(ValueError, lambda: SHARDS.top(other, SHARDS.pack_queries(QUERIES), 2))
        other.dl, other.freq = [1], [{}]
        expect(ValueError, lambda: other.set_tf(*params))
        other.doc_n = 10**12
        expect(MemoryError, lambda: other.get_scores([["nothing"]]))
        for path, model_error, corpus_error in bad:
            expect(model_error, lambda: other.load_model(path))
            expect(corpus_error, lambda: other.load_corpus(path))
        expect(FileNotFoundError, lambda: m.load_model(os.path.join(folder, "missing", "x.pkl")))
        expect(UnicodeDecodeError, lambda: m.save_corpus(corpus_file, [b"\xff"]))
        expect(TypeError, lambda: m.init([["a"], [None]]))
        expect(TypeError, lambda: setattr(m, "doc_n", -1))
        expect(TypeError, lambda: cls.__new__(cls).get_scores(QUERIES))
        expect(TypeError, lambda: SHARDS.statistics(cls.__new__(cls)))
        m.__class__ = tallyrank.BM25T if cls is not tallyrank.BM25T else tallyrank.Base
        expect(TypeError, lambda: m.get_scores(QUERIES))
        m.__class__ = cls
        changed = cls()
        changed.__class__ = tallyrank.Base  # freed as made
        expect(OSError, lambda: m.save_model(fifo))
        expect(OSError, lambda: m.load_model(fifo))
        if turn % len(CLASSES) == number:
            wide = cls()
            wide.set_model(WIDE, *params)
            wide.save_model(model_file)
            reentered(wide, model_file)
            interrupted(wide, params)
    # one long-lived object whose terms come and go: they must not pile up
    fresh = f"term{next(COUNTER)}"
    LONG_LIVED.idf = {fresh: 1.0}
    LONG_LIVED.optk_set = {fresh + "x": 1.0}
    LONG_LIVED.init([[fresh, "alpha"]])
    LONG_LIVED.compute_optimal_k(fresh + "y", 1.5, 0.0, 0.05, 100)
    LONG_LIVED.load_model(model_file)
    t = tallyrank.BM25T()
    t.compute_optimal_k("new word", 1.5, 0.0, 0.05, 100)
    t.optk_set = {"a": 1.0}
    t.optk_set


def measure():
    gc.collect()
    return heap_in_use(), sys.getallocatedblocks(), rss()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=3000)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()
    signal.signal(signal.SIGALRM, stop)
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(args.warmup):
            cycle(folder)
        heap0, blocks0, rss0 = measure()
        for _ in range(args.cycles):
            cycle(folder)
        heap1, blocks1, rss1 = measure()
    heap, blocks, resident = heap1 - heap0, blocks1 - blocks0, rss1 - rss0
    print(
        f"{args.cycles} cycles after {args.warmup} of warm-up: C heap {heap:+d} bytes, "
        f"Python blocks {blocks:+d}, resident {resident / 2**20:+.2f} MiB "
        f"(heap {heap1 / 2**20:.1f} MiB, resident {rss1 / 2**20:.1f} MiB); "
        f"{COUNTS['refused']} re-entrant changes refused, "
        f"{COUNTS['interrupted']} builds interrupted"
    )
    if not COUNTS["refused"] or not COUNTS["interrupted"]:
        print("the refused and interrupted paths were not reached")
        return 1
    # Slack for allocator bookkeeping; a leak of one byte a cycle shows in the heap.
    if heap > 64 * 1024 or blocks > 1000:
        print("memory grew: leak suspected")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
