"""Index files: every class and state round-trips bit for bit, mapped or not,
and a loaded model can be changed without touching its file."""

import hashlib
import os
import pathlib
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tallyrank
import tallyrank.index as index

NAN = float("nan")
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0001))[0]
INF = float("inf")

PARAMETERS = {
    "Base": (),
    "TFIDF": (),
    "BM25": ("k", "b"),
    "BM11": ("k",),
    "BM15": ("k",),
    "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"),
    "BM25T": ("k", "b", "eps", "max_iter"),
}
CLASSES = list(PARAMETERS)

CORPUS = [
    ["the", "quick", "brown", "fox"],
    ["the", "lazy", "dog", "dog"],
    ["é", "日本", "fox", "the", "the"],
    [],
    ["quick", "quick", "quick"],
    ["a", "b", "c", "d", "e", "f", "g"],
]
QUERIES = [["fox"], ["the", "dog", "zz"], ["quick", "é", "日本", "lazy"], [], ["nothing"]]


def hexed(value):
    """A value with every float as its bit pattern and dict order kept."""
    if isinstance(value, float):
        return struct.pack("<d", value).hex()
    if isinstance(value, dict):
        return [(k, hexed(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [hexed(v) for v in value]
    return value


def unordered(value):
    """A snapshot with every dictionary's items in key order."""
    if (
        isinstance(value, list)
        and value
        and all(isinstance(v, tuple) and len(v) == 2 and isinstance(v[0], str) for v in value)
    ):
        return sorted((k, unordered(v)) for k, v in value)
    if isinstance(value, (list, tuple)):
        return type(value)(unordered(v) for v in value)
    return value


def outcome(call):
    try:
        return ("ok", hexed(call()))
    except Exception as e:  # a model that fails on use fails alike after loading
        return ("error", type(e).__name__, str(e))


def snapshot(m):
    """Everything a model shows: class, attributes, parameters."""
    names = ["doc_n", "avgdl", "dl", "freq", "df", "idf", "tf", *PARAMETERS[type(m).__name__]]
    if isinstance(m, tallyrank.BM25T):
        names.append("optk_set")
    return [type(m).__name__] + [(name, outcome(lambda n=name: getattr(m, n))) for name in names]


def answers(m, queries=QUERIES):
    """Scores and rankings for a batch, then the model as they leave it (a
    query may add 0.0 IDF entries)."""
    out = [outcome(lambda: m.get_scores(queries))]
    for n in (0, 1, 3, 6):
        out.append(outcome(lambda n=n: m.get_topk(queries, n)))
    return out + snapshot(m)


def built(name, *params):
    m = getattr(tallyrank, name)()
    if name == "Base":
        m.init(CORPUS)
        m.set_idf()
    else:
        m.set_model(CORPUS, *params)
    return m


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def round_trip(m, path, mmap):
    index.save(m, path)
    loaded = index.load(path, mmap=mmap)
    assert loaded is not m and type(loaded) is type(m)
    return loaded


# --- states -----------------------------------------------------------------


def assigned(name):
    """A model whose statistics and rows are assigned from Python, with NaN
    and infinite weights, rows shorter than doc_n and doc_n beside len(dl)."""
    m = getattr(tallyrank, name)()
    for p, value in zip(PARAMETERS[name], (NAN, -INF, NEG_NAN, 7)):
        setattr(m, p, value)
    m.doc_n = 4
    m.avgdl = NEG_NAN
    m.dl = [3, 0, 2**32 - 1]
    m.freq = [{"x": 2, "y": 1}, {}, {"y": 2**32 - 1, "é": 1}]
    m.df = {"y": 2.0, "x": NAN, "z": -0.0}
    m.idf = {"z": INF, "y": 1.5, "x": NEG_NAN}
    m.tf = {"y": [0.5, NAN, 0.5, -0.0], "x": [1.0, 1.0], "é": [INF, -INF, 0.0, 5e-324], "": []}
    if name == "BM25T":
        m.optk_set = {"q": NAN, "x": 1.25}
    return m


def from_pickle_file(name, tmp_path):
    source = built(name) if name != "Base" else built("BM25")
    if name == "Base":
        return source  # Base has no model file of its own
    source.save_model(str(tmp_path / "model.pkl"))
    m = getattr(tallyrank, name)()
    m.load_model(str(tmp_path / "model.pkl"))
    return m


STATES = {
    "built": lambda name, tmp: built(name),
    "built, own parameters": lambda name, tmp: built(
        name, *(1.2, 0.3, 0.5, 3)[: len(PARAMETERS[name])]
    ),
    "degenerate parameters": lambda name, tmp: built(
        name, *(NAN, INF, -INF, 0)[: len(PARAMETERS[name])]
    ),
    "empty": lambda name, tmp: getattr(tallyrank, name)(),
    "empty corpus": lambda name, tmp: built(name) if name == "Base" else _set_model(name, []),
    "pickle model file": from_pickle_file,
    "assigned": lambda name, tmp: assigned(name),
}


def _set_model(name, corpus):
    m = getattr(tallyrank, name)()
    m.set_model(corpus)
    return m


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("name", CLASSES)
def test_round_trip(name, state, tmp_path):
    m = STATES[state](name, tmp_path)
    path = tmp_path / "model.idx"
    index.save(m, path)
    loaded = [index.load(path, mmap=True), index.load(path, mmap=False)]
    want_state = snapshot(m)
    assert [snapshot(x) for x in loaded] == [want_state] * 2
    want = answers(m)  # queries may add IDF entries: to each model alike
    assert [answers(x) for x in loaded] == [want] * 2


@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM11", "BM25L", "BM25Plus", "BM25T"])
def test_fills_by_document(name, tmp_path):
    """With b = 1 an empty document's weight for a term it lacks differs from
    the others': a fill per document. A built model's file holds no such
    fill, and no weights by length class either, which the class makes again
    at open (BM25T: their norms, held beside its k per term)."""
    corpus = [[]] + [["t"] * n + ["u", f"w{n}"] for n in range(1, 40)]
    m = getattr(tallyrank, name)()
    m.set_model(corpus, *(1.5, 1.0, 0.5, 100)[: len(PARAMETERS[name])])
    path = tmp_path / "a.idx"
    index.save(m, path)
    held = sections(path.read_bytes())
    assert held["fill values"][1] == 0 and held["tf rows"][1] == 0
    classes = len(set(len(d) for d in corpus))
    rule = "rule norm" if name == "BM25T" else "rule absent"
    assert held[rule][1] == (8 * classes if name == "BM25T" else 0)
    batch = [["t"], ["u", "t"], ["v"], ["w3", "w3"]]
    loaded = [index.load(path, mmap=True), index.load(path, mmap=False)]
    assert [snapshot(x) for x in loaded] == [snapshot(m)] * 2
    want = answers(m, batch)
    assert [answers(x, batch) for x in loaded] == [want] * 2


# --- hypothesis -------------------------------------------------------------

TOKENS = ["a", "b", "c", "d", "", "A", "é", "日本", b"a", bytearray(b"b"), b"\xc3\xa9"]
corpora = st.lists(st.lists(st.sampled_from(TOKENS), max_size=8), max_size=25)
queries = st.lists(st.lists(st.sampled_from(TOKENS + ["zz", b"q"]), max_size=5), max_size=4)
reals = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, 1.5, -1.0, 1e-300, 1e300, INF, -INF, NAN]),
    st.floats(-10, 10),
)
params = {
    name: st.tuples(*(st.integers(0, 200) if p == "max_iter" else reals for p in names))
    for name, names in PARAMETERS.items()
}


@st.composite
def models(draw):
    name = draw(st.sampled_from(CLASSES))
    m = getattr(tallyrank, name)()
    corpus = draw(corpora)
    if name == "Base":
        m.init(corpus)
        m.set_idf()
    else:
        m.set_model(corpus, *draw(params[name]))
    if draw(st.booleans()):  # replace some fields from Python
        keys = draw(st.lists(st.sampled_from(["a", "b", "zz", ""]), max_size=4))
        n = draw(st.integers(0, len(corpus) + 2))
        m.tf = {k: draw(st.lists(reals, min_size=n, max_size=n)) for k in keys}
    if draw(st.booleans()):
        m.doc_n = draw(st.integers(0, len(corpus) + 2))
    return m


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(m=models(), batch=queries, mmap=st.booleans())
def test_random_models(m, batch, mmap, tmp_path):
    path = tmp_path / "random.idx"
    want_state = snapshot(m)
    loaded = round_trip(m, path, mmap)
    assert snapshot(loaded) == want_state
    assert answers(loaded, batch) == answers(m, batch)


# --- changing a loaded model ------------------------------------------------


CHANGES = {
    "set_model": lambda m, pkl: m.set_model([["fox", "new"], ["new"]]),
    "set_tf": lambda m, pkl: m.set_tf(*(2.0, 0.5, 0.1, 5)[: len(PARAMETERS[type(m).__name__])]),
    "tf": lambda m, pkl: setattr(m, "tf", {"fox": [9.0] * 6, "new": [1.0] * 6}),
    "idf": lambda m, pkl: setattr(m, "idf", {"fox": 2.0}),
    "df": lambda m, pkl: setattr(m, "df", {"dog": 4.0}),
    "dl": lambda m, pkl: setattr(m, "dl", [1] * 6),
    "freq": lambda m, pkl: setattr(m, "freq", [{"fox": 3}] * 6),
    "doc_n": lambda m, pkl: setattr(m, "doc_n", 3),
    "parameter": lambda m, pkl: setattr(m, "k", -2.0),
    "load_model": lambda m, pkl: m.load_model(pkl),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("mmap", [True, False])
def test_change_after_load(change, mmap, tmp_path):
    """Changing a loaded model gives what changing the saved one gives, and the
    file stays as it was."""
    m = built("BM25L")
    pkl = str(tmp_path / "other.pkl")
    built("BM25L", 0.5, 0.5, 0.5).save_model(pkl)
    path = tmp_path / "m.idx"
    index.save(m, path)
    before = digest(path)
    loaded = index.load(path, mmap=mmap)
    CHANGES[change](m, pkl)
    CHANGES[change](loaded, pkl)
    assert answers(loaded) == answers(m)
    assert digest(path) == before
    assert snapshot(index.load(path)) == snapshot(built("BM25L"))


def test_change_every_class(tmp_path):
    for name in CLASSES[1:]:
        m = built(name)
        path = tmp_path / f"{name}.idx"
        index.save(m, path)
        before = digest(path)
        loaded = index.load(path)
        for target in (m, loaded):
            target.set_model([["fox", "new"], ["new"], ["fox"]])
        assert answers(loaded) == answers(m)
        assert digest(path) == before


def test_replaced_file_keeps_mapped_model(tmp_path):
    """Saving again renames a new file over the path: a model mapping the old
    one reads on undisturbed, and the path can even be removed."""
    path = tmp_path / "m.idx"
    m = built("BM25T")
    index.save(m, path)
    loaded = index.load(path)
    index.save(built("BM25T", 0.1, 0.9), path)
    assert answers(loaded) == answers(m)
    os.unlink(path)
    assert answers(loaded) == answers(m)


# --- paths, saving ----------------------------------------------------------


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlike"])
def test_paths(kind, tmp_path):
    raw = tmp_path / "p.idx"
    path = {"str": str(raw), "bytes": os.fsencode(raw), "pathlike": raw}[kind]
    m = built("BM11")
    index.save(m, path)
    assert snapshot(index.load(path)) == snapshot(m)
    assert os.listdir(tmp_path) == ["p.idx"]


def test_relative_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    index.save(built("BM25"), "here.idx")
    assert snapshot(index.load("here.idx")) == snapshot(built("BM25"))


def test_load_as_the_expected_class(tmp_path):
    path = tmp_path / "m.idx"
    m = built("BM11")
    index.save(m, path)
    for cls in (tallyrank.BM11, tallyrank.Base):
        loaded = index.load(path, cls=cls)
        assert type(loaded) is tallyrank.BM11 and snapshot(loaded) == snapshot(m)
    with pytest.raises(TypeError) as info:
        index.load(path, False, cls=tallyrank.BM25)
    assert str(info.value) == f"{str(path)!r} holds a tallyrank.BM11 model, not a tallyrank.BM25"


@pytest.fixture
def system_calls():
    """Runs hook(call, name) before each system call a save makes (until the test ends)."""
    files = index._files
    yield files._set_hook
    files._set_hook(None)


@pytest.mark.parametrize("fails", ["save", "append"])
def test_failed_save_keeps_old_file(tmp_path, system_calls, fails):
    """A save that writes a new file, or one that appends to the file the
    model came from, fails once its bytes are written, at their flush to
    disk: the file is as it was."""
    path = tmp_path / "m.idx"
    index.save(built("BM25"), path)
    before = digest(path)
    model = built("BM25", 0.1, 0.1) if fails == "save" else index.load(path)
    if fails == "append":
        index.add(model, [["more", "words"]] * 50)
    calls = []

    def hook(call, name):
        calls.append((call, name))
        if call == "fsync":
            raise OSError(28, "No space left on device")

    system_calls(hook)
    with pytest.raises(OSError, match="No space"):
        index.save(model, path)
    system_calls(None)
    written = [c for c, _ in calls[: calls.index(("fsync", None))]]
    assert "write" in written
    temporary = any(c == "open" and n.endswith(".tmp") for c, n in calls)
    assert temporary == (fails == "save")  # else appended, under the lock
    assert "flock" in written
    assert digest(path) == before
    assert os.listdir(tmp_path) == ["m.idx"]


@pytest.mark.parametrize("way", ["anew", "append"])
@pytest.mark.parametrize("error", [OSError(5, "Input/output error"), KeyboardInterrupt()])
def test_a_failure_at_any_system_call_leaves_the_old_file_or_the_new(
    tmp_path, system_calls, way, error
):
    """A save that fails at its first system call (an OSError, as the system
    gives it, or Ctrl-C), then one that fails at its second, and so on until
    a save makes fewer calls than that: each raises the error or (where the
    failing call only looked for a file to append to) writes the file anew;
    the file then loads as the old model or as the one saved (answers bit for
    bit), never as a mix, and the folder holds it alone."""
    path = tmp_path / "m.idx"
    old, more = built("BM25"), [["more", "words"]] * 50
    raised_with_old = []
    for k in range(1, 200):
        index.save(old, path)
        if way == "append":
            model = index.load(path, mmap=False)
            index.add(model, more)
        else:
            model = built("BM25", 0.1, 0.1)
        calls = []

        def hook(call, name, k=k, calls=calls):
            calls.append(call)
            if len(calls) == k:
                raise error

        system_calls(hook)
        try:
            index.save(model, path)
            raised = None
        except (OSError, KeyboardInterrupt) as e:
            raised = e
        system_calls(None)
        if raised is not None:  # the error itself, or the OSError the failed call gives
            assert raised is error or (type(raised), raised.errno) == (type(error), error.errno)
        state = answers(index.load(path))
        assert state in (answers(old), answers(model))
        assert raised is not None or state == answers(model)
        assert index.verify(path) is None and os.listdir(tmp_path) == ["m.idx"]
        if raised is not None and state == answers(old):
            raised_with_old.append(calls[k - 1])
        if len(calls) < k:
            break
    wanted = {"stat", "open", "write", "fsync", "replace"} if way == "anew" else {"write", "fsync"}
    assert wanted <= set(raised_with_old), raised_with_old


def test_save_errors(tmp_path):
    with pytest.raises(TypeError, match="tallyrank model"):
        index.save(object(), tmp_path / "x.idx")
    with pytest.raises(FileNotFoundError) as info:
        index.save(built("BM25"), tmp_path / "missing" / "x.idx")
    assert info.value.filename == str(tmp_path / "missing" / "x.idx")  # not the temporary file
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        index.save(built("BM25"), tmp_path / "folder")
    with pytest.raises(FileNotFoundError):
        index.load(tmp_path / "nothing.idx")
    assert sorted(os.listdir(tmp_path)) == ["folder"]


LONG = "n" * 300  # longer than a name may be: shortened in the error


@pytest.mark.parametrize(
    "name, error, errno_, filename",
    [
        ("missing/x.idx", FileNotFoundError, 2, "missing/x.idx"),
        ("folder", IsADirectoryError, 21, "folder"),
        ("new/", IsADirectoryError, 21, "new/"),
        ("file/x.idx", NotADirectoryError, 20, "file/x.idx"),
        ("fifo", OSError, None, None),
        (LONG, OSError, 36, LONG),
        (b"bytes/x.idx", FileNotFoundError, 2, b"bytes/x.idx"),
    ],
)
@pytest.mark.parametrize("save", ["index", "model file"])
def test_save_errors_name_the_file(tmp_path, name, error, errno_, filename, save):
    """What a failed save raises: the OSError subclass, errno and file name
    that the system call gives (a temporary file's failure named by the file
    asked for, a long name shortened), the target's folder as it was."""
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_bytes(b"old")
    os.mkfifo(tmp_path / "fifo")
    path = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else tmp_path, name)
    before = sorted(os.listdir(tmp_path))
    model = built("BM25")
    with pytest.raises(OSError) as info:
        index.save(model, path) if save == "index" else model.save_model(path)
    got = info.value
    assert type(got) is error and got.errno == errno_
    if filename is None:
        assert "is a FIFO, not a regular file: a save replaces regular files only" in str(got)
    elif name is LONG:
        assert "characters left out ...]" in got.filename and LONG not in got.filename
    elif save == "index" or not isinstance(name, bytes):
        assert got.filename == path
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "file").read_bytes() == b"old"


# (links made in the folder as name -> what it points to, the name saved to)
LAYOUTS = {
    "plain": ([], "m.idx"),
    "dots": ([], "./a/../m.idx"),
    "relative link": ([("l.idx", "m.idx")], "l.idx"),
    "dangling link": ([("l.idx", "gone/m.idx")], "l.idx"),
    "chain through folders": ([("d", "sub"), ("sub/l", "../m.idx")], "d/l"),
    "absolute link": ([("l.idx", "{folder}/sub/m.idx")], "l.idx"),
    "link to ..": ([("up", "..")], "up/x.idx"),
    "loop": ([("a", "b"), ("b", "a")], "a"),
    "loop below": ([("a", "b"), ("b", "a")], "a/x"),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("relative", [False, True])
def test_save_targets_are_resolved_as_realpath_resolves_them(
    tmp_path, monkeypatch, layout, relative
):
    links, name = LAYOUTS[layout]
    (tmp_path / "sub").mkdir()
    for link, to in links:
        os.symlink(to.format(folder=tmp_path), tmp_path / link)
    if relative:
        monkeypatch.chdir(tmp_path)
        path = name
    else:
        path = str(tmp_path / name)
    try:
        target = index._files.save_target(path)[0]
    except OSError as e:  # as a stat of the resolved name fails
        with pytest.raises(type(e)):
            os.stat(os.path.realpath(path))
        return
    assert target == os.path.realpath(path)


def test_new_file_mode(tmp_path):
    old = os.umask(0o022)
    try:
        index.save(built("BM25"), tmp_path / "m.idx")
    finally:
        os.umask(old)
    assert (tmp_path / "m.idx").stat().st_mode & 0o777 == 0o644


SECTIONS = [
    "parameters", "state", "label", "term bytes", "term ends", "dl", "segment table",
    "segments", "chunk sums", "df keys", "df values", "idf keys", "idf values", "tf keys",
    "tf rows", "tf documents", "tf weights", "fill starts", "fill values", "rule present",
    "rule absent", "rule norm", "rule term k", "rule parameters", "optk_set keys", "optk_set values",
    "optk_set column",
]  # fmt: skip


def sections(data):
    """Each section of an index file by name: (offset, length, checksum)."""
    count = struct.unpack_from("<I", data, 12)[0]
    out = {}
    for i in range(count):
        kind, item, offset, length, checksum = struct.unpack_from("<IIQQQ", data, 64 + 32 * i)
        assert kind == i + 1
        out[SECTIONS[i]] = (offset, length, checksum)
    return out


def test_layout(tmp_path):
    """The first head names the class and version, the second is empty;
    sections are 64-byte aligned, follow one another after the two heads to
    the end, and hold what their checksums say; the segments' chunks of 64
    KiB have a checksum each instead."""
    path = tmp_path / "m.idx"
    index.save(built("BM25T"), path)
    data = path.read_bytes()
    magic, version, count, name = struct.unpack_from("<8sII16s", data)
    assert magic == b"\x89TRIDX\r\n" and version == index.FORMAT_VERSION == 5
    assert name.rstrip(b"\0") == b"BM25T" and count == len(SECTIONS)
    generation, file_id = struct.unpack_from("<QQ", data, 928)
    assert generation == 1 and file_id != 0 and data[960:1920] == bytes(960)
    end = 1920
    for kind, (offset, length, checksum) in sections(data).items():
        assert offset == (end + 63) // 64 * 64 and offset + length <= len(data)
        body = data[offset : offset + length]
        assert checksum == (
            0 if kind == "segments" else struct.unpack("<Q", index._index.checksum(body))[0]
        )
        end = offset + length
    assert end == len(data)
    at, length, _ = sections(data)["segments"]
    sums = sections(data)["chunk sums"]
    chunks = [data[at + c : at + min(length, c + 65536)] for c in range(0, length, 65536)]
    want = b"".join(index._index.checksum(c) for c in chunks)
    assert data[sums[0] : sums[0] + sums[1]] == want


# --- verify -------------------------------------------------------------------


@pytest.fixture(scope="module")
def two_chunk_file(tmp_path_factory):
    """A BM25 file whose segments take several 64 KiB chunks; "zzz", last in
    byte order, has its postings in the last chunk, which a load leaves alone."""
    rng = __import__("random").Random(3)
    words = [f"w{i}" for i in range(3000)]
    m = tallyrank.BM25()
    m.set_model([rng.choices(words, k=30) + ["zzz"] for _ in range(4000)])
    path = tmp_path_factory.mktemp("verify") / "m.idx"
    index.save(m, path)
    at, length, _ = sections(path.read_bytes())["segments"]
    assert length > 3 * 65536
    return m, path, at + length - 1 - length % 65536 // 2  # inside the last chunk


def test_verify_sound_files(two_chunk_file, tmp_path):
    assert index.verify(two_chunk_file[1]) is None
    for name in CLASSES:
        path = tmp_path / f"{name}.idx"
        index.save(built(name), path)
        assert index.verify(path) is None
    for stem in ("BM25T", "BM25L-fills"):  # older versions: checked whole at load
        assert index.verify(DATA / "index_v2" / f"{stem}.idx") is None


def test_verify_finds_a_flipped_byte_that_load_does_not(two_chunk_file, tmp_path, isolated):
    m, sound, flip = two_chunk_file
    data = bytearray(sound.read_bytes())
    data[flip] ^= 0x01
    path = tmp_path / "flipped.idx"
    path.write_bytes(data)
    named = f"{str(path)!r} is not a usable index file: segments: checksum mismatch in bytes "
    with pytest.raises(ValueError) as info:
        index.verify(path)
    assert str(info.value).startswith(named)
    run = isolated(
        f"""
        import tallyrank.index as index
        for mmap in (True, False):
            loaded = index.load({str(path)!r}, mmap=mmap)  # the last chunk is not read yet
            assert loaded.get_scores([["w1"]]) == {m.get_scores([["w1"]])!r}
            try:
                loaded.get_scores([["zzz"]])
            except ValueError as e:
                print(e)
            else:
                raise AssertionError("a query read the flipped chunk")
        """
    )
    assert run.returncode == 0, run.stderr[-2000:]
    assert all("segments: checksum mismatch in bytes" in line for line in run.stdout.splitlines())
    assert len(run.stdout.splitlines()) == 2


def test_verify_refuses_what_load_refuses(tmp_path):
    (tmp_path / "folder").mkdir()
    with pytest.raises(ValueError, match="not a regular file"):
        index.verify(tmp_path / "folder")
    with pytest.raises(FileNotFoundError):
        index.verify(tmp_path / "nothing.idx")
    with pytest.raises(OSError) as info:
        index.verify(tmp_path / ("x" * 5000))
    assert len(info.value.filename) < 5000  # shortened in the message
    path = tmp_path / "short.idx"
    path.write_bytes(b"\x89TRIDX\r\n" + bytes(8))
    with pytest.raises(
        ValueError, match=r"^'.*short\.idx' is not a usable index file: not an index"
    ):
        index.verify(path)


def test_checksum_is_xxh64():
    # published XXH64 values, seed 0
    for data, want in [
        (b"", 0xEF46DB3751D8E999),
        (b"a", 0xD24EC4F1A98C6E5B),
        (b"abc", 0x44BC2CF5AD770999),
    ]:
        assert index._index.checksum(data) == struct.pack("<Q", want)


def test_package_does_not_import_index(tmp_path):
    import subprocess
    import sys

    code = "import sys, tallyrank; print('tallyrank.index' in sys.modules)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert run.stdout.strip() == "False", run.stderr


# --- older versions -----------------------------------------------------------

DATA = pathlib.Path(__file__).parent / "data"


def _fills_model():
    corpus = [[]] + [["t"] * n + ["u", f"w{n}"] for n in range(1, 40)] + [["t"] * 300]
    m = tallyrank.BM25L()
    m.set_model(corpus, 1.5, 1.0, 0.5)
    return m


V1_FILES = {
    **{name: lambda name=name: built(name) for name in CLASSES},
    "BM25-assigned": lambda: assigned("BM25"),
    "BM25T-assigned": lambda: assigned("BM25T"),
    "BM25L-fills": _fills_model,
}


@pytest.mark.parametrize("version", [1, 2, 3, 4])
@pytest.mark.parametrize("stem", V1_FILES)
def test_older_files_load(stem, version):
    """Files written by format versions 1 to 4 load as the model they hold, bit for bit."""
    path = DATA / f"index_v{version}" / f"{stem}.idx"
    assert struct.unpack_from("<I", path.read_bytes(), 8)[0] == version
    m = V1_FILES[stem]()
    loaded = [index.load(path, mmap=True), index.load(path, mmap=False)]
    # the dictionaries' key order is the one the file was written in
    assert [unordered(snapshot(x)) for x in loaded] == [unordered(snapshot(m))] * 2
    batch = QUERIES + [["t", "u"], ["w3", "t", "t"]]
    want = unordered(answers(m, batch))
    assert [unordered(answers(x, batch)) for x in loaded] == [want] * 2


def blocks_corpus(seed, size):
    """Documents where a few terms fill many blocks of postings, with counts
    up to 3 and lengths of many classes."""
    rng = __import__("random").Random(seed)
    docs = []
    for d in range(size):
        doc = ["common"] * rng.randint(0, 3) + ["half"] * (d % 2)
        doc += rng.choices(["a", "b", "c", "d"], k=rng.randint(0, 6))
        docs.append(doc + [f"r{rng.randint(0, 50)}" for _ in range(rng.randint(0, 4))])
    return docs


GONE = range(100, 1500, 7)


def changed_documents():
    """The documents of changed()'s model, in order."""
    return [d for i, d in enumerate(blocks_corpus(5, 1500)) if i not in set(GONE)] + blocks_corpus(
        6, 700
    )


def changed(cls):
    """A model of several segments: built, added to, deleted from (as the
    "-blocks" files of tests/data/index_v4 were written), and the same
    documents given to set_model."""
    m = cls()
    m.set_model(blocks_corpus(5, 1500))
    index.add(m, blocks_corpus(6, 700))
    index.delete(m, GONE)
    rebuilt = cls()
    rebuilt.set_model(changed_documents())
    return m, rebuilt


BLOCK_QUERIES = [
    ["common"],
    ["half", "a"],
    ["common", "half", "b", "r3"],
    ["a", "a", "zz"],
    ["r7", "half", "r8"],
    [],
]


def by_number_key(score, number):
    """Descending score, ascending number, NaN last."""
    return (True, 0.0, number) if score != score else (False, -score, number)


def assert_answers_as(loaded, rebuilt, queries=BLOCK_QUERIES):
    """Scores, the model's top n and top n by number (postings skipped and
    not) bit for bit those of `rebuilt`; by number against a sort of its scores."""
    import numpy as np

    from tallyrank import arrays
    from tallyrank._core import _arrays

    scores = rebuilt.get_scores(queries)
    assert hexed(loaded.get_scores(queries)) == hexed(scores)
    for n in (1, 10, 1000):
        assert hexed(loaded.get_topk(queries, n)) == hexed(rebuilt.get_topk(queries, n))
    for walk in (True, False):
        _arrays.set_pruning(walk)
        try:
            for n in (1, 10, 200):
                top, numbers = arrays.get_topk(loaded, queries, n, ties="number")
                for q, row in enumerate(scores):
                    order = sorted(range(len(row)), key=lambda j: by_number_key(row[j], j))[:n]
                    assert numbers[q].tolist() == order, (walk, n, queries[q])
                    assert hexed(top[q].tolist()) == hexed([row[j] for j in order])
        finally:
            _arrays.set_pruning(None)
    assert np.array_equal(
        arrays.get_scores(loaded, queries).view(np.uint64),
        np.asarray(scores).view(np.uint64),
    )


def segment_layouts(path):
    """The layout number of each segment an index file holds ("1" or "2")."""
    data = path.read_bytes()
    at = sections(data)["segments"][0]
    table_at, table_length, _ = sections(data)["segment table"]
    out = []
    for i in range(0, table_length, 16):
        offset = struct.unpack_from("<Q", data, table_at + i)[0]
        magic = data[at + offset : at + offset + 8]
        assert magic[:6] == b"TRSEG\0"
        out.append(magic[6:7].decode())
    return out


BLOCK_CLASSES = [
    "BM25",
    "BM25L",
    "BM25T",
    "TFIDF",
    "counts.Lucene",
    "counts.Okapi",
    "counts.BM25Plus",
]


def block_class(name):
    import tallyrank.counts

    return (
        getattr(tallyrank.counts, name[7:])
        if name.startswith("counts.")
        else getattr(tallyrank, name)
    )


@pytest.mark.parametrize("name", BLOCK_CLASSES)
def test_skip_data_answers_as_the_model_rebuilt(name, tmp_path):
    """A file's segments hold their blocks' skip data: loaded, mapped or not,
    the model answers as set_model on its documents; after an appending save
    of more documents too."""
    m, rebuilt = changed(block_class(name))
    path = tmp_path / "m.idx"
    index.save(m, path)
    assert index.verify(path) is None
    layouts = segment_layouts(path)
    assert len(layouts) > 1 and set(layouts) == {"2"}
    for mmap in (True, False):
        assert_answers_as(index.load(path, mmap=mmap), rebuilt)
    loaded = index.load(path)
    more = blocks_corpus(7, 300)
    index.add(loaded, more)
    rebuilt.set_model([*changed_documents(), *more])
    size = path.stat().st_size
    index.save(loaded, path)
    assert path.stat().st_size > size  # appended
    assert index.verify(path) is None and set(segment_layouts(path)) == {"2"}
    assert_answers_as(index.load(path), rebuilt)
    assert_answers_as(loaded, rebuilt)


@pytest.mark.parametrize("stem, cls", [("BM25-blocks", "BM25"), ("Lucene-blocks", "counts.Lucene")])
def test_version_4_files_of_many_blocks_load(stem, cls, tmp_path):
    """Segments of version 4 files hold no skip data: their blocks are found
    on first use, and the model answers as before; saved again, the file is
    of this version and its segments hold their skip data."""
    path = DATA / "index_v4" / f"{stem}.idx"
    assert struct.unpack_from("<I", path.read_bytes(), 8)[0] == 4
    assert set(segment_layouts(path)) == {"1"}
    _, rebuilt = changed(block_class(cls))
    for mmap in (True, False):
        loaded = index.load(path, mmap=mmap)
        assert_answers_as(loaded, rebuilt)
        again = tmp_path / f"again-{mmap}.idx"
        index.save(loaded, again)
        assert struct.unpack_from("<I", again.read_bytes(), 8)[0] == index.FORMAT_VERSION
        assert set(segment_layouts(again)) == {"2"} and index.verify(again) is None
        assert_answers_as(index.load(again), rebuilt)
    # a save to the version 4 file writes it anew, in this version
    copy = tmp_path / "copy.idx"
    copy.write_bytes(path.read_bytes())
    loaded = index.load(copy)
    index.save(loaded, copy)
    assert struct.unpack_from("<I", copy.read_bytes(), 8)[0] == index.FORMAT_VERSION
    assert set(segment_layouts(copy)) == {"2"}
    assert_answers_as(index.load(copy), rebuilt)
    assert_answers_as(loaded, rebuilt)


def test_labelled_version_2_file_loads(tmp_path):
    """A version 2 file may end with a label section, numbered 32 (sharded
    saves wrote one into each shard)."""
    data = bytearray((DATA / "index_v2" / "BM25.idx").read_bytes())
    count = struct.unpack_from("<I", data, 12)[0]
    first = struct.unpack_from("<Q", data, 64 + 8)[0]
    assert first >= 64 + 32 * (count + 1), "room for one more entry before the first section"
    label = b"tallyrank-shards save x shard 0 of 1"
    data += bytes(-len(data) % 64)
    entry = (32, 1, len(data), len(label), struct.unpack("<Q", index._index.checksum(label))[0])
    struct.pack_into("<IIQQQ", data, 64 + 32 * count, *entry)
    data += label
    struct.pack_into("<I", data, 12, count + 1)
    struct.pack_into("<Q", data, 32, len(data))
    path = tmp_path / "labelled.idx"

    def sealed():
        struct.pack_into("<Q", data, 56, 0)
        data[56:64] = index._index.checksum(bytes(data[: 64 + 32 * (count + 1)]))
        path.write_bytes(data)
        return path

    for mmap in (True, False):
        loaded, read = index._load(sealed(), mmap)
        assert read == label
        assert snapshot(loaded) == snapshot(index.load(DATA / "index_v2" / "BM25.idx"))
    struct.pack_into("<I", data, 64 + 32 * count, count + 1)  # numbered by its place
    with pytest.raises(ValueError, match=f"has kind {count + 1}, expected 32"):
        index.load(sealed())


# --- coded weights --------------------------------------------------------------


@pytest.mark.parametrize(
    "distinct, repeat",
    [(1, 3), (2, 1), (200, 5), (253, 2), (254, 2), (5000, 3), (65533, 2), (65534, 2)],
)
def test_rows_of_many_distinct_weights(distinct, repeat, tmp_path):
    """Rows whose listed weights take one byte (up to 256 distinct values),
    two bytes or eight each (past 65536) read back, score and round-trip bit
    for bit."""
    values = [1.0 + i / 7 for i in range(distinct)] + [-0.0, NEG_NAN, INF]
    row = [0.25] * 5 + values * repeat
    m = tallyrank.BM25()
    m.doc_n = len(row)
    m.tf = {"a": row, "b": [0.25] * len(row)}
    m.idf = {"a": 1.5, "b": 0.5}
    assert hexed(m.tf["a"]) == hexed(row)
    want = [x * 1.5 + 0.25 * 0.5 for x in row]
    assert hexed(m.get_scores([["a", "b"]])) == hexed([want])
    path = tmp_path / "m.idx"
    index.save(m, path)
    for mmap in (True, False):
        loaded = index.load(path, mmap=mmap)
        assert hexed(loaded.tf["a"]) == hexed(row)
        assert hexed(loaded.get_scores([["a", "b"]])) == hexed([want])
        assert loaded.get_topk([["a"]], 7) == m.get_topk([["a"]], 7)


def test_counts_past_a_byte(tmp_path):
    """Counts from 255 up are kept apart from the byte-sized ones; all read back."""
    corpus = [["a"] * 254 + ["b"] * 255, ["b"] * 256, ["c"] * 70000 + ["a"], ["a", "b"]]
    m = tallyrank.BM25()
    m.set_model(corpus)
    want = [{"a": 254, "b": 255}, {"b": 256}, {"c": 70000, "a": 1}, {"a": 1, "b": 1}]
    assert m.freq == want
    path = tmp_path / "m.idx"
    index.save(m, path)
    loaded = [index.load(path, mmap=True), index.load(path, mmap=False)]
    assert [snapshot(x) for x in loaded] == [snapshot(m)] * 2
    m.freq = want[::-1]
    assert m.freq == want[::-1]
