"""The type stub inside the package describes its real surface."""

import ast
import importlib.metadata
import re
from pathlib import Path

import pytest

import tallyrank

ATTRIBUTE_TYPES = {
    "doc_n": "int",
    "avgdl": "float",
    "dl": "list[int]",
    "df": "dict[str, float]",
    "idf": "dict[str, float]",
    "tf": "dict[str, list[float]]",
    "freq": "list[dict[str, int]]",
    "k": "float",
    "b": "float",
    "delta": "float",
    "eps": "float",
    "max_iter": "int",
    "optk_set": "dict[str, float]",
}

# Where the stub is wider than the rendered signature, on purpose: any sequence
# of str, bytes or bytearray goes in, a path may be a PathLike, and the loaded
# corpus is the list of str that save_corpus writes.
# (parameter or "return", rendered type) -> stub type
TOKENS = "Sequence[Sequence[str | bytes | bytearray]]"
TEXTS = "Sequence[str | bytes | bytearray]"
PATH = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
WIDER = {
    ("corpus", "list[list[str]]"): TOKENS,
    ("queries", "list[list[str]]"): TOKENS,
    ("docs", "list[str]"): TEXTS,
    ("corpus", "list[str]"): TEXTS,
    ("filepath", "str"): PATH,
    ("return", "list"): "list[str]",
}

# Base's own set_model needs k and b, but generic code over Base runs the
# model's set_model, whose parameters all have defaults: the stub gives Base's
# k and b a default (...) so that `model.set_model(corpus)` type-checks.
# (class, method) -> the parameters that have a default in the stub only
DEFAULTED = {("Base", "set_model"): ["k", "b"]}

CLASSES = [name for name, value in vars(tallyrank).items() if isinstance(value, type)]
PACKAGE = Path(tallyrank.__file__).parent


def stub_tree():
    return ast.parse((PACKAGE / "__init__.pyi").read_text())


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def runtime_def(cls, name, used):
    """The method's rendered signature as a def statement, without `self`'s
    type and with the stub's wider types put in."""
    line = getattr(cls, name).__doc__.splitlines()[0]
    line = re.sub(r"^(\w+)\(self: tallyrank\.\w+", r"def \1(self", line)
    node = ast.parse(line + ": ...").body[0]
    typed = [(a.arg, a) for a in node.args.args if a.annotation] + [("return", node)]
    for key, holder in typed:
        field = "annotation" if key != "return" else "returns"
        wider = WIDER.get((key, ast.unparse(getattr(holder, field))))
        if wider:
            used.add((key, ast.unparse(getattr(holder, field))))
            setattr(holder, field, ast.parse(wider, mode="eval").body)
    defaulted = DEFAULTED.get((cls.__name__, name), [])
    if defaulted:
        assert [a.arg for a in node.args.args[-len(defaulted) :]] == defaulted
        assert not node.args.defaults
        node.args.defaults = [ast.Constant(...) for _ in defaulted]
    return ast.unparse(node)


def stub_def(node):
    node = ast.FunctionDef(node.name, node.args, [ast.Expr(ast.Constant(...))], [], node.returns)
    return ast.unparse(ast.fix_missing_locations(ast.Module([node], [])))


def public(cls):
    return [n for n in vars(cls) if not n.startswith("_")]


def test_stub_and_marker_are_installed_in_the_package():
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "__init__.pyi").is_file()


def test_stub_lists_every_class_with_its_base():
    classes = stub_classes()
    assert CLASSES == ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
    assert list(classes) == CLASSES
    for name, node in classes.items():
        bases = [ast.unparse(b) for b in node.bases]
        assert bases == ([] if name == "Base" else ["Base"])


def test_stub_declares_only_the_version_beside_the_classes():
    names = [ast.unparse(n.target) for n in stub_tree().body if isinstance(n, ast.AnnAssign)]
    assert names == ["__version__"]
    assert isinstance(tallyrank.__version__, str)


def methods_and_attributes(name):
    node = stub_classes()[name]
    methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    attributes = {
        n.target.id: ast.unparse(n.annotation) for n in node.body if isinstance(n, ast.AnnAssign)
    }
    return methods, attributes


@pytest.mark.parametrize("name", CLASSES)
def test_stub_members_match_the_module(name):
    cls = getattr(tallyrank, name)
    methods, attributes = methods_and_attributes(name)
    assert sorted(list(methods) + list(attributes)) == sorted(public(cls) + ["__init__"])
    for method, stub in methods.items():
        if method != "__init__":
            assert stub_def(stub) == runtime_def(cls, method, set())
    properties = [a for a in public(cls) if isinstance(vars(cls)[a], property)]
    assert attributes == {a: ATTRIBUTE_TYPES[a] for a in properties}


def test_every_wider_type_is_in_use():
    used = set()
    for name in CLASSES:
        for method in methods_and_attributes(name)[0]:
            if method != "__init__":
                runtime_def(getattr(tallyrank, name), method, used)
    assert used == set(WIDER)


def test_version_is_the_distribution_version():
    assert tallyrank.__version__ == importlib.metadata.version("tallyrank")


def test_import_loads_only_the_core(isolated):
    proc = isolated("""
        import sys
        import tallyrank
        print([n for n in vars(tallyrank) if not n.startswith("_")])
        print(sorted(m for m in sys.modules if m.startswith("tallyrank.")))
    """)
    assert proc.returncode == 0, proc.stderr
    names, modules = proc.stdout.splitlines()
    assert names == str(["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"])
    for later in [
        "tallyrank.index",
        "tallyrank.arrays",
        "tallyrank.distributed",
        "tallyrank.counts",
        "tallyrank.integrations",
    ]:
        assert repr(later) not in modules
