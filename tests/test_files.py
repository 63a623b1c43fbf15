"""Model files and corpus files: exact round trips, documented failures, and a
reader that never runs code."""

import io
import math
import pickle
import re
import struct
from pathlib import Path

import pytest

import reference
from tallyrank import BM25, Base

BM25_KEYS = ["k", "b", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"]
FIELDS = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
ODD_FLOATS = [
    -0.0,
    5e-324,
    math.inf,
    -math.inf,
    math.nan,
    struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\x7f")[0],
]


def state(m):
    return {name: getattr(m, name) for name in FIELDS + ["k", "b"] if hasattr(m, name)}


def float_bits(value):
    """Every float of a nested value as its bit pattern, for exact comparison."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, dict):
        return {k: float_bits(v) for k, v in value.items()}
    if isinstance(value, list):
        return [float_bits(v) for v in value]
    return value


@pytest.fixture
def built():
    m = BM25()
    m.set_model([["a", "b", "a"], ["b", "é"], [], ["c"] * 3], 1.2, 0.6)
    return m


def write(path, obj, protocol=None):
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol)
    return str(path)


def test_round_trip_is_exact(built, tmp_path):
    built.tf = dict(built.tf, odd=[-0.0, 5e-324, math.inf, ODD_FLOATS[-1]])
    built.idf = dict(built.idf, odd=-math.inf)
    path = str(tmp_path / "model.pkl")
    built.save_model(path)
    loaded = BM25()
    loaded.load_model(path)
    assert float_bits(state(loaded)) == float_bits(state(built))
    queries = [["a"], ["b", "odd"], ["é", "c", "zz"], []]
    assert float_bits(loaded.get_scores(queries)) == float_bits(built.get_scores(queries))
    assert loaded.get_topk([["a"], ["c"]], 4) == built.get_topk([["a"], ["c"]], 4)


def test_file_is_one_protocol_4_pickle_of_one_dict(built, tmp_path):
    path = tmp_path / "model.pkl"
    built.save_model(str(path))
    data = path.read_bytes()
    assert data[:2] == b"\x80\x04"
    stream = io.BytesIO(data)
    obj = pickle.Unpickler(stream).load()
    assert stream.tell() == len(data)  # nothing follows the stream
    assert list(obj) == BM25_KEYS
    assert obj == {
        "k": 1.2,
        "b": 0.6,
        "dl": built.dl,
        "avgdl": built.avgdl,
        "doc_n": 4,
        "freq": built.freq,
        "df": built.df,
        "tf": built.tf,
        "idf": built.idf,
    }
    assert type(obj["doc_n"]) is int and type(obj["k"]) is float


def test_new_model_saves_empty_statistics(tmp_path):
    path = tmp_path / "empty.pkl"
    BM25().save_model(str(path))
    assert pickle.loads(path.read_bytes()) == {
        "k": 0.0,
        "b": 0.0,
        "dl": [],
        "avgdl": 0.0,
        "doc_n": 0,
        "freq": [],
        "df": {},
        "tf": {},
        "idf": {},
    }


def test_saving_replaces_a_file_and_loading_a_built_model_replaces_its_fields(built, tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(b"x" * 100000)
    other = BM25()
    other.set_model([["x", "y"]])
    other.save_model(str(path))
    built.load_model(str(path))
    assert state(built) == state(other)


def test_loading_ignores_unknown_keys_and_converts_ints(built, tmp_path):
    saved = {
        k: v
        for k, v in zip(BM25_KEYS, [2, 0, [1], 1, 1, [{"q": 1}], {"q": 1}, {"q": [3]}, {"q": 1}])
    }
    saved["extra"] = [1, "x"]
    built.load_model(write(tmp_path / "m.pkl", saved))
    assert (built.k, built.b, built.avgdl) == (2.0, 0.0, 1.0)
    assert type(built.k) is float and built.tf == {"q": [3.0]}
    assert built.get_scores([["q"]]) == [[3.0]]


def test_a_list_of_pairs_is_read_as_dict(built, tmp_path):
    fresh = BM25()
    fresh.set_model([["x"]])
    pairs = list({k: getattr(fresh, k) for k in BM25_KEYS}.items())
    built.load_model(write(tmp_path / "pairs.pkl", pairs))
    assert state(built) == state(fresh)


@pytest.mark.parametrize(
    "content, error",
    [
        (b"", EOFError),
        (b"not a pickle", pickle.UnpicklingError),
        (b"a text file\n" * 100, pickle.UnpicklingError),
        (pickle.dumps(5), TypeError),
        (pickle.dumps(["abc"]), ValueError),
        (pickle.dumps({"k": 1.0}), KeyError),
    ],
)
def test_unreadable_files(built, tmp_path, content, error):
    """Each error keeps the type and the text Python's own steps give
    (unpickling, then dict()), and names the file after it or in a note; a
    KeyError carries the key alone."""
    path = tmp_path / "bad.pkl"
    path.write_bytes(content)
    before = state(built)
    with pytest.raises(error, match=f"model file {re.escape(repr(str(path)))}") as info:
        built.load_model(str(path))
    assert state(built) == before
    try:
        dict(pickle.loads(content))
    except Exception as e:
        assert type(e) is error and str(info.value).startswith(str(e))
    else:
        assert info.value.args[0] in BM25_KEYS and len(info.value.args) == 1
        assert info.value.__notes__ == [f"reading model file {str(path)!r}"]
    with pytest.raises(error):  # and load_corpus alike
        Base().load_corpus(str(path))


def test_open_failures(built, tmp_path):
    before = state(built)
    with pytest.raises(FileNotFoundError):
        built.load_model(str(tmp_path / "missing.pkl"))
    with pytest.raises(IsADirectoryError):
        built.load_model(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        built.save_model(str(tmp_path / "no" / "dir.pkl"))
    assert state(built) == before
    assert not (tmp_path / "no").exists()


def test_missing_key_changes_nothing(built, tmp_path):
    row = {
        "k": 3.0,
        "dl": [1],
        "avgdl": 1.0,
        "doc_n": 1,
        "freq": [{"x": 1}],
        "df": {"x": 1.0},
        "tf": {"x": [1.0]},
        "idf": {"x": 1.0},
    }  # a BM11 file has no "b"
    before = state(built)
    path = write(tmp_path / "bm11.pkl", row)
    with pytest.raises(KeyError) as info:
        built.load_model(path)
    assert info.value.args == ("b",)  # the key itself; the file in a note
    assert info.value.__notes__ == [f"reading model file {path!r}"]
    assert state(built) == before


@pytest.mark.parametrize(
    "key, value, type_name, expected",
    [
        ("k", "1.5", "str", "float"),
        ("dl", [1, 2.0], "list", "list of ints from 0 to 2**32-1"),
        ("doc_n", 3.0, "float", "int from 0 to 2**64-1"),
        ("doc_n", -1, "int", "int from 0 to 2**64-1"),
        ("avgdl", "1.0", "str", "float"),
        ("freq", [{"a": -1}], "list", "list of dicts of str to int from 0 to 2**32-1"),
        ("df", {"a": None}, "dict", "dict of str to float"),
        ("tf", {"a": [1.0, "x"]}, "dict", "dict of str to list of floats"),
        ("tf", {"a": "12"}, "dict", "dict of str to list of floats"),
        ("idf", [1.0], "list", "dict of str to float"),
    ],
)
def test_values_that_do_not_convert_change_nothing(
    built, tmp_path, key, value, type_name, expected
):
    other = BM25()
    other.set_model([["x", "y"], ["y"]], 2.0, 0.5)
    row = {k: getattr(other, k) for k in BM25_KEYS}
    row[key] = value
    before = state(built)
    scores = built.get_scores([["a", "b"], ["c", "x"]])
    path = write(tmp_path / "bad.pkl", row)
    with pytest.raises(RuntimeError) as info:
        built.load_model(path)
    assert str(info.value) == (
        f"Unable to cast Python instance of type <class '{type_name}'> to "
        f"{expected}: key '{key}' of model file {path!r}"
    )
    assert state(built) == before
    assert built.get_scores([["a", "b"], ["c", "x"]]) == scores


# --- the reader runs no code ----------------------------------------------------------


class Reduce:
    """Pickles as a call of `func(*args)`."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def attacks(marker):
    import builtins
    import os
    import pathlib

    touch = f"open({str(marker)!r}, 'w').close()"
    return {
        "os.system": Reduce(os.system, f"touch {marker}"),
        "eval": Reduce(builtins.eval, touch),
        "exec": Reduce(builtins.exec, touch),
        "path.touch": Reduce(pathlib.Path.touch, pathlib.Path(marker)),
        "nested": {"k": 1.0, "dl": [1, [2, {"x": (Reduce(builtins.exec, touch),)}]]},
        "class": pathlib.Path,
    }


ATTACKS = ["os.system", "eval", "exec", "path.touch", "nested", "class"]


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("attack", ATTACKS)
@pytest.mark.parametrize("reader", ["load_model", "load_corpus"])
def test_streams_naming_a_global_are_refused(built, tmp_path, protocol, attack, reader):
    marker = tmp_path / "marker"
    payload = attacks(marker)[attack]
    path = write(tmp_path / "evil.pkl", {"corpus": payload, "k": payload}, protocol)
    before = state(built)
    with pytest.raises(pickle.UnpicklingError, match="is forbidden"):
        getattr(built, reader)(path)
    assert not marker.exists()
    assert state(built) == before


@pytest.mark.parametrize(
    "stream",
    [
        b"(S'touch MARKER'\nios\nsystem\n.",  # INST
        b"cos\nsystem\n(S'touch MARKER'\ntR.",  # GLOBAL + REDUCE
        b"\x80\x04\x8c\x02os\x8c\x06system\x93\x8c\x0ctouch MARKER\x85R.",  # STACK_GLOBAL
        b"\x80\x02\x82\x01\x00)\x81.",  # EXT1: a registered extension code
        b"\x80\x04\x8c\x04this\x8c\x01s\x93.",  # would import a module with a side effect
    ],
)
def test_handmade_streams_run_nothing(isolated, tmp_path, stream):
    marker = tmp_path / "marker"
    path = tmp_path / "evil.pkl"
    path.write_bytes(stream.replace(b"MARKER", str(marker).encode()))
    proc = isolated(f"""
        import copyreg, pickle, sys
        copyreg.add_extension("os", "system", 1)
        from tallyrank import BM25, Base
        for load in (BM25().load_model, Base().load_corpus):
            try:
                load({str(path)!r})
            except pickle.UnpicklingError as e:
                print(type(e).__name__)
        print("this" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["UnpicklingError", "UnpicklingError", "False"]
    assert not marker.exists()


def test_persistent_ids_are_refused(built, tmp_path):
    path = tmp_path / "pid.pkl"
    path.write_bytes(b"\x80\x04\x8c\x01x\x94Q.")  # BINPERSID
    with pytest.raises(pickle.UnpicklingError):
        built.load_model(str(path))


# --- lists that disagree with doc_n -----------------------------------------------------


def test_files_with_short_lists_load_and_fail_clearly_when_read(isolated, tmp_path):
    row = {
        "k": 1.5,
        "b": 0.75,
        "dl": [1],
        "avgdl": 1.0,
        "doc_n": 4,
        "freq": [{"a": 1}],
        "df": {"a": 1.0, "b": 1.0},
        "tf": {"a": [1.0], "b": []},
        "idf": {"a": 1.0},
    }
    path = write(tmp_path / "short.pkl", row)
    proc = isolated(f"""
        from tallyrank import BM25
        m = BM25()
        m.load_model({path!r})
        for call in (lambda: m.get_scores([["a"]]), lambda: m.get_topk([["b"]], 1),
                     lambda: m.get_topk_docs([["x", "a"]], ["d"] * 4, 1),
                     lambda: m.set_tf(1.5, 0.75), lambda: m.set_tf(0.0, 1.0)):
            try:
                call()
                print("no error")
            except ValueError as e:
                print(e)
        print(m.get_scores([["zz"]]))
        m.doc_n = 1
        print(m.get_scores([["a"]]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "len(tf['a']) is 1 but doc_n is 4",
        "len(tf['b']) is 0 but doc_n is 4",
        "len(tf['a']) is 1 but doc_n is 4",
        "len(dl) is 1 but doc_n is 4",
        "len(dl) is 1 but doc_n is 4",
        "[[0.0, 0.0, 0.0, 0.0]]",
        "[[1.0]]",
    ]


# --- corpus files -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "texts", [[], ["one", "two words", "é 日本", ""], [b"raw", bytearray(b"x")]]
)
@pytest.mark.parametrize("cls", [Base, BM25])
def test_corpus_round_trip(tmp_path, texts, cls, built):
    path = str(tmp_path / "corpus.pkl")
    for m in (cls(), built):
        before = state(m)
        m.save_corpus(path, texts)
        assert m.load_corpus(path) == [
            t if isinstance(t, str) else bytes(t).decode() for t in texts
        ]
        assert state(m) == before
    with open(path, "rb") as f:
        assert list(pickle.load(f)) == ["corpus"]


@pytest.mark.parametrize(
    "stored, expected",
    [
        (("a", "b"), ["a", "b"]),
        ("abc", ["a", "b", "c"]),
        ([["tok", "ens"], 3, None], [["tok", "ens"], 3, None]),
    ],
)
def test_corpus_item_is_made_a_list(tmp_path, stored, expected):
    assert Base().load_corpus(write(tmp_path / "c.pkl", {"corpus": stored})) == expected


def test_corpus_failures(built, tmp_path):
    model_file = str(tmp_path / "model.pkl")
    built.save_model(model_file)
    with pytest.raises(KeyError) as info:
        built.load_corpus(model_file)
    assert info.value.args == ("corpus",) and str(info.value) == "'corpus'"
    assert info.value.__notes__ == [f"reading corpus file {model_file!r}"]
    with pytest.raises(TypeError):
        Base().load_corpus(write(tmp_path / "int.pkl", {"corpus": 3}))
    with pytest.raises(FileNotFoundError):
        Base().load_corpus(str(tmp_path / "missing.pkl"))


def test_reference_agrees_on_a_loaded_model(built, tmp_path):
    path = str(tmp_path / "model.pkl")
    built.save_model(path)
    loaded = BM25()
    loaded.load_model(path)
    queries = [["a", "b"], ["c"], ["é", "a"]]
    want = reference.get_scores(reference.keyed(built.tf), reference.keyed(built.idf), 4, queries)
    assert reference.bits_equal(loaded.get_scores(queries), want)


# --- every model class --------------------------------------------------------------------

from tallyrank import BM11, BM15, BM25L, BM25T, TFIDF, BM25Plus  # noqa: E402

STATS = ["dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"]
KEY_ROWS = {
    TFIDF: (["dl", "doc_n", "freq", "df", "tf", "idf"], ()),
    BM11: (["k"] + STATS, (0.7,)),
    BM15: (["k"] + STATS, (2.5,)),
    BM25: (["k", "b"] + STATS, (1.1, 0.3)),
    BM25L: (["k", "b", "delta"] + STATS, (1.1, 0.3, 0.4)),
    BM25Plus: (["k", "b", "delta"] + STATS, (1.1, 0.3, 0.4)),
    BM25T: (["k", "b", "eps", "max_iter", "optk_set"] + STATS, (1.7, 0.6, 0.01, 4000000000)),
}
CORPUS = [["a", "b", "a"], ["b", "é"], [], ["c"] * 3, ["a", "c"]]


def all_fields(m):
    names = FIELDS + ["k", "b", "delta", "eps", "max_iter", "optk_set"]
    return float_bits({n: getattr(m, n) for n in names if hasattr(m, n)})


@pytest.mark.parametrize("cls", KEY_ROWS)
def test_every_model_round_trips_with_its_key_row(cls, tmp_path):
    keys, params = KEY_ROWS[cls]
    m = cls()
    m.set_model(CORPUS, *params)
    path = tmp_path / "m.pkl"
    m.save_model(str(path))
    assert list(pickle.loads(path.read_bytes())) == keys
    loaded = cls()
    loaded.load_model(str(path))
    if cls is TFIDF:
        loaded.avgdl = m.avgdl  # not in its file
    assert all_fields(loaded) == all_fields(m)
    queries = [["a", "c"], ["b"], ["é", "zz"]]
    assert float_bits(loaded.get_scores(queries)) == float_bits(m.get_scores(queries))


def saved(cls, tmp_path, corpus=CORPUS):
    m = cls()
    m.set_model(corpus, *KEY_ROWS[cls][1])
    path = str(tmp_path / f"{cls.__name__}.pkl")
    m.save_model(path)
    return m, path


def test_bm25_file_into_bm11(tmp_path):
    source, path = saved(BM25, tmp_path)
    m = BM11()
    m.load_model(path)
    assert m.k == source.k and m.avgdl == source.avgdl
    assert float_bits(m.tf) == float_bits(source.tf)


@pytest.mark.parametrize("cls", [BM11, BM25, BM25T])
def test_any_model_file_into_tfidf(tmp_path, cls):
    source, path = saved(cls, tmp_path)
    fresh = TFIDF()
    fresh.load_model(path)
    assert fresh.avgdl == 0.0 and fresh.doc_n == 5
    assert float_bits(fresh.tf) == float_bits(source.tf)
    old = TFIDF()
    old.set_model([["x"] * 7])
    old.load_model(path)
    assert old.avgdl == 7.0 and old.idf == source.idf


@pytest.mark.parametrize("cls", [BM11, BM15, BM25, BM25L, BM25Plus, BM25T])
def test_tfidf_file_into_other_models_changes_nothing(tmp_path, cls):
    _, path = saved(TFIDF, tmp_path)
    m = cls()
    m.set_model([["x", "y"]])
    before = all_fields(m)
    with pytest.raises(KeyError) as info:
        m.load_model(path)
    assert info.value.args == ("k",)
    assert all_fields(m) == before


def test_bm11_file_into_bm25_changes_nothing(tmp_path):
    _, path = saved(BM11, tmp_path)
    m = BM25()
    m.set_model([["x", "y"]])
    before = all_fields(m)
    with pytest.raises(KeyError) as info:
        m.load_model(path)
    assert info.value.args == ("b",)
    assert all_fields(m) == before


def test_bm25t_file_values(tmp_path):
    source, path = saved(BM25T, tmp_path)
    loaded = BM25T()
    loaded.load_model(path)
    assert loaded.max_iter == 4000000000 and list(loaded.optk_set) == list(source.df)
    row = pickle.loads(Path(path).read_bytes())
    row["max_iter"] = -1
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>"):
        BM25T().load_model(write(tmp_path / "neg.pkl", row))
