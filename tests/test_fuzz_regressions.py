"""Defects found by fuzzing (fuzz/), one minimal case each.

Memory cases run in a fresh interpreter under fuzz/memguard.c, which fails any
allocation past 1 GiB and counts it: a request that cannot fit must be refused
by the library before it asks for memory, so the guard must count nothing.
Without the guard these inputs would get the process killed."""

import json
import os
import pickle

import pytest

from tallyrank import BM25, BM25T

PHYS = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

OUTCOME = """
import ctypes, json, os
import tallyrank
PHYS = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
_guard = ctypes.CDLL(None)
_guard.memguard_trips.restype = ctypes.c_size_t

def outcome(fn):
    try:
        fn()
        error = None
    except Exception as e:
        error = type(e).__name__
    print(json.dumps({"error": error, "trips": _guard.memguard_trips()}))
"""


@pytest.fixture
def guarded(isolated, memguard, monkeypatch):
    """Runs code that ends with outcome(fn) under the guard; returns the
    exception name (or None) and the number of refused allocations."""
    monkeypatch.setenv("LD_PRELOAD", str(memguard))
    monkeypatch.setenv("PYTHONMALLOC", "malloc")
    monkeypatch.setenv("MEMGUARD_LIMIT_MB", "1024")

    def run(code):
        proc = isolated(OUTCOME + code)
        assert proc.returncode == 0, proc.stderr[-2000:]
        return json.loads(proc.stdout.strip().splitlines()[-1])

    return run


def refused_up_front(result):
    return result["error"] in ("MemoryError", "ValueError") and result["trips"] == 0


# get_topk and get_topk_docs counted 20 bytes a document but scored, sorted
# and selected with 28 (stamp, position and sum per document, the dense
# scores, the order): a doc_n between memory / 28 and memory / 20 got through.
@pytest.mark.parametrize("call", ["m.get_topk([[]], 1)", "m.get_topk_docs([[]], ['d'], 1)"])
def test_top_n_refuses_a_doc_n_whose_working_space_exceeds_memory(guarded, call):
    result = guarded(f"""
m = tallyrank.BM25()
m.doc_n = PHYS // 22
outcome(lambda: {call})
""")
    assert refused_up_front(result), result


# The results of a top-n query are len(queries) * n numbers and scores; only
# doc_n was counted, so a small corpus and many queries exhausted memory.
@pytest.mark.parametrize("call", ["m.get_topk(queries, n)", "m.get_topk_docs(queries, docs, n)"])
def test_top_n_refuses_results_that_exceed_memory(guarded, call):
    result = guarded(f"""
n = 10**6
m = tallyrank.BM25()
m.doc_n = n
queries = [[]] * (PHYS // (12 * n) + 1)
docs = ["d"] * n
outcome(lambda: {call})
""")
    assert refused_up_front(result), result


# Reading tf (and so saving the model) turns every row into doc_n floats.
# Each row was checked against memory, the whole dict was not: rows built by
# set_tf for many terms of a large corpus could not be read, and were tried.
@pytest.mark.parametrize("call", ["m.tf", "m.save_model(os.devnull)"])
def test_dense_rows_that_exceed_memory_are_refused(guarded, call):
    result = guarded(f"""
n = 10**6
m = tallyrank.BM25()
m.doc_n = n
m.dl = [1] * n
m.freq = [{{}}] * n
m.df = {{f"t{{i}}": 1.0 for i in range(PHYS // (8 * n) + 1)}}
m.set_tf(1.5, 0.75)
outcome(lambda: {call})
""")
    assert refused_up_front(result), result


def model_file(path, **fields):
    model = {
        "k": 1.5,
        "b": 0.75,
        "dl": [],
        "avgdl": 0.0,
        "doc_n": 0,
        "freq": [],
        "df": {},
        "tf": {},
        "idf": {},
    }
    path.write_bytes(pickle.dumps(dict(model, **fields), 4))


def shared_row(terms):
    """One row of 10**5 weights under `terms` terms: pickle keeps it once."""
    row = [0.0] * 10**5
    return {f"t{i}": row for i in range(terms)}


def shared_rows(path):
    """A model file of about a megabyte whose rows as listed take 1.5 GiB,
    more than the guard allows."""
    model_file(path, tf=shared_row(3 * 2**30 // (2 * 8 * 10**5)))


def shared_documents(path):
    """A model file of a megabyte or two: one document of 10**4 terms,
    memoised, as every entry of a freq whose counts exceed memory even when
    packed."""
    doc = {f"t{i}": 1 for i in range(10**4)}
    model_file(path, freq=[doc] * (PHYS // (8 * len(doc)) + 1))


# pickle keeps a value used twice once, so a small file can name the same
# row or document many times; the loader converted every use to a C++ copy
# before it looked at the total, and a file of a few megabytes asked for more
# memory than the machine has. Compact rows as they are read, or a refusal.
@pytest.mark.parametrize("make", [shared_rows, shared_documents])
def test_loading_shared_values_does_not_multiply_memory(guarded, tmp_path, make):
    path = tmp_path / "model.pkl"
    make(path)
    assert path.stat().st_size < 16 * 2**20
    result = guarded(f"""
m = tallyrank.BM25()
outcome(lambda: m.load_model({str(path)!r}))
""")
    assert result["trips"] == 0, result


# A row shared by many keys (pickle keeps it once, so a file of a megabyte can
# list it thousands of times) is converted once, not once a key: the time a
# load takes follows the file, not the rows as listed.
class CountingRow:
    """A sequence of weights that counts how often its items are read."""

    def __init__(self, values):
        self.values, self.reads = values, 0

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        if i >= len(self.values):
            raise IndexError(i)
        self.reads += 1
        return self.values[i]


def test_a_shared_row_is_converted_once(tmp_path):
    row = CountingRow([0.0, 1.5, 0.0])
    m = BM25()
    m.tf = {f"t{i}": row for i in range(1000)}
    assert row.reads == 3
    assert m.tf == {f"t{i}": [0.0, 1.5, 0.0] for i in range(1000)}
    path = tmp_path / "model.pkl"
    model_file(path, tf=shared_row(3200), idf={"t3199": 1.0})
    m.load_model(str(path))  # reading m.tf back would build all 3.2e8 weights
    m.doc_n = 2
    assert m.get_scores([["t3199"]]) == [[0.0, 0.0]]


class Grows:
    """A value whose conversion adds another entry of its own kind to the
    dict being converted, up to `limit` times."""

    def __init__(self, target, limit=1000):
        self.target, self.limit, self.calls = target, limit, [0]

    def next(self):
        self.calls[0] += 1
        if self.calls[0] < self.limit:
            nxt = Grows(self.target, self.limit)
            nxt.calls = self.calls
            self.target[f"k{self.calls[0]}"] = self.wrap(nxt)
        return 1

    def wrap(self, value):
        return value

    def __float__(self):
        return float(self.next())

    def __index__(self):
        return self.next()


class GrowsInRow(Grows):
    def wrap(self, value):
        return [value]


# Python stops a loop over a dict that changes size; the dict conversions
# visited every entry added meanwhile, so a value that adds one while it is
# converted made an assignment never end. The conversion must look at the
# entries that were there when it started, or fail.
@pytest.mark.parametrize("name", ["df", "idf", "optk_set", "tf", "freq"])
def test_dict_conversion_does_not_follow_entries_added_meanwhile(name):
    target = {}
    first = (GrowsInRow if name == "tf" else Grows)(target)
    target["a"] = first.wrap(first)
    value = [target] if name == "freq" else target
    m = BM25T()
    try:
        setattr(m, name, value)
    except (RuntimeError, TypeError, ValueError):
        pass
    assert first.calls[0] == 1


# Two pickles back to back, the second's frame declared longer than the file:
# read through a file object without peek(), pickle asked for the declared
# size at once and raised MemoryError for a 59-byte file.
CUT_FRAME = (
    b"\x80\x04\x95\x16\x00\x00\x00\x00\x00\x00\x00]\x94\x8c\x06corpus\x94]\x94\x8c\x01x\x94a"
    b"\x80\x04\x95\x16\x00\x00\x00\x00\x00\x00\x00]\x94\x8c\x06corpus\x94]\x94\x8c\x01\x86\x94a."
)


@pytest.mark.parametrize("reader", ["load_corpus", "load_model"])
def test_a_frame_cut_short_is_an_unpickling_error_naming_the_file(tmp_path, reader):
    path = tmp_path / "cut.pkl"
    path.write_bytes(CUT_FRAME)
    with pytest.raises(pickle.UnpicklingError, match=r"truncated \(reading .* file '.*cut\.pkl'\)"):
        getattr(BM25(), reader)(str(path))
