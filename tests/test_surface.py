"""The Python face of the module: classes, signatures, attributes, conversions."""

from types import ModuleType

import pytest

import tallyrank
from tallyrank import BM25, Base

CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]

BASE_METHODS = [
    "init",
    "set_idf",
    "get_scores",
    "get_topk",
    "get_topk_docs",
    "save_corpus",
    "load_corpus",
    "set_tf",
    "set_model",
    "save_model",
    "load_model",
]
BASE_ATTRIBUTES = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]


def public(ns):
    return [name for name in vars(ns) if not name.startswith("_")]


def test_module_registers_the_classes_in_order():
    assert tallyrank.__doc__ is None
    # submodules imported elsewhere in the run are attributes too
    assert [
        n for n in public(tallyrank) if not isinstance(getattr(tallyrank, n), ModuleType)
    ] == CLASSES
    for name in CLASSES[1:]:
        cls = getattr(tallyrank, name)
        assert cls.__bases__ == (Base,)
        assert cls.__doc__ is None
        assert isinstance(cls(), Base)


def test_base_members_in_registration_order():
    assert public(Base) == BASE_METHODS + BASE_ATTRIBUTES
    models = ["set_tf", "set_model", "save_model", "load_model"]
    assert public(tallyrank.TFIDF) == ["set_tf", "set_idf", "set_model", "save_model", "load_model"]
    assert public(BM25) == models + ["k", "b"]
    assert public(tallyrank.BM11) == public(tallyrank.BM15) == models + ["k"]
    assert public(tallyrank.BM25L) == public(tallyrank.BM25Plus) == models + ["k", "b", "delta"]
    assert public(tallyrank.BM25T) == [
        "set_tf",
        "compute_optimal_k",
        "set_model",
        "save_model",
        "load_model",
        "k",
        "b",
        "eps",
        "max_iter",
        "optk_set",
    ]
    for name in CLASSES[1:]:
        assert getattr(tallyrank, name).get_topk is Base.get_topk


SIG = "(self: tallyrank.{cls}{params}) -> {result}\n\n{doc}\n"

DOCS = [
    ("Base", "init", ", corpus: list[list[str]]", "None", "Initialize the corpus"),
    ("Base", "set_idf", "", "None", "Calculate the IDF values"),
    (
        "Base",
        "get_scores",
        ", queries: list[list[str]]",
        "list[list[float]]",
        "Get scores for queries",
    ),
    (
        "Base",
        "get_topk",
        ", queries: list[list[str]], n: int = 5",
        "tuple[list[list[float]], list[list[int]]]",
        "Get top-k scores and indices",
    ),
    (
        "Base",
        "get_topk_docs",
        ", queries: list[list[str]], docs: list[str], n: int = 5",
        "list[list[str]]",
        "Get top-k documents",
    ),
    ("Base", "save_corpus", ", filepath: str, corpus: list[str]", "None", "Save a corpus"),
    ("Base", "load_corpus", ", filepath: str", "list", "Load a corpus"),
    ("Base", "set_tf", ", k: float, b: float", "None", "Set term frequency values"),
    ("Base", "set_model", ", corpus: list[list[str]], k: float, b: float", "None", "Set a model"),
    ("Base", "save_model", ", filepath: str", "None", "Save a model"),
    ("Base", "load_model", ", filepath: str", "None", "Load a model"),
    ("BM25", "set_tf", ", k: float, b: float", "None", "Set term frequency values"),
    (
        "BM25",
        "set_model",
        ", corpus: list[list[str]], k: float = 1.5, b: float = 0.75",
        "None",
        "Set a BM25 model",
    ),
    ("BM25", "save_model", ", filepath: str", "None", "Save a BM25 model"),
    ("BM25", "load_model", ", filepath: str", "None", "Load a BM25 model"),
    ("TFIDF", "set_tf", "", "None", "Set term frequency values"),
    ("TFIDF", "set_idf", "", "None", "Calculate the IDF values"),
    ("TFIDF", "set_model", ", corpus: list[list[str]]", "None", "Set a TF-IDF model"),
    ("TFIDF", "save_model", ", filepath: str", "None", "Save a TF-IDF model"),
    ("TFIDF", "load_model", ", filepath: str", "None", "Load a TF-IDF model"),
    *[
        row
        for name in ["BM11", "BM15"]
        for row in [
            (name, "set_tf", ", k: float", "None", "Set term frequency values"),
            (
                name,
                "set_model",
                ", corpus: list[list[str]], k: float = 1.5",
                "None",
                f"Set a {name} model",
            ),
            (name, "save_model", ", filepath: str", "None", f"Save a {name} model"),
            (name, "load_model", ", filepath: str", "None", f"Load a {name} model"),
        ]
    ],
    *[
        row
        for name in ["BM25L", "BM25Plus"]
        for row in [
            (
                name,
                "set_tf",
                ", k: float, b: float, delta: float",
                "None",
                "Set term frequency values",
            ),
            (
                name,
                "set_model",
                ", corpus: list[list[str]], k: float = 1.5, b: float = 0.75, delta: float = 1.0",
                "None",
                f"Set a {name} model",
            ),
            (name, "save_model", ", filepath: str", "None", f"Save a {name} model"),
            (name, "load_model", ", filepath: str", "None", f"Load a {name} model"),
        ]
    ],
    (
        "BM25T",
        "set_tf",
        ", k: float, b: float, eps: float, max_iter: int",
        "None",
        "Set term frequency values",
    ),
    (
        "BM25T",
        "compute_optimal_k",
        ", word: str, k: float, sum_log_c: float, eps: float, max_iter: int",
        "float",
        "Compute the optimal k",
    ),
    (
        "BM25T",
        "set_model",
        ", corpus: list[list[str]], k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100",
        "None",
        "Set a BM25T model",
    ),
    ("BM25T", "save_model", ", filepath: str", "None", "Save a BM25T model"),
    ("BM25T", "load_model", ", filepath: str", "None", "Load a BM25T model"),
]


@pytest.mark.parametrize("cls, method, params, result, doc", DOCS)
def test_docstrings(cls, method, params, result, doc):
    got = getattr(getattr(tallyrank, cls), method).__doc__
    assert got == method + SIG.format(cls=cls, params=params, result=result, doc=doc)


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        Base(1)
    with pytest.raises(AttributeError):
        Base().anything = 1


def test_attributes_are_copied_in_and_out():
    m = Base()
    m.init([["a", "b"], ["b"]])
    m.dl.append(9)
    m.df["z"] = 3.0
    m.freq[0]["a"] = 7
    assert m.dl == [2, 1]
    assert "z" not in m.df
    assert m.freq[0]["a"] == 1
    m.dl = [5]
    assert m.dl == [5]
    m.doc_n = 7
    assert m.doc_n == 7


@pytest.mark.parametrize(
    "name, value",
    [
        ("doc_n", 12),
        ("avgdl", 2.5),
        ("dl", [3, 0, 4294967295]),
        ("df", {"a": 1.0, "": 2.0, "é": 3.0}),
        ("idf", {"x": -0.5}),
        ("tf", {"a": [0.0, 1.0, -0.0], "b": [], "c": [2.0] * 40}),
        ("freq", [{"a": 2, "b": 0}, {}, {"é": 4294967295}]),
    ],
)
def test_assignment_replaces_the_field(name, value):
    m = BM25()
    m.set_model([["q", "r"], ["r"]])
    setattr(m, name, value)
    assert getattr(m, name) == value


@pytest.mark.parametrize(
    "name, value",
    [
        ("doc_n", -1),
        ("doc_n", 2.0),
        ("doc_n", 2**64),
        ("avgdl", "1.0"),
        ("dl", [-1]),
        ("dl", [2**32]),
        ("dl", [1.0]),
        ("dl", "12"),
        ("df", [("a", 1.0)]),
        ("df", {"a": "x"}),
        ("df", {1: 1.0}),
        ("tf", {"a": 1.0}),
        ("tf", {"a": "12"}),
        ("freq", [{"a": -1}]),
        ("freq", {"a": 1}),
        ("freq", [{"a": 1.5}]),
        ("idf", {"\ud800": 1.0}),
    ],
)
def test_assignment_of_the_wrong_type_is_refused(name, value):
    m = BM25()
    m.set_model([["q"]])
    before = getattr(m, name)
    with pytest.raises(TypeError):
        setattr(m, name, value)
    assert getattr(m, name) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.init("ab"),
        lambda m: m.init(["a b", "c"]),
        lambda m: m.init([[1]]),
        lambda m: m.init([["a"]], 2),
        lambda m: m.init([[None]]),
        lambda m: m.init([["\ud800"]]),
        lambda m: m.init(b"ab"),
        lambda m: m.init({"a": ["b"]}),
        lambda m: m.get_topk([["a"]], -1),
        lambda m: m.get_topk([["a"]], 2.0),
        lambda m: m.get_topk_docs([["a"]], "ab", 1),
        lambda m: m.get_topk_docs([["a"]], [1], 1),
        lambda m: m.set_model([["a"]], k="1"),
        lambda m: m.set_model([["a"]], 1.0, 1.0, 1.0),
        lambda m: m.set_tf(1.0),
        lambda m: m.save_model(3),
    ],
)
def test_calls_with_wrong_arguments_raise_type_error(call):
    m = BM25()
    m.set_model([["a", "b"], ["b"]])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(m)
    assert m.df == {"a": 1.0, "b": 2.0} and m.doc_n == 2


@pytest.mark.parametrize(
    "corpus",
    [
        (("a", "b"), ("b",)),
        [[b"a", "b"], [bytearray(b"b")]],
        [["a", "b"], ("b",)],
    ],
)
def test_sequences_and_byte_strings_are_accepted(corpus):
    m = Base()
    m.init(corpus=corpus)
    assert m.df == {"a": 1.0, "b": 2.0}
    assert m.get_topk(queries=[[b"a"]], n=2) == ([[0.0, 0.0]], [[0, 1]])


def test_defaults_are_exact_doubles():
    m = tallyrank.BM25T()
    m.set_model([["a"]])
    assert (m.k, m.b, m.eps, m.max_iter) == (1.5, 0.75, 0.05, 100)
    assert m.eps.hex() == (0.05).hex()


def test_floats_accept_ints():
    m = BM25()
    m.set_model([["a"]], k=2, b=1)
    assert (m.k, m.b) == (2.0, 1.0) and type(m.k) is float
    m.avgdl = 3
    assert m.avgdl == 3.0


def test_terms_that_are_not_utf8_fail_only_when_read_as_str():
    m = Base()
    m.init([[b"\xff", "a"]])
    assert m.dl == [2]
    with pytest.raises(UnicodeDecodeError):
        m.df


def test_virtual_slots_dispatch_to_the_model():
    corpus = [["a", "a", "b"], ["a", "c"]]
    direct, via_base = BM25(), BM25()
    direct.set_model(corpus, 2.0, 0.5)
    Base.set_model(via_base, corpus, 2.0, 0.5)
    assert via_base.tf == direct.tf and (via_base.k, via_base.b) == (2.0, 0.5)
    Base.set_tf(via_base, 1.0, 1.0)
    direct.set_tf(1.0, 1.0)
    assert via_base.tf == direct.tf


def test_python_subclasses_keep_the_native_behaviour():
    class Mine(BM25):
        def set_tf(self, k, b):
            raise AssertionError("native code must not call Python overrides")

    m = Mine()
    m.set_model([["a", "b"], ["b"]])
    ref = BM25()
    ref.set_model([["a", "b"], ["b"]])
    assert m.tf == ref.tf
    assert isinstance(m, Base)


def test_base_slots_do_nothing(tmp_path):
    m = Base()
    m.init([["a"], ["a", "b"]])
    m.set_idf()
    state = (m.doc_n, m.avgdl, m.dl, m.df, m.idf, m.tf, m.freq)
    m.set_tf(1.0, 0.5)
    m.set_model([["x"]], 1.0, 0.5)
    path = tmp_path / "missing" / "model.pkl"
    m.save_model(str(path))
    m.load_model(str(path))
    assert (m.doc_n, m.avgdl, m.dl, m.df, m.idf, m.tf, m.freq) == state
    assert not (tmp_path / "missing").exists()
