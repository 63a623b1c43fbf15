"""Corrupt, truncated and hostile index files are refused with a ValueError
that names the file and what is wrong; none crashes the reader. Every load
runs in a child process."""

import json
import struct
import subprocess
import sys

import pytest

import tallyrank
import tallyrank.index as index

HEADER = struct.Struct("<8sII16sQQQQ")  # magic, version, count, class, size, doc_n, avgdl, checksum
ENTRY = struct.Struct("<IIQQQ")  # kind, item bytes, offset, length, checksum
ROW = struct.Struct("<QQQII")  # size, fill bits, end, fill index, weights' table

NAMES = [
    "parameters",
    "term bytes",
    "term ends",
    "dl",
    "freq starts",
    "freq terms",
    "freq counts",
    "freq big entries",
    "freq big counts",
    "df keys",
    "df values",
    "idf keys",
    "idf values",
    "tf keys",
    "tf rows",
    "tf documents",
    "tf weights",
    "fill starts",
    "fill values",
    "optk_set keys",
    "optk_set values",
]
KIND = {name: i + 1 for i, name in enumerate(NAMES)}

# With b = 1 an empty document has length norm 0, so the fill differs by
# document: every section holds data (a count takes more than a byte; the
# documents of length 2 give "c" coded weights). Terms "aa" and "ab" give a
# duplicate by changing one byte.
CORPUS = [
    ["aa", "ab", "x"],
    ["ab", "x", "x", "y"],
    ["y"],
    [],
    ["aa", "y", "z", "z", "z"],
    ["x"] * 6,
    ["z"] * 300,
    *[["c", "d"]] * 4,
]


def checksum(data):
    return struct.unpack("<Q", index._index.checksum(bytes(data)))[0]


class File:
    """An index file's bytes with its header and section table editable."""

    def __init__(self, data):
        self.data = bytearray(data)

    def header(self):
        return list(HEADER.unpack_from(self.data))

    def set_header(self, field, value):
        h = self.header()
        h[field] = value
        HEADER.pack_into(self.data, 0, *h)

    def count(self):
        return self.header()[2]

    def entry(self, kind):
        return list(ENTRY.unpack_from(self.data, 64 + 32 * (kind - 1)))

    def set_entry(self, kind, field, value):
        e = self.entry(kind)
        e[field] = value
        ENTRY.pack_into(self.data, 64 + 32 * (kind - 1), *e)

    def section(self, kind):
        _, _, offset, length, _ = self.entry(kind)
        return offset, length

    def items(self, kind, fmt):
        offset, length = self.section(kind)
        size = struct.calcsize(fmt)
        return [
            struct.unpack_from("<" + fmt, self.data, offset + i)[0] for i in range(0, length, size)
        ]

    def set_item(self, kind, fmt, i, value):
        offset, _ = self.section(kind)
        struct.pack_into("<" + fmt, self.data, offset + i * struct.calcsize(fmt), value)

    def resized(self, kind, length):
        """Section `kind` cut or grown (with zero bytes) to `length` bytes, the
        sections after it moved to follow it, as a writer would lay them out."""
        bodies = [
            bytes(self.data[o : o + n])
            for o, n in (self.section(k) for k in range(1, self.count() + 1))
        ]
        bodies[kind - 1] = (bodies[kind - 1] + bytes(length))[:length]
        head = 64 + 32 * self.count()
        out = bytearray(self.data[:head])
        for k, body in enumerate(bodies, 1):
            out += bytes(-len(out) % 64)
            e = self.entry(k)
            ENTRY.pack_into(out, 64 + 32 * (k - 1), e[0], e[1], len(out), len(body), e[4])
            out += body
        self.data = out
        self.set_header(4, len(out))
        return self

    def reseal(self):
        """Checksums made right again, so only the structure is wrong."""
        for kind in range(1, min(self.count(), len(NAMES)) + 1):
            offset, length = self.section(kind)
            if offset + length <= len(self.data):
                self.set_entry(kind, 4, checksum(self.data[offset : offset + length]))
        table = bytes(self.data[64 : 64 + 32 * self.count()])
        self.set_header(7, checksum(bytes(self.data[:56]) + bytes(8) + table))
        return self


def child_load(path):
    """(exception type, message) of loading `path`, mapped and not, in a fresh process."""
    code = f"""
import json, tallyrank.index as index
out = []
for mmap in (True, False):
    try:
        m = index.load({str(path)!r}, mmap=mmap)
        out.append(["ok", type(m).__name__])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
"""
    run = subprocess.run(
        [sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr[-2000:]
    mapped, read = json.loads(run.stdout)
    assert mapped == read
    return tuple(mapped)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Sound files: BM25T (all sections, fills by document) and BM25."""
    folder = tmp_path_factory.mktemp("sound")
    out = {}
    for name in ("BM25T", "BM25"):
        m = getattr(tallyrank, name)()
        m.set_model(CORPUS, 1.5, 1.0)
        index.save(m, folder / f"{name}.idx")
        out[name] = (folder / f"{name}.idx").read_bytes()
    return out


def refused(tmp_path, data, fragment):
    path = tmp_path / "bad.idx"
    path.write_bytes(bytes(data))
    kind, message = child_load(path)
    assert kind == "ValueError", message
    assert message.startswith(repr(str(path)) + " is not a usable index file: "), message
    assert fragment in message, message
    return message


def test_sound_files_load(files, tmp_path):
    for name, data in files.items():
        path = tmp_path / f"{name}.idx"
        path.write_bytes(data)
        assert child_load(path) == ("ok", name)
        f = File(data)
        assert f.count() == (21 if name == "BM25T" else 19)
        assert all(f.section(k)[1] > 0 for k in range(1, f.count() + 1)), "every section holds data"


def edit(f, *steps):
    for step in steps:
        step(f)
    return f


# (case, edit of the BM25T file, message fragment). Header fields are checked
# before the checksum only where a later format could differ: magic, version.
HEADER_CASES = [
    ("magic", lambda f: f.set_header(0, b"\x89TRIDX\r\r"), "not an index file"),
    (
        "newer version",
        lambda f: f.set_header(1, 3),
        "format version 3 is newer than this tallyrank reads (up to 2)",
    ),
    ("version 0", lambda f: f.set_header(1, 0), "format version 0"),
    ("section count past the file", lambda f: f.set_header(2, 2**31), "section table"),
    ("class name", lambda f: f.set_header(3, b"BM25L"), "header checksum mismatch"),
    ("file size", lambda f: f.set_header(4, 1), "header checksum mismatch"),
    ("doc_n", lambda f: f.set_header(5, 4), "header checksum mismatch"),
    ("avgdl", lambda f: f.set_header(6, 0), "header checksum mismatch"),
    ("header checksum", lambda f: f.set_header(7, 1), "header checksum mismatch"),
    ("table entry", lambda f: f.set_entry(5, 3, 0), "header checksum mismatch"),
    (
        "sealed: file size larger",
        lambda f: (f.set_header(4, len(f.data) + 64), f.reseal()),
        "truncated: the header gives",
    ),
    (
        "sealed: file size smaller",
        lambda f: (f.set_header(4, len(f.data) - 1), f.reseal()),
        "the header gives",
    ),
    (
        "sealed: unknown class",
        lambda f: (f.set_header(3, b"BM99"), f.reseal()),
        "unknown model class 'BM99'",
    ),
    (
        "sealed: class with other sections",
        lambda f: (f.set_header(3, b"BM25"), f.reseal()),
        "a BM25 file has 19 sections, this one 21",
    ),
    (
        "sealed: fewer sections",
        lambda f: (f.set_header(2, 20), f.reseal()),
        "has 21 sections, this one 20",
    ),
    (
        "sealed: kind",
        lambda f: (f.set_entry(3, 0, 4), f.reseal()),
        "section 2 has kind 4, expected 3",
    ),
    (
        "sealed: item size",
        lambda f: (f.set_entry(3, 1, 4), f.reseal()),
        "items of 4 bytes, expected 8",
    ),
    (
        "sealed: unaligned offset",
        lambda f: (f.set_entry(4, 2, f.section(4)[0] + 8), f.reseal()),
        "not 64-byte aligned",
    ),
    (
        "sealed: overlapping offset",
        lambda f: (f.set_entry(4, 2, f.section(3)[0]), f.reseal()),
        "overlaps",
    ),
    (
        "sealed: offset past the end",
        lambda f: (f.set_entry(19 - 1, 2, 2**63), f.reseal()),
        "run past the end",
    ),
    (
        "sealed: length past the end",
        lambda f: (f.set_entry(18, 3, 2**64 - 8), f.reseal()),
        "run past the end",
    ),
    (
        "sealed: length of part of an item",
        lambda f: (f.set_entry(13, 3, f.section(13)[1] - 1), f.reseal()),
        "whole number",
    ),
]


@pytest.mark.parametrize("case, change, fragment", HEADER_CASES, ids=[c[0] for c in HEADER_CASES])
def test_header_and_table(case, change, fragment, files, tmp_path):
    refused(tmp_path, edit(File(files["BM25T"]), change).data, fragment)


@pytest.mark.parametrize("name", NAMES)
def test_flipped_bit(name, files, tmp_path):
    f = File(files["BM25T"])
    offset, length = f.section(KIND[name])
    f.data[offset + length // 2] ^= 0x10
    refused(tmp_path, f.data, f"section '{name}': checksum mismatch")


@pytest.mark.parametrize("name", NAMES)
def test_truncated_in_section(name, files, tmp_path):
    offset, length = File(files["BM25T"]).section(KIND[name])
    refused(tmp_path, files["BM25T"][: offset + length // 2], "truncated")


@pytest.mark.parametrize("cut", [0, 1, 63, 64, 100])
def test_truncated_header(cut, files, tmp_path):
    refused(tmp_path, files["BM25T"][:cut], "")


# A section one item shorter, checksums right: its count no longer agrees with
# the rest. dl alone has no count to agree with (a model may hold any dl).
SHORTENED = {
    "parameters": "'parameters': 3 values, a BM25T has 4",
    "term bytes": "'term ends': the last end is",
    "term ends": "'term ends': the last end is",
    "freq starts": "'freq starts': the last end is",
    "freq terms": "'freq starts': the last end is",
    "freq counts": "'freq counts' holds",
    "freq big entries": "'freq big counts' holds",
    "freq big counts": "'freq big counts' holds",
    "df keys": "'df values' holds",
    "df values": "'df values' holds",
    "idf keys": "'idf values' holds",
    "idf values": "'idf values' holds",
    "tf keys": "'tf rows' holds",
    "tf rows": "'tf rows' holds",
    "tf documents": "'tf rows': row",
    "tf weights": "weights past the end of section 'tf weights'",
    "fill starts": "'fill starts': the last end is",
    "fill values": "'fill starts': the last end is",
    "optk_set keys": "'optk_set values' holds",
    "optk_set values": "'optk_set values' holds",
}


@pytest.mark.parametrize("name", NAMES)
def test_shortened_section(name, files, tmp_path):
    f = File(files["BM25T"])
    kind = KIND[name]
    item = f.entry(kind)[1]
    f.resized(kind, f.section(kind)[1] - item).reseal()
    if name == "dl":
        path = tmp_path / "short.idx"
        path.write_bytes(f.data)
        assert child_load(path) == ("ok", "BM25T")
        assert len(index.load(path).dl) == len(CORPUS) - 1
    else:
        refused(tmp_path, f.data, SHORTENED[name])


def rows(f):
    return [
        list(ROW.unpack_from(f.data, f.section(KIND["tf rows"])[0] + 32 * i))
        for i in range(f.section(KIND["tf rows"])[1] // 32)
    ]


def set_row(f, i, field, value):
    r = rows(f)[i]
    r[field] = value
    ROW.pack_into(f.data, f.section(KIND["tf rows"])[0] + 32 * i, *r)


def code_past_table(f):
    """The first code of the first coded row set to its table's size."""
    at, begin = 0, 0
    for _size, _, end, _, table in rows(f):
        n = end - begin
        at = (at + 7) // 8 * 8
        if table:
            f.set_item(KIND["tf weights"], "B", at + 8 * table, table)
            return
        at += 8 * n
        begin = end
    raise AssertionError("no coded row")


def duplicate_term(f):
    offset, length = f.section(KIND["term bytes"])
    at = bytes(f.data[offset : offset + length]).index(b"aaab")
    f.data[offset + at + 3] = ord("a")  # "aa", "ab" -> "aa", "aa"


def swap_first_docs(f):
    docs = f.items(KIND["tf documents"], "I")
    f.set_item(KIND["tf documents"], "I", 0, docs[1])
    f.set_item(KIND["tf documents"], "I", 1, docs[0])


# (case, edit with checksums made right after, message fragment)
STRUCTURE_CASES = [
    (
        "term past the vocabulary in freq",
        lambda f: f.set_item(KIND["freq terms"], "I", 2, 10**6),
        "'freq terms': term number 1000000 at 2",
    ),
    (
        "freq starts not from 0",
        lambda f: f.set_item(KIND["freq starts"], "Q", 0, 1),
        "'freq starts': must start with 0",
    ),
    (
        "freq starts going back",
        lambda f: f.set_item(KIND["freq starts"], "Q", 2, 0),
        "'freq starts': entry 2 is below",
    ),
    (
        "term ends going back",
        lambda f: f.set_item(KIND["term ends"], "Q", 1, 0),
        "'term ends': entry 1 is below",
    ),
    ("a term twice", duplicate_term, "the term 'aa' appears twice"),
    (
        "a df key twice",
        lambda f: f.set_item(KIND["df keys"], "I", 1, f.items(KIND["df keys"], "I")[0]),
        "'df keys': term number 0 appears twice",
    ),
    (
        "an idf key past the vocabulary",
        lambda f: f.set_item(KIND["idf keys"], "I", 0, 2**32 - 1),
        "'idf keys': term number 4294967295",
    ),
    (
        "a tf key twice",
        lambda f: f.set_item(KIND["tf keys"], "I", 2, f.items(KIND["tf keys"], "I")[1]),
        "'tf keys': term number",
    ),
    (
        "an optk_set key past the vocabulary",
        lambda f: f.set_item(KIND["optk_set keys"], "I", 1, 99),
        "'optk_set keys': term number 99",
    ),
    ("row documents out of order", swap_first_docs, "row 0 lists document"),
    ("row document not below its size", lambda f: set_row(f, 0, 0, 0), "row 0 lists document"),
    ("row ends before it starts", lambda f: set_row(f, 1, 2, 0), "row 1 ends at 0, outside"),
    ("row ends past the entries", lambda f: set_row(f, 0, 2, 2**40), "row 0 ends at 1099511627776"),
    (
        "rows end short of the entries",
        lambda f: set_row(f, len(rows(f)) - 1, 2, rows(f)[-1][2] - 1),
        "rows end at",
    ),
    ("fill past the fills", lambda f: set_row(f, 0, 3, 7), "row 0 has fill 7 of"),
    (
        "weights' table too large",
        lambda f: set_row(f, 0, 4, 65537),
        "row 0 has a table of 65537 weights",
    ),
    ("weights past their section", lambda f: set_row(f, 0, 4, 2**16), "weights past the end"),
    ("code past the table", code_past_table, "codes weight"),
    (
        "escaped count without a big count",
        lambda f: f.set_item(KIND["freq counts"], "B", 0, 255),
        "2 counts of 255 or more, section 'freq big entries' holds 1",
    ),
    (
        "big count entry not escaped",
        lambda f: f.set_item(KIND["freq big entries"], "Q", 0, 0),
        "'freq big entries': entry 0 is not an escaped count",
    ),
    (
        "big count that fits a byte",
        lambda f: f.set_item(KIND["freq big counts"], "I", 0, 7),
        "'freq big counts': count 7 at 0 fits in a byte",
    ),
    ("row longer than its fill", lambda f: set_row(f, 0, 0, 1000), "row 0 is longer than its fill"),
    (
        "fill starts going back",
        lambda f: f.set_item(KIND["fill starts"], "Q", 1, 2**50),
        "'fill starts': the last end is 1125899906842624",
    ),
    (
        "max_iter past 32 bits",
        lambda f: f.set_item(KIND["parameters"], "Q", 3, 2**32),
        "max_iter exceeds",
    ),
]


@pytest.mark.parametrize(
    "case, change, fragment", STRUCTURE_CASES, ids=[c[0] for c in STRUCTURE_CASES]
)
def test_structure(case, change, fragment, files, tmp_path):
    f = File(files["BM25T"])
    change(f)
    refused(tmp_path, f.reseal().data, fragment)


def test_parameters_of_other_class(files, tmp_path):
    f = File(files["BM25"])
    f.set_header(3, b"BM11")
    refused(tmp_path, f.reseal().data, "'parameters': 2 values, a BM11 has 1")


def test_not_a_file(tmp_path):
    kind, message = child_load(tmp_path)
    assert kind == "ValueError" and "not a regular file" in message


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """A BM25 file of over 8 MiB, which the reader checks on two threads;
    its first terms are "aa" and "ab"."""
    rng = __import__("random").Random(5)
    words = [f"w{i}" for i in range(40000)]
    docs = [["aa", "ab", "x"]] + [rng.choices(words, k=60) for _ in range(12000)]
    m = tallyrank.BM25()
    m.set_model(docs, 1.5, 0.75)
    path = tmp_path_factory.mktemp("large") / "large.idx"
    index.save(m, path)
    assert path.stat().st_size > 8 << 20
    return m, path.read_bytes()


def term_ends_back(f):
    f.set_item(KIND["term ends"], "Q", 1, 0)


def first_doc_past(f):
    f.set_item(KIND["tf documents"], "I", 0, 2**31)


# (case, edits, checksums made right after, message fragment): with several
# faults the one a single pass meets first is reported.
LARGE_CASES = [
    ("checksum before a term twice", [duplicate_term], False, "'term bytes': checksum mismatch"),
    ("checksum before term ends", [term_ends_back], False, "'term ends': checksum mismatch"),
    ("checksum before rows", [first_doc_past], False, "'tf documents': checksum mismatch"),
    ("term ends before rows", [first_doc_past, term_ends_back], True, "'term ends': entry 1"),
    ("rows before a term twice", [duplicate_term, first_doc_past], True, "row 0 lists document"),
    ("a term twice", [duplicate_term], True, "the term 'aa' appears twice"),
]


@pytest.mark.parametrize(
    "case, changes, reseal, fragment", LARGE_CASES, ids=[c[0] for c in LARGE_CASES]
)
def test_large_file_faults(case, changes, reseal, fragment, large_file, tmp_path):
    f = edit(File(large_file[1]), *changes)
    refused(tmp_path, f.reseal().data if reseal else f.data, fragment)


def test_large_file_loads(large_file, tmp_path):
    m, data = large_file
    path = tmp_path / "large.idx"
    path.write_bytes(data)
    for mmap in (True, False):
        loaded = index.load(path, mmap=mmap)
        assert loaded.df == m.df and loaded.idf == m.idf
        queries = [["aa", "x"], ["w1", "w7", "w7", "w39999"], ["none"]]
        assert loaded.get_scores(queries) == m.get_scores(queries)


def test_keys_out_of_order(files, tmp_path):
    """Maps whose keys are not ascending read as written, in their order."""
    m = tallyrank.BM25T()
    m.set_model(CORPUS, 1.5, 1.0)
    terms = list(m.df)
    f = File(files["BM25T"])
    ids = list(range(len(terms)))
    assert f.items(KIND["df keys"], "I") == ids and f.items(KIND["tf keys"], "I") == ids
    df = f.items(KIND["df values"], "d")
    for i in ids:
        f.set_item(KIND["df keys"], "I", i, ids[-1 - i])
        f.set_item(KIND["df values"], "d", i, df[-1 - i])
        f.set_item(KIND["tf keys"], "I", i, ids[-1 - i])  # each term gets another's row
    path = tmp_path / "reversed.idx"
    path.write_bytes(f.reseal().data)
    loaded = index.load(path)
    assert list(loaded.df.items()) == list(m.df.items())[::-1]
    assert list(loaded.tf) == terms[::-1]

    def bits(row):  # to the bit: these rows hold NaN
        return struct.pack(f"<{len(row)}d", *row)

    assert all(bits(loaded.tf[terms[-1 - i]]) == bits(m.tf[terms[i]]) for i in ids)
