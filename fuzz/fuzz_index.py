"""atheris harness for tallyrank.index.load and verify.

Input: one selector byte, then the file. Selector bit 0: make the checksums
right again after the mutation (the segments' chunk sums, each section's and
the header's, so the structure checks are reached, not only the checksums),
bit 1: read without mapping, bit 2: then damage a byte of the segments
(their chunk sums left as they are; the selector's high bits say where).
The seeds are files of this version of every class (two holding their
rule's tables, their parameters assigned after the weights; one of two
segments, one whose terms fill several blocks of postings with their skip
data, and some appended to) and the files of versions 1 to 4 of tests/data.
A file that loads is then used: every attribute read, queries run,
verified, saved over its own file (appended to) and loaded again, saved
again over a copy of its earlier state put back in place and loaded again,
saved and loaded again, rebuilt from its own statistics (set_tf) and saved
and loaded again, changed.

    python fuzz/fuzz_index.py --make-seeds DIR   # seed corpus
    python fuzz/fuzz_index.py DIR -max_total_time=600 -timeout=10
"""

import math
import os
import pathlib
import shutil
import struct

import atheris

with atheris.instrument_imports():
    import common
import tallyrank
import tallyrank.counts
import tallyrank.index as index
from common import (
    ENTRY,
    GUARD,
    MODELS,
    QUERIES,
    SEGMENTS,
    WORK,
    Finding,
    call,
    guarded,
    newest_head,
    reseal,
)

recorder = common.Recorder("index")
FILE = os.path.join(WORK, "input.idx")
SAVED = os.path.join(WORK, "saved.idx")
COPY = os.path.join(WORK, "copy.idx")
PARAMS = {  # set_tf's parameters of each class
    tallyrank.TFIDF: (),
    tallyrank.BM25: ("k", "b"),
    tallyrank.BM11: ("k",),
    tallyrank.BM15: ("k",),
    tallyrank.BM25L: ("k", "b", "delta"),
    tallyrank.BM25Plus: ("k", "b", "delta"),
    tallyrank.BM25T: ("k", "b", "eps", "max_iter"),
}


OLDER = pathlib.Path(__file__).parent.parent / "tests" / "data"  # files of versions 1 to 4
TF_ROWS = {1: 12, 2: 14, 3: 14, 4: 14, 5: 14}  # the place of section 'tf rows' by version


def dense_weights(blob):
    """The number of weights tf holds when read as lists: the sum of its
    rows' sizes. A row lists few of them, so a small file may hold rows far
    longer than itself, as a model in memory may (reading such a tf costs
    what the rows' lengths say, and is refused only past the machine's memory)."""
    version = struct.unpack_from("<I", blob, 8)[0]
    head = newest_head(blob)  # the head a load reads
    _, _, offset, length, _ = ENTRY.unpack_from(blob, head + 64 + 32 * TF_ROWS[version])
    return sum(struct.unpack_from("<Q", blob, offset + i)[0] for i in range(0, length, 32))


def use(m, weights):
    """Everything a loaded model offers must work or raise an ordinary error."""
    for name in (
        "doc_n",
        "avgdl",
        "dl",
        "df",
        "idf",
        "optk_set",
        "k",
        "b",
        "delta",
        "eps",
        "max_iter",
    ):
        if hasattr(type(m), name):
            guarded(f"reading {name}", getattr, m, name)
    if weights <= 2**20:
        guarded("reading tf", getattr, m, "tf")
    elif weights * 40 > common.PHYS:
        guarded("reading tf", getattr, m, "tf", expect_refusal=True)
    verified = call("verify", index.verify, FILE)
    if isinstance(verified, BaseException) and not isinstance(verified, ValueError):
        raise Finding(f"verify raised {type(verified).__name__}: {verified}")
    appended_again(m, verified)
    if m.doc_n <= 2**16:
        guarded("reading freq", getattr, m, "freq")
        guarded("get_scores", m.get_scores, QUERIES)
        guarded("get_topk", m.get_topk, QUERIES, min(m.doc_n, 3))
    saved_again(m, "a saved model")
    if type(m) in PARAMS and m.doc_n <= 2**16 and weights <= 2**20:
        # rebuilt from the file's own statistics: a state the file implies
        # (the classes of tallyrank; the seeds hold a count class's too)
        rebuilt = guarded("set_tf", m.set_tf, *(getattr(m, p) for p in PARAMS[type(m)]))
        if not isinstance(rebuilt, BaseException):
            saved_again(m, "a model rebuilt from a loaded file")
        guarded("set_model", m.set_model, [["a", "b"], ["a"]])


def appended_again(m, verified):
    """Saved over its own file (appended to where the file allows), then
    over a copy of that earlier state put back in its place (the same
    inode): each save loads again, or fails as verify does (a damaged
    chunk it would have copied)."""
    shutil.copyfile(FILE, COPY)
    for what in ("its own file", "a copy of its earlier state"):
        out = guarded(f"save over {what}", index.save, m, FILE)
        if isinstance(out, BaseException):
            if not isinstance(out, ValueError) or str(out) != str(verified):
                raise Finding(f"a save over {what} failed, verify said {verified}: {out}")
            return
        again = call(f"load after a save over {what}", index.load, FILE)
        if isinstance(again, BaseException):
            raise Finding(f"a save over {what} does not load again: {again}")
        del again
        shutil.copyfile(COPY, FILE)


def damage(blob, where):
    """A byte of the segments of the head in use flipped, at `where` of them."""
    data = bytearray(blob)
    try:
        head = newest_head(data)
        _, _, at, length, _ = ENTRY.unpack_from(data, head + 64 + 32 * SEGMENTS)
    except (struct.error, ValueError, IndexError):
        return blob
    if 0 < length and at + length <= len(data):
        data[at + where * length // 32] ^= 0x10
    return bytes(data)


def saved_again(m, what):
    """Every state a load accepts saves and loads again."""
    out = guarded("save", index.save, m, SAVED)
    if not isinstance(out, BaseException):
        again = call("load of a saved file", index.load, SAVED)
        if isinstance(again, BaseException):
            raise Finding(f"{what} does not load again: {again}")


def one_input(data):
    if len(data) < 1:
        return
    selector, blob = data[0], data[1:]
    if selector & 1:
        blob = reseal(blob)
    if selector & 4:
        blob = damage(blob, selector >> 3)
    with open(FILE, "wb") as f:
        f.write(blob)
    GUARD.start()
    m = call("load", index.load, FILE, mmap=not selector & 2)
    if GUARD.trips():
        raise Finding(f"load of a {len(blob)}-byte file tried to allocate past the guard")
    if isinstance(m, BaseException):
        if not isinstance(m, (ValueError, MemoryError)):
            raise Finding(f"load raised {type(m).__name__}: {m}")
        return
    use(m, dense_weights(blob))


def make_seeds(directory):
    os.makedirs(directory, exist_ok=True)
    corpora = [
        [["a", "b", "a"], ["b", "c"], [], ["é", "日本", "a"]],
        [["x"] * n + ["a"] for n in range(1, 12)],
        [],
        # "w0" in most documents: postings of several blocks, with skip data
        [[f"w{(d * j) % 5}" for j in range(d % 7)] for d in range(600)],
    ]
    blobs = []
    for cls in [tallyrank.Base, *MODELS]:
        for i, corpus in enumerate(corpora):
            m = cls()
            if cls is tallyrank.Base:
                m.init(corpus)
                m.set_idf()
            else:
                m.set_model(
                    corpus,
                    *(
                        [1.2, 1.0]
                        if cls not in (tallyrank.TFIDF, tallyrank.BM11, tallyrank.BM15)
                        else []
                    ),
                )
            if i == 0:  # odd values
                m.tf = dict(m.tf, odd=[math.nan, -0.0, 1e308, 5e-324])
                m.idf = dict(m.idf, odd=-math.inf)
                m.doc_n = m.doc_n + 1
            index.save(m, FILE)
            with open(FILE, "rb") as f:
                blobs.append(f.read())
    # the tables by length class held rather than made at open: parameters
    # and avgdl assigned after the weights were made
    for cls in (tallyrank.BM25, tallyrank.counts.Lucene):
        m = cls()
        m.set_model(corpora[1])
        m.k, m.avgdl = 2.5, 0.5
        index.save(m, FILE)
        with open(FILE, "rb") as f:
            blobs.append(f.read())
    m = tallyrank.BM25T()  # two segments
    m.set_model(corpora[0], 1.2, 1.0)
    index.add(m, corpora[1])
    index.save(m, FILE)
    with open(FILE, "rb") as f:
        blobs.append(f.read())
    # appended to: the second head in use, then the first again (a corpus
    # whose segments outweigh the small sections, so that saves append)
    m = tallyrank.BM25()
    m.set_model([[f"w{(i * 7 + j) % 97}" for j in range(i % 13)] for i in range(400)])
    index.save(m, FILE)
    for n in range(2):
        m = index.load(FILE)
        index.add(m, corpora[1])
        index.save(m, FILE)
        with open(FILE, "rb") as f:
            blobs.append(f.read())
        assert struct.unpack_from("<Q", blobs[-1], 928 + 960 * (1 - n))[0] == n + 2, "appended"
    # segments of several chunks, so that a damaged one loads (a load reads the first)
    words = [f"w{i}" for i in range(3000)]
    m = tallyrank.BM25()
    m.set_model([[words[(i * 31 + j * 7) % 3000] for j in range(30)] for i in range(4000)])
    index.save(m, FILE)
    with open(FILE, "rb") as f:
        blobs.append(f.read())
    older = sorted(OLDER.glob("index_v[1234]/*.idx"))
    blobs += [p.read_bytes() for p in older]
    blobs.append(twice_in_a_document((OLDER / "index_v2" / "BM25.idx").read_bytes()))
    for i, blob in enumerate(blobs):
        for s in (0, 1, 3, 5, 5 | 31 << 3):
            with open(os.path.join(directory, f"seed-{i}-{s}"), "wb") as f:
                f.write(bytes([s]) + blob)
    print(f"{len(os.listdir(directory))} seeds in {directory}")


def twice_in_a_document(blob):
    """The version 2 file with its first document listing its first term
    twice (which load refuses: scores would count it twice, tf once)."""
    data = bytearray(blob)
    _, _, offset, length, _ = ENTRY.unpack_from(data, 64 + 32 * 5)  # freq terms
    assert length >= 8, "a first document of two terms"
    data[offset + 4 : offset + 8] = data[offset : offset + 4]
    return reseal(bytes(data))


def main():
    recorder.main(one_input, make_seeds)


if __name__ == "__main__":
    main()
