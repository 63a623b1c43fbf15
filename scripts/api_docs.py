"""Write docs/api.md, the API reference, from the installed package's docstrings.

    .venv/bin/python scripts/api_docs.py          # writes docs/api.md
    .venv/bin/python scripts/api_docs.py --check  # fails when docs/api.md is not up to date

Every public module of tallyrank is documented: its docstring, then each name
it exports (``__all__``, else its public names defined there) with its
signature and docstring, and each public member of its classes. A module whose
optional framework is not installed is listed with a note saying so. The
command line's help closes the file. Nothing beyond the standard library and
tallyrank is needed.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import inspect
import io
import os
import pkgutil
import re
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "docs" / "api.md"

# The modules in the order of the reference; public submodules of
# tallyrank.integrations found beside them are added after those named here.
MODULES = [
    "tallyrank",
    "tallyrank.text",
    "tallyrank.counts",
    "tallyrank.index",
    "tallyrank.arrays",
    "tallyrank.distributed",
    "tallyrank.integrations",
    "tallyrank.integrations.langchain",
    "tallyrank.integrations.llama_index",
]

SEEN: dict[str, object] = {}  # constants documented so far, and where
SEEN_AT: dict[str, str] = {}
_ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def modules() -> list[str]:
    names = list(MODULES)
    integrations = importlib.import_module("tallyrank.integrations")
    for info in pkgutil.iter_modules(integrations.__path__):
        name = f"tallyrank.integrations.{info.name}"
        if not info.name.startswith("_") and name not in names:
            names.append(name)
    return names


def doc(obj: object) -> str:
    text = inspect.getdoc(obj) or ""
    return _ADDRESS.sub("", text)


def signature(name: str, obj: object) -> str:
    """`name(parameters) -> result`, from inspect, or from the first line of
    a compiled function's docstring."""
    try:
        sig = str(inspect.signature(obj))  # type: ignore[arg-type]
    except (TypeError, ValueError):
        first = (getattr(obj, "__doc__", None) or "").splitlines()
        if first and "(" in first[0]:
            return first[0]
        return name
    sig = re.sub(r"(: |-> )'([^']*)'", r"\1\2", sig)  # annotations kept as strings
    return _ADDRESS.sub("", f"{name}{sig}")


def compiled_doc(obj: object) -> str:
    """A compiled function's docstring without its signature line(s)."""
    text = getattr(obj, "__doc__", None) or ""
    lines = text.strip().splitlines()
    while lines and "(" in lines[0] and "->" in lines[0]:
        lines.pop(0)
    return "\n".join(lines).strip()


def exported(module: object) -> list[str]:
    names = getattr(module, "__all__", None)
    if names is not None:
        return list(names)
    return [
        n
        for n, v in vars(module).items()
        if not n.startswith("_") and getattr(v, "__module__", None) == module.__name__  # type: ignore[attr-defined]
    ]


def constants(module: object) -> dict[str, str]:
    """The `#:` comments above a module's names, by name."""
    try:
        source = inspect.getsource(module)  # type: ignore[arg-type]
    except (OSError, TypeError):
        return {}
    found: dict[str, str] = {}
    comment: list[str] = []
    for line in source.splitlines():
        if line.startswith("#:"):
            comment.append(line[2:].strip())
            continue
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)\s*[:=]", line)
        if m and comment:
            found[m.group(1)] = " ".join(comment)
        comment = []
    return found


def annotation(value: object) -> str:
    if isinstance(value, type):
        return value.__name__
    text = _ADDRESS.sub("", str(value))
    return re.sub(r"\b(typing|collections\.abc|langchain_core\.documents\.base)\.", "", text)


def block(text: str) -> str:
    return text.strip() + "\n\n" if text.strip() else ""


def code(text: str) -> str:
    return f"```python\n{text}\n```\n\n"


def members(cls: type) -> list[tuple[str, object]]:
    """A class's own public members, in definition order, with __call__."""
    out = []
    for name, value in vars(cls).items():
        if name == "__call__" or not name.startswith("_"):
            out.append((name, value))
    return out


def document_class(qualified: str, cls: type, heading: str, own_doc: bool = True) -> str:
    out = [f"{heading} class `{qualified}`\n\n"]
    if own_doc:
        init = vars(cls).get("__init__")
        if init is not None and inspect.isfunction(init):
            sig = signature(cls.__name__, init).replace("(self, ", "(").replace("(self)", "()")
            out.append(code(sig))
        out.append(block(doc(cls) if cls.__doc__ else ""))
    fields = getattr(cls, "model_fields", None)
    if isinstance(fields, dict) and own_doc:
        rows = [
            f"- `{n}`: {annotation(f.annotation)}"
            + (
                f", default {f.default!r}"
                if f.default is not None and repr(f.default) != "PydanticUndefined"
                else ""
            )
            + (f". {f.description}" if f.description else "")
            for n, f in fields.items()
            if n in getattr(cls, "__annotations__", {})
        ]
        if rows:
            out.append("Fields:\n\n" + "\n".join(rows) + "\n\n")
    attributes: list[str] = []
    for name, value in members(cls):
        raw = value
        if isinstance(value, classmethod | staticmethod):
            raw = value.__func__
        if isinstance(value, property):
            text = doc(value)
            if text:
                out.append(f"- **`{name}`** (property): {text}\n\n")
            else:
                attributes.append(f"`{name}`")
            continue
        if inspect.isfunction(raw):
            sig = signature(name, raw)
            sig = sig.replace("(self, ", "(").replace("(self)", "()").replace("(cls, ", "(")
            kind = "classmethod " if isinstance(value, classmethod) else ""
            out.append(f"- **`{name}`**\n\n" + textwrap.indent(code(kind + sig), "  "))
            out.append(textwrap.indent(block(doc(raw)), "  "))
        elif callable(raw) and type(raw).__name__ in COMPILED:
            text = compiled_doc(raw)
            out.append(f"- `{signature(name, raw)}`{': ' + text if text else ''}\n")
        elif hasattr(raw, "fget"):
            attributes.append(f"`{name}`")
    if attributes:
        out.append(f"\nAttributes: {', '.join(attributes)}.\n")
    return "".join(out) + "\n"


COMPILED = ("instancemethod", "builtin_function_or_method", "method_descriptor")


def document_module(name: str) -> str:
    out = [f"## `{name}`\n\n"]
    try:
        module = importlib.import_module(name)
    except ImportError as e:
        return "".join(out) + f"*Not importable here ({e}); it is left out of this reference.*\n\n"
    if name == "tallyrank":
        out.append(
            "The eight classes, imported with `import tallyrank`. Their methods' own "
            "documentation follows; README.md (Models, Reference) has the formulas, "
            "attributes and every choice where behaviour could differ.\n\n"
        )
        for cls_name in module.__all__:
            out.append(
                document_class(
                    f"tallyrank.{cls_name}", getattr(module, cls_name), "###", own_doc=False
                )
            )
        return "".join(out)
    out.append(block(doc(module)))
    notes = constants(module)
    for export in exported(module):
        value = getattr(module, export)
        qualified = f"{name}.{export}"
        home = getattr(value, "__module__", name)
        if (
            home != name
            and home in MODULES
            and (inspect.isclass(value) or inspect.isfunction(value))
        ):
            out.append(
                f"### `{qualified}`\n\nThe same as [`{home}.{export}`](#{home.replace('.', '')}).\n\n"
            )
        elif export in SEEN and SEEN[export] is value and not inspect.isclass(value):
            out.append(f"### `{qualified}`\n\nThe same as `{SEEN_AT[export]}.{export}`.\n\n")
        elif inspect.isclass(value):
            out.append(document_class(qualified, value, "###"))
        elif inspect.isfunction(value):
            out.append(
                f"### `{qualified}`\n\n" + code(signature(export, value)) + block(doc(value))
            )
        elif inspect.ismodule(value):
            continue
        else:
            SEEN[export], SEEN_AT[export] = value, name
            shown = repr(value)
            if len(shown) > 80:
                shown = (
                    f"{type(value).__name__} of {len(value)}"
                    if hasattr(value, "__len__")
                    else shown[:77] + "..."
                )
            out.append(
                f"### `{qualified}`\n\n`{shown}`"
                + (f": {notes[export]}" if export in notes else "")
                + "\n\n"
            )
    return "".join(out)


def command_line() -> str:
    from tallyrank._cli import parser

    os.environ["COLUMNS"] = "100"
    p = parser()
    out = [
        "## The command line `tallyrank`\n\n",
        block(doc(importlib.import_module("tallyrank._cli"))),
        "```text\n",
        p.format_help(),
        "```\n\n",
    ]
    for action in p._subparsers._group_actions:  # type: ignore[union-attr]
        for command, sub in action.choices.items():  # type: ignore[union-attr]
            out.append(f"### `tallyrank {command}`\n\n```text\n{sub.format_help()}```\n\n")
    return "".join(out)


def render() -> str:
    names = modules()
    head = (
        "# API reference\n\n"
        "<!-- Generated by scripts/api_docs.py from the docstrings: edit those, then run it. -->\n\n"
        "Every public module of tallyrank, then the command line. README.md is the guide; "
        "this is the reference.\n\n"
        + "".join(f"- [`{n}`](#{n.replace('.', '')})\n" for n in names)
        + "- [the command line](#the-command-line-tallyrank)\n\n"
    )
    with contextlib.redirect_stderr(io.StringIO()):
        body = "".join(document_module(n) for n in names) + command_line()
    text = head + body
    return re.sub(r"\n{3,}", "\n\n", text).rstrip("\n") + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description="Write docs/api.md from the docstrings.")
    ap.add_argument("--check", action="store_true", help="fail if docs/api.md is not up to date")
    args = ap.parse_args()
    text = render()
    if args.check:
        if not OUT.exists() or OUT.read_text(encoding="utf-8") != text:
            print(
                f"{OUT.relative_to(ROOT)} is not up to date: run scripts/api_docs.py",
                file=sys.stderr,
            )
            return 1
        return 0
    OUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
