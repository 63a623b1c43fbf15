"""The type stub installed beside the module describes its real surface."""

import ast
import importlib.util
import re
from pathlib import Path

import pytest

import tallyrank

ATTRIBUTE_TYPES = {
    "doc_n": "int", "avgdl": "float", "dl": "list[int]", "df": "dict[str, float]",
    "idf": "dict[str, float]", "tf": "dict[str, list[float]]", "freq": "list[dict[str, int]]",
    "k": "float", "b": "float", "delta": "float", "eps": "float", "max_iter": "int",
    "optk_set": "dict[str, float]",
}


def stub_classes():
    folder = Path(importlib.util.find_spec("tallyrank").origin).parent
    assert (folder / "py.typed").exists()
    tree = ast.parse((folder / "tallyrank.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def runtime_def(cls, name):
    """The method's rendered signature, as a def statement without `self`'s type."""
    line = getattr(cls, name).__doc__.splitlines()[0]
    line = re.sub(r"^(\w+)\(self: tallyrank\.\w+", r"def \1(self", line)
    return ast.unparse(ast.parse(line + ": ..."))


def stub_def(node):
    node = ast.FunctionDef(node.name, node.args, [ast.Expr(ast.Constant(...))], [], node.returns)
    return ast.unparse(ast.fix_missing_locations(ast.Module([node], [])))


def public(cls):
    return [n for n in vars(cls) if not n.startswith("_")]


def test_stub_lists_every_class_with_its_base():
    classes = stub_classes()
    assert list(classes) == [n for n in vars(tallyrank) if not n.startswith("_")]
    for name, node in classes.items():
        bases = [ast.unparse(b) for b in node.bases]
        assert bases == ([] if name == "Base" else ["Base"])


@pytest.mark.parametrize("name", [n for n in vars(tallyrank) if not n.startswith("_")])
def test_stub_members_match_the_module(name):
    cls = getattr(tallyrank, name)
    node = stub_classes()[name]
    methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    attributes = {n.target.id: ast.unparse(n.annotation) for n in node.body if isinstance(n, ast.AnnAssign)}
    assert sorted(list(methods) + list(attributes)) == sorted(public(cls) + ["__init__"])
    for method, stub in methods.items():
        if method != "__init__":
            assert stub_def(stub) == runtime_def(cls, method)
    assert attributes == {a: ATTRIBUTE_TYPES[a] for a in public(cls) if isinstance(vars(cls)[a], property)}
