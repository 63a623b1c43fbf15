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

# Sections of version 2 files, in order; the table below runs on version 2
# files (tests/data/index_v2), and the large file's cases on version 3 ones.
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
NAMES_V3 = [
    "parameters", "state", "label", "term bytes", "term ends", "dl", "segment table",
    "segments", "chunk sums", "df keys", "df values", "idf keys", "idf values", "tf keys",
    "tf rows", "tf documents", "tf weights", "fill starts", "fill values", "rule present",
    "rule absent", "rule norm", "rule term k", "rule parameters", "optk_set keys",
    "optk_set values", "optk_set column",
]  # fmt: skip
KIND_V3 = {name: i + 1 for i, name in enumerate(NAMES_V3)}
DATA = __import__("pathlib").Path(__file__).parent / "data" / "index_v2"
CHUNK = 1 << 16  # bytes of the segments under one chunk sum
HEAD, HEADS = 960, 1920  # version 4: a head's bytes; the sections follow the two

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
        head = HEADS if self.header()[1] >= 4 else 64 + 32 * self.count()
        out = bytearray(self.data[:head])
        for k, body in enumerate(bodies, 1):
            out += bytes(-len(out) % 64)
            e = self.entry(k)
            ENTRY.pack_into(out, 64 + 32 * (k - 1), e[0], e[1], len(out), len(body), e[4])
            out += body
        self.data = out
        self.set_header(4, len(out))
        return self

    def reseal(self, chunks=True):
        """Checksums made right again, so only the structure is wrong: in a
        version 3 file the segments' chunk sums first (unless not `chunks`)."""
        if chunks and self.header()[1] >= 3:
            at, length = self.section(KIND_V3["segments"])
            sums, room = self.section(KIND_V3["chunk sums"])
            for c in range(0, min(length, room // 8 * CHUNK), CHUNK):
                body = self.data[at + c : at + min(length, c + CHUNK)]
                struct.pack_into("<Q", self.data, sums + c // CHUNK * 8, checksum(body))
        for kind in range(1, min(self.count(), len(NAMES_V3)) + 1):
            offset, length = self.section(kind)
            if offset + length <= len(self.data):
                self.set_entry(kind, 4, checksum(self.data[offset : offset + length]))
        # the table, and from version 4 the rest of the head (generation, file id)
        end = HEAD if self.header()[1] >= 4 else 64 + 32 * self.count()
        self.set_header(7, checksum(bytes(self.data[:56]) + bytes(8) + self.data[64:end]))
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
def files():
    """Sound files of version 2: BM25T (all sections, fills by document) and
    BM25, built from CORPUS with (1.5, 1.0) by a build that wrote version 2."""
    return {name: (DATA / f"corrupt-{name}.idx").read_bytes() for name in ("BM25T", "BM25")}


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
        lambda f: f.set_header(1, 6),
        "format version 6 is newer than this tallyrank reads (up to 5)",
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
    docs = [["aa", "ab", "x"]] + [rng.choices(words, k=60) for _ in range(14000)]
    m = tallyrank.BM25()
    m.set_model(docs, 1.5, 0.75)
    # held as maps and rows (set_tf over assigned df writes rows): every
    # section holds data, without reading tf's dense lists
    m.df, m.idf = m.df, m.idf
    m.set_tf(1.5, 0.75)
    path = tmp_path_factory.mktemp("large") / "large.idx"
    index.save(m, path)
    assert path.stat().st_size > 8 << 20
    return m, path.read_bytes()


def term_ends_back(f):
    f.set_item(KIND_V3["term ends"], "Q", 1, 0)


def first_doc_past(f):
    f.set_item(KIND_V3["tf documents"], "I", 0, 2**31)


def duplicate_term_v3(f):
    offset, length = f.section(KIND_V3["term bytes"])
    at = bytes(f.data[offset : offset + length]).index(b"aaab")
    f.data[offset + at + 3] = ord("a")  # "aa", "ab" -> "aa", "aa"


# (case, edits, checksums made right after, message fragment): with several
# faults the one a single pass meets first is reported.
LARGE_CASES = [
    ("checksum before a term twice", [duplicate_term_v3], False, "'term bytes': checksum mismatch"),
    ("checksum before term ends", [term_ends_back], False, "'term ends': checksum mismatch"),
    ("checksum before rows", [first_doc_past], False, "'tf documents': checksum mismatch"),
    ("term ends before rows", [first_doc_past, term_ends_back], True, "'term ends': entry 1"),
    ("rows before a term twice", [duplicate_term_v3, first_doc_past], True, "row 0 lists document"),
    ("a term twice", [duplicate_term_v3], True, "the term 'aa' appears twice"),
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
    m = index.load(DATA / "corrupt-BM25T.idx")  # the file's own order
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


# --- version 3: segments --------------------------------------------------------

SEGMENT = struct.Struct("<8sQQQQQ")  # magic, docs, terms, total length, classes, code width
SEGMENT_SECTIONS = [
    "lengths", "class lengths", "class codes", "lexicon index", "lexicon blocks", "postings",
    "skip terms", "skip blocks",
]  # fmt: skip
STATE = ["dl", "df", "idf rule", "idf n", "idf floor", "tf rule", "optk_set"]

# "c" and "d" are in 130 documents: a bit-packed block of 128 postings, then
# a varint tail. "aa" < "ab" < "c" start the lexicon's first block.
CORPUS_V3 = [["aa", "ab", "x"], ["ab", "x", "x", "y"], [], ["z"] * 300] + [["c", "d"]] * 130
QUERIES_V3 = [["aa", "x"], ["c"], ["z", "d", "y"]]


def varint(data, at):
    """(value, the offset after it) of the varint at `at`."""
    value = shift = 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        shift, at = shift + 7, at + 1
        if byte < 0x80:
            return value, at


class Segment:
    """Segment `i` of a version 3 File: its header, sections and lexicon,
    at offsets in the file."""

    def __init__(self, f, i=0):
        self.f = f
        table = f.items(KIND_V3["segment table"], "Q")
        self.at = f.section(KIND_V3["segments"])[0] + table[2 * i]
        self.docs, self.terms = SEGMENT.unpack_from(f.data, self.at)[1:3]

    def set_header(self, field, value):
        h = list(SEGMENT.unpack_from(self.f.data, self.at))
        h[field] = value
        SEGMENT.pack_into(self.f.data, self.at, *h)

    def section(self, name):
        """(offset in the file, length) of one of its sections."""
        k = SEGMENT_SECTIONS.index(name)
        offset, length = struct.unpack_from("<QQ", self.f.data, self.at + 64 + 16 * k)
        return self.at + offset, length

    def entries(self):
        """Per term: its text, and the offsets of its rest, df, and postings."""
        data = self.f.data
        index, _ = self.section("lexicon index")
        blocks, _ = self.section("lexicon blocks")
        postings, _ = self.section("postings")
        out = []
        for n in range(self.terms):
            if n % 16 == 0:
                p = blocks + struct.unpack_from("<Q", data, index + 8 * (n // 16))[0]
                at = postings + struct.unpack_from("<Q", data, p)[0]
                p, term = p + 8, b""
            shared, p = varint(data, p)
            rest, p = varint(data, p)
            term, rest_at, p = term[:shared] + data[p : p + rest], p, p + rest
            df_at = p
            _, p = varint(data, p)
            length, p = varint(data, p)
            out.append({"term": term, "rest": rest_at, "df": df_at, "postings": at})
            at += length
        return out

    def entry(self, term):
        return next(e for e in self.entries() if e["term"] == term)


@pytest.fixture(scope="module")
def models_v3():
    """Freshly built models whose files hold every kind of rule: BM25T (a
    rule by term k, optk_set shared with it) and counts.Lucene (a rule by
    count, idf by rule; its norms made at open, or held where b was assigned
    after the weights were made)."""
    import tallyrank.counts

    t = tallyrank.BM25T()
    t.set_model(CORPUS_V3, 1.5, 1.0)
    lucene = tallyrank.counts.Lucene()
    lucene.set_model(CORPUS_V3)
    kept = tallyrank.counts.Lucene()
    kept.set_model(CORPUS_V3)
    kept.b = 0.5
    return {"BM25T": t, "Lucene": lucene, "Lucene kept": kept}


@pytest.fixture(scope="module")
def files_v3(models_v3, tmp_path_factory):
    folder = tmp_path_factory.mktemp("v3")
    out = {}
    for name, m in models_v3.items():
        index.save(m, folder / name)
        out[name] = (folder / name).read_bytes()
    return out


def child_use(path, queries=QUERIES_V3):
    """Per mapping (True, False): the first error of loading `path`, querying
    and reading every field (type, message, "load" or "use"), or None; then
    verify's error. In a fresh process."""
    code = f"""
import json, tallyrank.index as index
FIELDS = ("dl", "freq", "df", "idf", "tf", "optk_set")
def first_error(*calls):
    for step, call in enumerate(calls):
        try:
            call()
        except Exception as e:
            return [type(e).__name__, str(e), "load" if step == 0 else "use"]
out = []
for mmap in (True, False):
    m = []
    out.append(first_error(
        lambda: m.append(index.load({str(path)!r}, mmap=mmap)),
        lambda: m[0].get_scores({queries!r}),
        lambda: m[0].get_topk({queries!r}, 3),
        lambda: [getattr(m[0], n) for n in FIELDS if hasattr(m[0], n)],
    ))
out.append(first_error(lambda: index.verify({str(path)!r})))
print(json.dumps(out))
"""
    run = subprocess.run(
        [sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout)


def bits(rows):
    """Rows of floats to the bit (NaN too)."""
    return [struct.pack(f"<{len(r)}d", *r) for r in rows]


def test_sound_v3_files(files_v3, models_v3, tmp_path):
    for name, data in files_v3.items():
        path = tmp_path / name
        path.write_bytes(data)
        assert child_use(path) == [None, None, None]
        loaded = index.load(path)
        m = models_v3[name]
        assert bits(loaded.get_scores(QUERIES_V3)) == bits(m.get_scores(QUERIES_V3))
        assert loaded.freq == m.freq and bits(loaded.tf.values()) == bits(m.tf.values())
        assert [e["term"] for e in Segment(File(data)).entries()] == sorted(
            {t.encode() for d in CORPUS_V3 for t in d}
        )


def state(word, value):
    return lambda f: f.set_item(KIND_V3["state"], "Q", STATE.index(word), value)


def swap_entries(a, b):
    def change(f):
        ea, eb = f.entry(KIND_V3[a]), f.entry(KIND_V3[b])
        ENTRY.pack_into(f.data, 64 + 32 * (KIND_V3[a] - 1), *eb)
        ENTRY.pack_into(f.data, 64 + 32 * (KIND_V3[b] - 1), *ea)

    return change


def segment_table(i, value):
    return lambda f: f.set_item(KIND_V3["segment table"], "Q", i, value)


def segment_header(field, value):
    return lambda f: Segment(f).set_header(field, value)


def term_below_the_one_before(f):
    e = Segment(f).entry(b"ab")
    f.data[e["rest"]] = ord("0")  # "aa", "ab" -> "aa", "a0"


def term_twice_in_a_block(f):
    e = Segment(f).entry(b"ab")
    f.data[e["rest"]] = ord("a")  # "aa", "ab" -> "aa", "aa"


def df_of_none(f):
    at = Segment(f).entry(b"aa")["df"]
    assert f.data[at] == 1
    f.data[at] = 0


def posting_past_the_documents(f):
    at = Segment(f).entry(b"z")["postings"]  # document 3, count 300: 6, then 298
    assert f.data[at : at + 3] == bytes([6, 0xAA, 0x02])
    f.data[at : at + 2] = bytes([0x91, 0x03])  # 401: document 200, count 1


def block_width(f):
    f.data[Segment(f).entry(b"c")["postings"]] = 33  # of the gaps


def block_past_its_postings(f):
    f.data[Segment(f).entry(b"d")["postings"] + 1] = 32  # counts of 32 bits


def lexicon_block_outside(f):
    at, _ = Segment(f).section("lexicon index")
    struct.pack_into("<Q", f.data, at, 2**40)


def class_lengths_descending(f):
    at, length = Segment(f).section("class lengths")
    assert length >= 8
    f.data[at : at + 8] = f.data[at + 4 : at + 8] + f.data[at : at + 4]


def class_code_of_another_length(f):
    at, _ = Segment(f).section("class codes")
    f.data[at] ^= 1


def chunk_sum(f):
    sums, _ = f.section(KIND_V3["chunk sums"])
    f.data[sums] ^= 1


# (case, classes, edit, message fragment): every checksum made right after the
# edit (the chunk sums' own case aside), so a structural check must find it.
V3_CASES = [
    ("sections swapped", "BM25T", swap_entries("dl", "segments"), "has kind 8, expected 6"),
    (
        "section overlapping the one before",
        "Lucene",
        lambda f: f.set_entry(KIND_V3["chunk sums"], 2, f.section(KIND_V3["segments"])[0]),
        "section 'chunk sums': offset",
    ),
    (
        "segments past the end",
        "BM25T",
        lambda f: f.set_entry(KIND_V3["segments"], 3, 2**62),
        "section 'segments': offset",
    ),
    (
        "chunk sums for other chunks",
        "Lucene",
        lambda f: f.resized(KIND_V3["chunk sums"], 16),
        "section 'chunk sums': 2 sums for 1 chunks",
    ),
    ("state: dl rule", "BM25T", state("dl", 2), "section 'state': a field is held"),
    ("state: idf rule", "Lucene", state("idf rule", 9), "section 'state': a field is held"),
    ("state: tf rule", "BM25T", state("tf rule", 4), "section 'state': a field is held"),
    (
        "state: tf rule by term k in a Lucene",
        "Lucene",
        state("tf rule", 2),
        "section 'state': a field is held",
    ),
    (
        "state: optk_set of a rule it has none of",
        "BM25T",
        lambda f: (state("tf rule", 1)(f), state("optk_set", 2)(f)),
        "section 'state': a field is held",
    ),
    (
        "state: a word short",
        "Lucene",
        lambda f: f.resized(KIND_V3["state"], 48),
        "section 'state': 6 words, not 7",
    ),
    (
        "state: tables made at open for a rule by term k",
        "BM25T",
        state("tf rule", 2 | 0x100),
        "section 'state': a field is held",
    ),
    (
        "state: another bit beside the tf rule",
        "Lucene",
        state("tf rule", 3 | 0x200),
        "section 'state': a field is held",
    ),
    (
        "rule: norms beside norms made at open",
        "Lucene",
        lambda f: f.resized(KIND_V3["rule norm"], 8),
        "section 'rule norm' holds 1 items, tables made at open 0",
    ),
    (
        "rule: norms for other classes",
        "Lucene kept",
        lambda f: f.resized(KIND_V3["rule norm"], f.section(KIND_V3["rule norm"])[1] - 8),
        "section 'rule norm' holds",
    ),
    (
        "rule: term k for other terms",
        "BM25T",
        lambda f: f.resized(KIND_V3["rule term k"], f.section(KIND_V3["rule term k"])[1] + 8),
        "section 'rule term k' holds",
    ),
    (
        "segment outside the segments",
        "BM25T",
        segment_table(1, 2**40),
        "segment 0 lies outside section 'segments'",
    ),
    ("segment unaligned", "Lucene", segment_table(0, 8), "segment 0 lies outside"),
    ("segment magic", "BM25T", lambda f: f.set_item(KIND_V3["segments"], "B", 0, 0), "magic"),
    ("segment documents", "Lucene", segment_header(1, 2**33), "more documents than"),
    ("segment classes", "BM25T", segment_header(4, 0), "length classes do not fit"),
    ("segment terms", "Lucene", segment_header(2, 2**40), "more terms than bytes"),
    (
        "segment section outside",
        "BM25T",
        lambda f: struct.pack_into("<Q", f.data, Segment(f).at + 64 + 16 * 5 + 8, 2**40),
        "section 'postings' lies outside the segment",
    ),
    ("lexicon block outside", "Lucene", lexicon_block_outside, "a block lies outside"),
    ("term out of order", "BM25T", term_below_the_one_before, "terms out of order"),
    (
        "term twice in a block",
        "Lucene",
        term_twice_in_a_block,
        "terms out of order or listed twice",
    ),
    ("df of none", "Lucene", df_of_none, "postings lie outside"),
    ("posting past the documents", "BM25T", posting_past_the_documents, "beyond the segment"),
    ("posting block width", "Lucene", block_width, "width exceeds 32 bits"),
    ("posting block past its postings", "BM25T", block_past_its_postings, "runs past"),
    ("class lengths descending", "Lucene", class_lengths_descending, "not ascending"),
    ("class code of another length", "BM25T", class_code_of_another_length, "length class"),
    ("chunk sum", "Lucene", chunk_sum, "segments: checksum mismatch in bytes 0 to"),
    # the two heads and where sections may lie from version 4
    ("section inside the heads", "Lucene", lambda f: f.set_entry(1, 2, 960), "ends at 1920"),
    (
        "segments inside the heads",
        "BM25T",
        lambda f: f.set_entry(KIND_V3["segments"], 2, 64),
        "section 'segments': offset 64 overlaps what comes before it (ends at 1920)",
    ),
    (
        "segments over the next section",
        "Lucene",
        lambda f: f.set_entry(KIND_V3["segments"], 3, f.section(KIND_V3["segments"])[1] + 64),
        "section 'chunk sums': offset",
    ),
    (
        "a gap the segments do not fill",
        "BM25T",
        lambda f: f.resized(KIND_V3["label"], 64).set_entry(KIND_V3["label"], 3, 0),
        "section 'term bytes': offset",
    ),
]


@pytest.mark.parametrize("case, name, change, fragment", V3_CASES, ids=[c[0] for c in V3_CASES])
def test_v3_structure(case, name, change, fragment, files_v3, tmp_path):
    f = File(files_v3[name])
    change(f)
    f.reseal(chunks=case != "chunk sum")
    path = tmp_path / "bad.idx"
    path.write_bytes(f.data)
    named = repr(str(path)) + " is not a usable index file: "
    *uses, verified = child_use(path)
    assert verified[0] == "ValueError", verified
    assert verified[1].startswith(named), verified[1]
    assert fragment.removeprefix("verify: ") in verified[1], verified[1]
    for error in uses:
        assert error is not None, "a damaged file was used without an error"
        assert error[0] == "ValueError" and fragment in error[1], error
        assert error[1].startswith(named), error  # at load and on first use alike


@pytest.fixture(scope="module")
def wide_file(tmp_path_factory):
    """A BM25 file of one segment over several 64 KiB chunks and lexicon
    blocks: w0000 to w2999 and then "zzz", which every document holds, its
    postings last, in a chunk that neither a load nor the lexicon reads."""
    rng = __import__("random").Random(3)
    words = [f"w{i:04d}" for i in range(3000)]
    m = tallyrank.BM25()
    m.set_model([rng.sample(words, 30) + ["zzz"] for _ in range(4000)] + [words])
    path = tmp_path_factory.mktemp("wide") / "wide.idx"
    index.save(m, path)
    return path.read_bytes()


def rest_of(term, rest):
    """An edit giving `term` (whose rest keeps its length) the rest `rest`."""

    def change(f):
        at = Segment(f).entry(term)["rest"]
        assert f.data[at : at + len(rest)] == term[-len(rest) :]
        f.data[at : at + len(rest)] = rest

    return change


def postings_of_zzz(f):
    start, length = f.section(KIND_V3["segments"])
    at = Segment(f).entry(b"zzz")["postings"]
    assert (at - start) // CHUNK > (Segment(f).section("postings")[0] - start) // CHUNK
    f.data[at] ^= 0x10


def skip_data(section, at, value, fmt="<I"):
    """An edit of zzz's skip data (32 blocks, the wide file's only term of
    more than one): `value` at byte `at` of the segment's section `section`."""

    def change(f):
        start, length = Segment(f).section(section)
        assert length == (16 if section == "skip terms" else 24 * 32)
        if value is None:
            f.data[start + at] ^= 0x04
        else:
            struct.pack_into(fmt, f.data, start + at, value)

    return change


# (case, edit of the wide file, chunk sums made right after, message
# fragment): faults a load leaves to the first query, which names the file.
# Block 0 holds w0000 to w0015 (w0015 coded as "5" after w0014), block 1
# starts with w0016; a lookup of w0003 reads block 0.
FIRST_USE_CASES = [
    (
        "chunk first read by a query",
        postings_of_zzz,
        False,
        "segment 0: segments: checksum mismatch",
    ),
    (
        "skip block's last document below the one before's",  # block 1's (at 24 + 8)
        skip_data("skip blocks", 24 + 8, 0),
        True,
        "segment 0: skips: a term's blocks are out of order",
    ),
    (
        "skip block's offset past its postings",
        skip_data("skip blocks", 24 * 31, 2**40, "<Q"),
        True,
        "segment 0: skips: a term's blocks are out of order",
    ),
    (
        "skip block's length class past the last",
        skip_data("skip blocks", 24 * 3 + 20, 2**31),
        True,
        "segment 0: skips: a term's blocks are out of order",
    ),
    (
        "skip entry away from its term's postings",
        lambda f: skip_data(
            "skip terms",
            0,
            Segment(f).entry(b"zzz")["postings"] - Segment(f).section("postings")[0] + 1,
            "<Q",
        )(f),
        True,
        "segment 0: skips: a term of many blocks has no skip data",
    ),
    (
        "skip entry's first block past the blocks",
        skip_data("skip terms", 8, 1, "<Q"),
        True,
        "segment 0: skips: the terms' skip data is out of order",
    ),
    (
        "block's first term below the one before's",
        rest_of(b"w0016", b"v0016"),
        True,
        "segment 0: lexicon: terms out of order or listed twice",
    ),
    (
        "block's last term after the next block's first",
        rest_of(b"w0015", b"7"),
        True,
        "segment 0: lexicon: terms out of order",
    ),
    (
        "block's last term the next block's first",
        rest_of(b"w0015", b"6"),
        True,
        "segment 0: lexicon: terms out of order or listed twice",
    ),
]


@pytest.mark.parametrize(
    "case, change, chunks, fragment", FIRST_USE_CASES, ids=[c[0] for c in FIRST_USE_CASES]
)
def test_first_use_names_the_file(case, change, chunks, fragment, wide_file, tmp_path):
    f = File(wide_file)
    change(f)
    path = tmp_path / "bad.idx"
    path.write_bytes(f.reseal(chunks=chunks).data)
    named = repr(str(path)) + " is not a usable index file: "
    *uses, verified = child_use(path, [["w0003"], ["zzz", "w2999"]])
    assert verified[0] == "ValueError" and verified[1].startswith(named), verified
    assert fragment.removeprefix("segment 0: ") in verified[1], verified
    for error in uses:
        assert error[0] == "ValueError" and error[2] == "use", error
        assert error[1].startswith(named + fragment), error


def test_a_damaged_skip_byte_fails_as_a_damaged_chunk(wide_file, tmp_path):
    """A byte of skip data flipped, its chunk sum left: verify refuses the
    file, and a load or the first query the chunk (the segment's first)."""
    f = File(wide_file)
    skip_data("skip blocks", 24 * 5 + 9, None)(f)
    path = tmp_path / "bad.idx"
    path.write_bytes(f.data)
    named = repr(str(path)) + " is not a usable index file: "
    for error in child_use(path, [["zzz"]]):  # load mapped, read, then verify
        assert error[0] == "ValueError", error
        assert error[1].startswith(named + "segment 0: segments: checksum mismatch in bytes 0 ")


@pytest.mark.parametrize(
    "at, value",
    [(8, 130), (12, 99), (20, 1)],  # block 0's last document, greatest count and class
)
def test_skip_data_unlike_its_postings_fails_verify(at, value, wide_file, tmp_path):
    """Skip data in order but not its postings' blocks, its checksums made
    right: verify compares every term's blocks with its postings."""
    f = File(wide_file)
    skip_data("skip blocks", at, value)(f)
    path = tmp_path / "bad.idx"
    path.write_bytes(f.reseal().data)
    with pytest.raises(ValueError) as info:
        index.verify(path)
    assert str(info.value).startswith(repr(str(path)) + " is not a usable index file: ")
    assert "skips: a term's skip data differs from its postings" in str(info.value)


def gap_width(term, width):
    """An edit of `term`'s first block: its gap width."""

    def change(f):
        f.data[Segment(f).entry(term)["postings"]] = width

    return change


def shorter_postings(f):
    """The last term's postings a byte shorter: the postings no longer fill
    their section."""
    last = Segment(f).entries()[-1]
    _, at = varint(f.data, last["df"])
    assert 1 < f.data[at] < 0x80
    f.data[at] -= 1


@pytest.mark.parametrize(
    "change, term",
    [(gap_width(b"common", 40), b"common"), (shorter_postings, None)],
    ids=["postings that do not decode", "postings short of their section"],
)
def test_a_version_4_segment_that_does_not_read_back_saves_as_it_is(change, term, tmp_path):
    """A segment of a version 4 file (no skip data) whose postings do not
    read back, its checksums right: a save cannot find its blocks, so it
    writes the segment as it is; the new file loads and fails on use as the
    old one does."""
    f = File((DATA.parent / "index_v4" / "BM25-blocks.idx").read_bytes())
    change(f)
    term = term or Segment(f).entries()[-1]["term"]
    old = tmp_path / "old.idx"
    old.write_bytes(f.reseal().data)
    new = tmp_path / "new.idx"
    code = f"""
import tallyrank.index as index
index.save(index.load({str(old)!r}), {str(new)!r})
"""
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]
    assert struct.unpack_from("<I", new.read_bytes(), 8)[0] == index.FORMAT_VERSION
    errors = [child_use(path, [[term.decode()]]) for path in (old, new)]
    for path, found in zip((old, new), errors):
        for error in found:
            assert error[0] == "ValueError" and error[1].startswith(repr(str(path))), error
            assert "is not a usable index file: segment 0: " in error[1], error
    assert [[e[1].split(": ", 1)[1] for e in found] for found in errors[:1]] == [
        [e[1].split(": ", 1)[1] for e in found] for found in errors[1:]
    ]


def test_a_fault_met_while_deleting_on_several_threads(monkeypatch, tmp_path):
    """Postings of megabytes rewritten on four threads, a damaged chunk among
    the last terms' (read by whichever thread takes them): the delete raises
    the fault, naming the file, and the model is as it was."""
    monkeypatch.setattr(index, "_cores", lambda: 4)
    rng = __import__("random").Random(4)
    docs = [
        [f"t{int(60000 * rng.random() ** 3)}" for _ in range(40)] + ["zzz"] for _ in range(30000)
    ]
    m = tallyrank.BM25()
    m.set_model(docs)
    path = tmp_path / "deep.idx"
    index.save(m, path)
    f = File(path.read_bytes())
    assert Segment(f).section("postings")[1] > 2 << 20
    postings_of_zzz(f)
    path.write_bytes(f.reseal(chunks=False).data)
    loaded = index.load(path, mmap=True)
    before = loaded.get_topk([["t1", "t2"], ["t500"]], 5)
    with pytest.raises(ValueError, match="checksum mismatch") as raised:
        index.delete(loaded, range(0, 30000, 7))
    assert repr(str(path)) in str(raised.value)
    assert loaded.doc_n == 30000 and loaded.get_topk([["t1", "t2"], ["t500"]], 5) == before


def test_wide_file_sound(wide_file, tmp_path):
    path = tmp_path / "wide.idx"
    path.write_bytes(wide_file)
    assert child_use(path, [["w0003"], ["zzz", "w2999"], ["w0015", "w0016"]]) == [None] * 3
    entries = Segment(File(wide_file)).entries()
    assert [e["term"] for e in entries[14:17]] == [b"w0014", b"w0015", b"w0016"]
