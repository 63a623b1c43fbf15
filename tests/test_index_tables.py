"""Index files leave out the tables by length class that a class makes again
from the file's parameters, avgdl and segments, and hold them where they
would come out otherwise; either way a loaded model answers bit for bit as
the model saved, and as set_model on its documents."""

import struct

import pytest

import reference
import tallyrank
import tallyrank.counts as counts
import tallyrank.index as index

TABLES_DERIVED = 0x100
RULE_TABLES = ("rule present", "rule absent", "rule norm")
SECTIONS = {"state": 2, "rule present": 20, "rule absent": 21, "rule norm": 22}

# documents of many lengths (classes), a term in most, repeats for the counts
CORPUS = [["a"] * (1 + i % 4) + ["b", f"w{i % 7}"] * (i % 3) + ["c"] * (i % 5) for i in range(40)]
CORPUS += [[], ["a"], ["zz", "zz", "zz"]]
ADDED = [["a", "b", "b"], ["c"] * 9, ["new", "a"], []]
QUERIES = [["a"], ["b", "c"], ["w3", "a", "a"], ["zz", "new"], ["missing"], []]

# (class, set_model's parameters after the corpus, whether its tables are made again)
CLASSES = [
    (tallyrank.TFIDF, (), True),
    (tallyrank.BM25, (1.2, 0.75), True),
    (tallyrank.BM11, (1.5,), True),
    (tallyrank.BM15, (0.9,), True),
    (tallyrank.BM25L, (1.2, 0.75, 0.5), True),
    (tallyrank.BM25Plus, (1.2, 1.0, 1.0), True),
    (tallyrank.BM25T, (1.2, 0.75, 1e-6, 100), False),  # a k per term, solved
    (counts.Lucene, (1.2, 0.75), True),
    (counts.Robertson, (1.2, 0.75), True),
    (counts.ATIRE, (1.2, 0.75), True),
    (counts.BM25L, (1.2, 0.75, 0.5), True),
    (counts.BM25Plus, (1.2, 0.75, 1.0), True),
    (counts.Okapi, (1.2, 0.75), True),
]
IDS = [f"{c.__module__.split('.')[-1]}.{c.__name__}" for c, _, _ in CLASSES]


def built(cls, params, corpus=CORPUS):
    m = cls()
    m.set_model(corpus, *params)
    return m


def held(path):
    """The tf rule word of a file's state (its newer head's) and the length
    of each rule table."""
    data = path.read_bytes()
    head = max((0, 960), key=lambda h: struct.unpack_from("<Q", data, h + 928)[0])

    def section(number):
        offset, length = struct.unpack_from("<QQ", data, head + 64 + 32 * (number - 1) + 8)
        return data[offset : offset + length]

    word = struct.unpack("<7Q", section(SECTIONS["state"]))[5]
    return word, {name: len(section(SECTIONS[name])) for name in RULE_TABLES}


def f64(values):
    values = list(values)
    return struct.pack(f"<{len(values)}d", *values)


def answers(m):
    """Scores and the top n, to the bit."""
    out = [[f64(r) for r in m.get_scores(QUERIES)]]
    for n in (1, 5, m.doc_n):
        scores, ids = m.get_topk(QUERIES, n)
        out.append(([f64(r) for r in scores], [list(r) for r in ids]))
    return out


def sorted_top(m, n):
    """The top n as a sort of get_scores gives them: ids, then score bits."""
    ids = [reference.ranked(row)[:n] for row in m.get_scores(QUERIES)]
    rows = m.get_scores(QUERIES)
    return ids, [f64(rows[q][d] for d in ids[q]) for q in range(len(rows))]


def loaded(path):
    return [index.load(path, mmap=True), index.load(path, mmap=False)]


@pytest.mark.parametrize("cls, params, again", CLASSES, ids=IDS)
def test_built_models_leave_their_tables_out(cls, params, again, tmp_path):
    """A built model's file holds no tables by length class (BM25T: only its
    norms, made with its k per term); loaded, mapped or read, it answers as
    the model, and its top n are a sort of its scores."""
    m = built(cls, params)
    path = tmp_path / "m.idx"
    index.save(m, path)
    word, sizes = held(path)
    assert (word & TABLES_DERIVED != 0) == again and word & 0xFF in (1, 2, 3)
    if again:
        assert sizes == dict.fromkeys(RULE_TABLES, 0)
    else:
        assert sizes["rule norm"] > 0
    want = answers(m)
    for x in loaded(path):
        assert answers(x) == want
        scores, ids = x.get_topk(QUERIES, 5)
        assert ([list(r) for r in ids], [f64(r) for r in scores]) == sorted_top(m, 5)


@pytest.mark.parametrize("cls, params, again", CLASSES, ids=IDS)
def test_tables_made_again_after_changes(cls, params, again, tmp_path):
    """A file's model after an addition (a second segment, the save
    appending to the file) and a deletion answers as set_model on the same
    documents, the rule's tables made again, per segment, at each open."""
    path = tmp_path / "m.idx"
    index.save(built(cls, params), path)
    m = index.load(path)
    index.add(m, ADDED)
    index.save(m, path)
    data = path.read_bytes()
    assert struct.unpack_from("<Q", data, 960 + 928)[0] == 2  # appended: the second head
    assert struct.unpack_from("<Q", data, 960 + 64 + 32 * 6 + 16)[0] == 2 * 16  # two segments
    assert (held(path)[0] & TABLES_DERIVED != 0) == again
    docs = CORPUS + ADDED
    for x in loaded(path):
        assert answers(x) == answers(built(cls, params, docs))
    m = index.load(path)
    index.delete(m, [0, 3, len(docs) - 2])
    index.save(m, path)
    docs = [d for i, d in enumerate(docs) if i not in (0, 3, len(docs) - 2)]
    word, sizes = held(path)
    assert (word & TABLES_DERIVED != 0) == again and any(sizes.values()) != again
    for x in loaded(path):
        assert answers(x) == answers(built(cls, params, docs))


@pytest.mark.parametrize(
    "cls, params, name, value",
    [
        (tallyrank.BM25, (1.2, 0.75), "k", 2.0),
        (tallyrank.BM25, (1.2, 0.75), "b", 0.1),
        (tallyrank.BM25, (1.2, 0.75), "avgdl", 3.25),
        (tallyrank.BM11, (1.5,), "avgdl", 100.0),
        (tallyrank.BM15, (0.9,), "k", 0.0),  # 0 / 0 where absent
        (tallyrank.BM25L, (1.2, 0.75, 0.5), "delta", 0.0),
        (tallyrank.BM25Plus, (1.2, 1.0, 1.0), "avgdl", float("nan")),
        (counts.Lucene, (1.2, 0.75), "b", 0.3),
        (counts.Okapi, (1.2, 0.75), "k", 0.7),
        (counts.BM25L, (1.2, 0.75, 0.5), "avgdl", 1.0),
        (counts.BM25Plus, (1.2, 0.75, 1.0), "delta", 3.0),
    ],
)
def test_tables_kept_where_parameters_changed(cls, params, name, value, tmp_path):
    """A parameter or avgdl assigned after the weights were made would make
    other tables: the file keeps the tables the weights were made with, and
    the loaded model answers as before, not as the new value would."""
    m = built(cls, params)
    setattr(m, name, value)
    path = tmp_path / "m.idx"
    index.save(m, path)
    word, sizes = held(path)
    assert word & TABLES_DERIVED == 0 and any(sizes.values())
    want = answers(m)
    assert want[0] == answers(built(cls, params))[0]  # the weights as set_model made them
    for x in loaded(path):
        assert answers(x) == want
        assert struct.pack("<d", getattr(x, name)) == struct.pack("<d", value)
    # assigned back, the tables are the class's again
    setattr(m, name, getattr(built(cls, params), name))
    index.save(m, path)
    assert held(path)[0] & TABLES_DERIVED != 0
    for x in loaded(path):
        assert answers(x) == want


def test_same_tables_from_other_parameters(tmp_path):
    """BM15 weighs 1 and 0 whatever its k (but 0): a k assigned after the
    weights gives the same tables, and the file leaves them out."""
    m = built(tallyrank.BM15, (0.9,))
    m.k = 0.5
    path = tmp_path / "m.idx"
    index.save(m, path)
    assert held(path)[0] & TABLES_DERIVED != 0
    for x in loaded(path):
        assert answers(x) == answers(m) and x.k == 0.5


def set_state_word(data, word, value):
    offset = struct.unpack_from("<Q", data, 64 + 32 * (SECTIONS["state"] - 1) + 8)[0]
    struct.pack_into("<Q", data, offset + 8 * word, value)


@pytest.mark.parametrize("cls, params", [(tallyrank.BM25, (1.2, 0.75)), (counts.Lucene, ())])
def test_damaged_marker_fails(cls, params, tmp_path, isolated):
    """A marker whose bit is lost, or set on a file that holds the tables,
    is damaged bytes: the section's checksum fails at load and in verify."""
    m = built(cls, params)
    derived, kept = tmp_path / "derived.idx", tmp_path / "kept.idx"
    index.save(m, derived)
    m.k = 3.0
    index.save(m, kept)
    for path, flip in ((derived, -TABLES_DERIVED), (kept, TABLES_DERIVED)):
        data = bytearray(path.read_bytes())
        word = held(path)[0]
        set_state_word(data, 5, word + flip)
        path.write_bytes(bytes(data))
        done = isolated(f"""
            import tallyrank.index as index
            for call in (lambda: index.load({str(path)!r}, mmap=True),
                         lambda: index.load({str(path)!r}, mmap=False),
                         lambda: index.verify({str(path)!r})):
                try:
                    call()
                except ValueError as e:
                    assert "section 'state'" in str(e) and "checksum" in str(e), e
                else:
                    raise SystemExit("a damaged marker was read")
        """)
        assert done.returncode == 0, done.stdout + done.stderr
