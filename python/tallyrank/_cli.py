"""The command line: ``tallyrank`` (or ``python -m tallyrank``).

    tallyrank build docs.jsonl my-index          # a store from JSONL (or plain text)
    tallyrank search my-index "laminar flow"     # ranked ids, scores and snippets
    tallyrank search my-index --queries q.jsonl --format trec > run.txt
    tallyrank add my-index more.jsonl
    tallyrank delete my-index doc-17 doc-18
    tallyrank info my-index
    tallyrank verify my-index

A store is a folder: the model's index file, the documents' ids and texts,
and a manifest, changed together as one unit. Exit status: 0 on success; 1
when the command ran and failed (a file missing or damaged, input without
the fields asked for, an unknown or repeated id, a search that found
nothing, a verify that found damage); 2 when the command line itself is wrong
(an unknown option, class or parameter); 130 on Ctrl-C.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import tempfile
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any, TextIO

from . import Base, index
from ._names import nearest
from ._store import DOCUMENTS, INDEX, Store, StoreError, commit, index_file, open_store
from .text import Tokenizer

_core: Any = importlib.import_module("tallyrank._core")

#: Model classes by the name the command line takes, with their parameters'
#: defaults, as the core lists them ("BM25", "counts.Lucene", ...).
MODELS: dict[str, dict[str, float | int]] = {name: dict(d) for name, d in _core._models()}
DEFAULT_MODEL = "counts.Lucene"

SNIPPET = 80  # characters of a document's text shown by search


class Failure(Exception):
    """The command ran and failed: exit status 1."""


class Usage(Exception):
    """The command line is wrong: exit status 2."""


# --- classes, parameters, tokenizers ----------------------------------------------


def model_class(name: str) -> str:
    """The core's name of the class the command line calls `name`: "BM25",
    "tallyrank.BM25", "Lucene", "counts.Lucene" or "tallyrank.counts.Lucene"."""
    bare = name.removeprefix("tallyrank.")
    if bare in MODELS:
        return bare
    if f"counts.{bare}" in MODELS:
        return f"counts.{bare}"
    names = sorted(MODELS) + sorted(n.split(".")[1] for n in MODELS if "." in n)
    raise Usage(
        f"unknown model class {name!r}{nearest(bare, names)} (classes: {', '.join(sorted(MODELS))})"
    )


def class_object(name: str) -> type[Base]:
    if "." in name:
        return getattr(_core._counts, name.split(".")[1])  # type: ignore[no-any-return]
    return getattr(_core, name)  # type: ignore[no-any-return]


def parameters(class_name: str, given: Sequence[str]) -> dict[str, float | int]:
    """The class's parameters, its defaults updated by NAME=VALUE settings."""
    values = dict(MODELS[class_name])
    for item in given:
        key, sep, text = item.partition("=")
        if not sep:
            raise Usage(f"a parameter is NAME=VALUE, not {item!r}")
        if key not in values:
            known = ", ".join(values) or "none"
            raise Usage(
                f"{class_name} has no parameter {key!r}{nearest(key, values)} (its parameters: {known})"
            )
        try:
            values[key] = int(text) if isinstance(values[key], int) else float(text)
        except ValueError:
            kind = "an int" if isinstance(values[key], int) else "a number"
            raise Usage(f"parameter {key} takes {kind}, not {text!r}") from None
    return values


def tokenizer_settings(args: argparse.Namespace) -> dict[str, Any] | None:
    """The Tokenizer's settings the options ask for; None for pre-split text."""
    if args.tokenizer == "none":
        if args.stopwords or args.stemmer:
            raise Usage("--stopwords and --stemmer need --tokenizer default")
        return None
    settings = {"stopwords": args.stopwords, "stemmer": args.stemmer}
    try:
        Tokenizer(**settings)  # an unknown stemmer or a missing PyStemmer fails here
    except ValueError as e:
        raise Usage(str(e)) from None
    except ImportError as e:
        raise Failure(str(e)) from None
    return settings


def tokenize(settings: dict[str, Any] | None) -> Callable[[str], list[str]]:
    return str.split if settings is None else Tokenizer(**settings)


# --- input --------------------------------------------------------------------------


def input_format(path: str, given: str | None) -> str:
    if given is not None:
        return given
    return "jsonl" if path.endswith((".jsonl", ".json", ".ndjson")) else "text"


def _open_text(path: str) -> TextIO:
    if path == "-":
        return sys.stdin
    try:
        return open(path, encoding="utf-8")  # noqa: SIM115 (closed by the caller)
    except OSError as e:
        raise Failure(f"cannot read {path!r}: {e.strerror}") from None


def records(
    path: str, fmt: str, id_field: str, text_field: str, next_id: int
) -> Iterator[tuple[str, str | list[str]]]:
    """(id, text) of each document of the input: a JSONL record's fields (the
    text may be a list of tokens), or a line of plain text numbered from
    next_id."""
    f = _open_text(path)
    try:
        for number, line in enumerate(f, start=1):
            if fmt == "text":
                yield str(next_id + number - 1), line.rstrip("\r\n")
                continue
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError as e:
                raise Failure(f"{path}, line {number}: not JSON ({e})") from None
            if not isinstance(record, dict):
                raise Failure(f"{path}, line {number}: not a JSON object")
            for name in (id_field, text_field):
                if name not in record:
                    option = "--id-field" if name == id_field else "--text-field"
                    raise Failure(
                        f"{path}, line {number}: no field {name!r}{nearest(name, record)} "
                        f"(its fields: {', '.join(record)}; {option} names another)"
                    )
            text = record[text_field]
            ok = isinstance(text, str) or (
                isinstance(text, list) and all(isinstance(t, str) for t in text)
            )
            if not ok:
                raise Failure(
                    f"{path}, line {number}: field {text_field!r} holds neither text nor a list of tokens"
                )
            doc_id = record[id_field]
            if not isinstance(doc_id, str | int) or isinstance(doc_id, bool):
                raise Failure(
                    f"{path}, line {number}: id {doc_id!r} is neither a string nor an int"
                )
            yield str(doc_id), text
    except UnicodeDecodeError as e:
        raise Failure(f"{path} is not UTF-8 text ({e.reason} at byte {e.start})") from None
    finally:
        if f is not sys.stdin:
            f.close()


def documents(
    source: Iterable[tuple[str, str | list[str]]],
    settings: dict[str, Any] | None,
    kept: list[tuple[str, str]],
    taken: set[str],
) -> Iterator[list[str]]:
    """The tokens of each document, its id and text appended to `kept` as it
    is read; an id in `taken` (the store's) or given twice fails."""
    split = tokenize(settings)
    stored = frozenset(taken)
    for doc_id, text in source:
        if doc_id in taken:
            where = "the store already has a" if doc_id in stored else "the input has another"
            raise Failure(f"{where} document with the id {doc_id!r}: nothing changed")
        taken.add(doc_id)
        if isinstance(text, list):
            tokens, text = text, " ".join(text)
        else:
            tokens = split(text)
        kept.append((doc_id, text))
        yield tokens


def _progress(args: argparse.Namespace) -> bool:
    if args.progress is not None:
        wanted: bool = args.progress
    else:
        wanted = sys.stderr.isatty()
    if not wanted:
        return False
    try:
        importlib.import_module("tqdm")
    except ImportError:
        if args.progress:
            print("tallyrank: no progress bar without tqdm: pip install tqdm", file=sys.stderr)
        return False
    return True


# --- commands -----------------------------------------------------------------------


def cmd_build(args: argparse.Namespace) -> int:
    name = model_class(args.model)
    params = parameters(name, args.param)
    settings = tokenizer_settings(args)
    folder = Path(args.store)
    if folder.exists() and not args.force:
        if not folder.is_dir() or any(folder.iterdir()):
            raise Failure(f"{args.store!r} exists: --force replaces it, add adds to it")
    fmt = input_format(args.input, args.format)
    kept: list[tuple[str, str]] = []
    source = records(args.input, fmt, args.id_field, args.text_field, 1)
    docs = documents(source, settings, kept, set())
    # built on disk beside the store (memory as index.build sets it), then published
    parent = folder.resolve().parent
    with tempfile.TemporaryDirectory(dir=parent, prefix=".tallyrank-build-") as work:
        built = Path(work) / "built.idx"
        progress = _progress(args)
        index.build(class_object(name), docs, built, progress=progress, **params)  # type: ignore[arg-type]
        model = index.load(built)
        store = Store(folder, name, params, settings, len(kept) + 1 if fmt == "text" else 1)
        commit(store, model, kept)
    print(f"{args.store}: {len(kept)} documents, {name}", file=sys.stderr)
    return 0


def _open(args: argparse.Namespace) -> tuple[Store, Base, list[tuple[str, str]]]:
    """The store, its model (mapped) and its documents, checked against each other."""
    try:
        return open_store(args.store)
    except StoreError as e:
        raise Failure(str(e)) from None


def cmd_add(args: argparse.Namespace) -> int:
    store, model, docs = _open(args)
    fmt = input_format(args.input, args.format)
    before = model.doc_n
    taken = {doc_id for doc_id, _ in docs}
    source = records(args.input, fmt, args.id_field, args.text_field, store.next_id)
    index.add(model, documents(source, store.tokenizer, docs, taken), progress=_progress(args))
    if fmt == "text":
        store.next_id += model.doc_n - before
    commit(store, model, docs)
    print(f"{args.store}: {model.doc_n - before} added, {model.doc_n} documents", file=sys.stderr)
    return 0


def cmd_delete(args: argparse.Namespace) -> int:
    store, model, docs = _open(args)
    ids = list(args.ids)
    if args.ids_file:
        with _open_text(args.ids_file) as f:
            ids += [line.strip() for line in f if line.strip()]
    if not ids:
        raise Usage("give the ids of the documents to delete (or --ids-file)")
    number = {doc_id: i for i, (doc_id, _) in enumerate(docs)}
    unknown = [i for i in ids if i not in number]
    if unknown:
        shown = ", ".join(repr(i) for i in unknown[:5]) + (", ..." if len(unknown) > 5 else "")
        raise Failure(f"no document has the id {shown}: nothing deleted")
    gone = {number[i] for i in ids}
    index.delete(model, sorted(gone))
    commit(store, model, [d for i, d in enumerate(docs) if i not in gone])
    print(f"{args.store}: {len(gone)} deleted, {model.doc_n} documents", file=sys.stderr)
    return 0


def _queries(args: argparse.Namespace) -> list[tuple[str, str]]:
    queries = [(str(i), q) for i, q in enumerate(args.query, start=1)]
    if args.queries:
        fmt = input_format(args.queries, args.queries_format)
        for qid, text in records(args.queries, fmt, args.id_field, args.text_field, 1):
            queries.append((qid, text if isinstance(text, str) else " ".join(text)))
    if not queries:
        raise Usage("give one or more queries, or --queries FILE")
    return queries


def top(model: Base, tokens: list[list[str]], n: int) -> list[list[tuple[int, float]]]:
    """The best n documents that hold a query term, for each query."""
    n = min(n, model.doc_n)
    try:
        from . import arrays
    except ModuleNotFoundError:  # without NumPy: those that score neither 0 nor NaN
        scores, numbers = model.get_topk(tokens, n)
        return [
            [(i, s) for s, i in zip(rs, rn) if s != 0.0 and s == s]
            for rs, rn in zip(scores, numbers)
        ]
    s_array, n_array = arrays.get_topk(model, tokens, n, matching_only=True)
    return [
        [(int(i), float(s)) for s, i in zip(rs, rn) if i != arrays.UNMATCHED]
        for rs, rn in zip(s_array, n_array)
    ]


def snippet(text: str) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= SNIPPET else flat[: SNIPPET - 1] + "…"


def cmd_search(args: argparse.Namespace) -> int:
    if args.n < 1:
        raise Usage(f"-n takes a number of 1 or more, not {args.n}")
    queries = _queries(args)
    store, model, docs = _open(args)
    split = tokenize(store.tokenizer)
    hits = top(model, [split(q) for _, q in queries], args.n)
    out = sys.stdout if args.output is None else open(args.output, "w", encoding="utf-8")  # noqa: SIM115
    try:
        for (qid, text), found in zip(queries, hits):
            if args.format == "trec":
                for rank, (i, s) in enumerate(found, start=1):
                    out.write(f"{qid} Q0 {docs[i][0]} {rank} {s!r} {args.run_name}\n")
            elif args.format == "jsonl":
                row = [{"id": docs[i][0], "score": s} for i, s in found]
                out.write(json.dumps({"query": qid, "text": text, "hits": row}) + "\n")
            else:
                if len(queries) > 1:
                    out.write(f"query {qid}: {text}\n")
                width = max((len(docs[i][0]) for i, _ in found), default=0)
                for rank, (i, s) in enumerate(found, start=1):
                    shown = f"{docs[i][0]:<{width}}"
                    out.write(f"{rank:>3}  {s:9.4f}  {shown}  {snippet(docs[i][1])}\n")
    finally:
        if out is not sys.stdout:
            out.close()
    if not any(hits):
        print("tallyrank search: no document holds a query term", file=sys.stderr)
        return 1
    return 0


def segments(path: Path) -> int:
    """The segments of the index file's state: those of its sound head with
    the higher generation (docs/index-format.md)."""
    import struct

    with path.open("rb") as f:
        heads = f.read(1920)
    best: tuple[int, int] | None = None
    for at in (0, 960):
        head = heads[at : at + 960]
        if len(head) < 960 or head[:8] != b"\x89TRIDX\r\n":
            continue
        if head[56:64] != index._index.checksum(head[:56] + bytes(8) + head[64:]):
            continue
        generation = struct.unpack_from("<Q", head, 928)[0]
        table = struct.unpack_from("<Q", head, 64 + 32 * 6 + 16)[0]  # section 7's length
        if best is None or generation > best[0]:
            best = (generation, table // 16)
    if best is None:
        raise Failure(f"{str(path)!r} has no sound head")
    return best[1]


def cmd_info(args: argparse.Namespace) -> int:
    store, model, docs = _open(args)
    path, sizes = index_file(store.folder)
    params = " ".join(f"{k}={v!r}" for k, v in store.params.items()) or "none"
    tokenizer = (
        "none (split on white space)"
        if store.tokenizer is None
        else repr(Tokenizer(**store.tokenizer))
    )
    rows = [
        ("store", str(store.folder)),
        ("class", store.model_class),
        ("parameters", params),
        ("tokenizer", tokenizer),
        ("documents", f"{model.doc_n}"),
        ("terms", f"{len(model.df)}"),
        ("segments", f"{segments(path)}"),
        ("bytes", f"{sizes[INDEX]} index, {sizes[DOCUMENTS]} documents"),
    ]
    for key, value in rows:
        print(f"{key:<11} {value}")
    return 0


def cmd_verify(args: argparse.Namespace) -> int:
    store, model, docs = _open(args)  # the manifest, sizes and checksums
    try:
        index.verify(index_file(store.folder)[0])  # every chunk of the index
    except (ValueError, OSError) as e:
        raise Failure(f"store {args.store!r} is damaged: {e}") from None
    if type(model) is not class_object(store.model_class):
        raise Failure(f"store {args.store!r} is damaged: its index is not a {store.model_class}")
    ids = [d for d, _ in docs]
    if len(set(ids)) != len(ids):
        raise Failure(f"store {args.store!r} is damaged: an id is given to two documents")
    print(f"{args.store}: sound ({model.doc_n} documents)")
    return 0


# --- the parser -------------------------------------------------------------------


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="tallyrank",
        description="Build, search and change tallyrank indexes kept in store folders.",
        epilog="Exit status: 0 success, 1 failure (missing or damaged files, bad input, "
        "unknown ids, no results, damage found), 2 a wrong command line.",
    )
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def fields(q: argparse.ArgumentParser, what: str = "document") -> None:
        q.add_argument("--id-field", default="id", help=f"JSONL field of the {what}'s id (id)")
        q.add_argument("--text-field", default="text", help="JSONL field of its text (text)")

    def progress(q: argparse.ArgumentParser) -> None:
        q.add_argument(
            "--progress",
            action=argparse.BooleanOptionalAction,
            default=None,
            help="a progress bar (tqdm); by default when standard error is a terminal",
        )

    fmt_help = (
        "jsonl (one JSON object a line) or text (one document a line); by default from the name"
    )
    b = sub.add_parser("build", help="build a store from JSONL or plain text")
    b.add_argument(
        "input", help="the documents: a .jsonl file, a text file, or - for standard input"
    )
    b.add_argument("store", help="the store folder to create")
    b.add_argument("--format", choices=["jsonl", "text"], help=fmt_help)
    fields(b)
    b.add_argument("--model", default=DEFAULT_MODEL, help=f"model class ({DEFAULT_MODEL})")
    b.add_argument(
        "-p",
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a parameter of the class (k=1.2)",
    )
    b.add_argument(
        "--tokenizer",
        choices=["default", "none"],
        default="default",
        help="default: tallyrank.text.Tokenizer; none: the text is split on white space, or is a list of tokens",
    )
    b.add_argument("--stopwords", choices=["en"], help="drop English stop words")
    b.add_argument("--stemmer", help="a Snowball stemmer of PyStemmer (english)")
    b.add_argument("--force", action="store_true", help="replace an existing store")
    progress(b)
    b.set_defaults(run=cmd_build)

    s = sub.add_parser("search", help="rank a store's documents for queries")
    s.add_argument("store")
    s.add_argument("query", nargs="*", help="a query's text")
    s.add_argument("-n", type=int, default=10, help="results per query (10)")
    s.add_argument("--queries", metavar="FILE", help="queries from a JSONL or text file")
    s.add_argument("--queries-format", choices=["jsonl", "text"], help=fmt_help)
    fields(s, "query")
    s.add_argument(
        "--format",
        choices=["text", "trec", "jsonl"],
        default="text",
        help="text (rank, score, id, snippet), trec (a TREC run) or jsonl",
    )
    s.add_argument("--run-name", default="tallyrank", help="the TREC run's name (tallyrank)")
    s.add_argument("-o", "--output", metavar="FILE", help="write there instead of standard output")
    s.set_defaults(run=cmd_search)

    a = sub.add_parser("add", help="add documents to a store")
    a.add_argument("store")
    a.add_argument("input")
    a.add_argument("--format", choices=["jsonl", "text"], help=fmt_help)
    fields(a)
    progress(a)
    a.set_defaults(run=cmd_add)

    d = sub.add_parser("delete", help="delete documents from a store by id")
    d.add_argument("store")
    d.add_argument("ids", nargs="*", metavar="ID")
    d.add_argument("--ids-file", metavar="FILE", help="ids, one a line")
    d.set_defaults(run=cmd_delete)

    i = sub.add_parser("info", help="what a store holds")
    i.add_argument("store")
    i.set_defaults(run=cmd_info)

    v = sub.add_parser("verify", help="check a store's files whole")
    v.add_argument("store")
    v.set_defaults(run=cmd_verify)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (sys.argv[1:] by default); returns
    the exit status."""
    p = parser()
    args = p.parse_args(argv)
    try:
        status: int = args.run(args)
    except Usage as e:
        p.exit(2, f"tallyrank {args.command}: error: {e}\n")
    except Failure as e:
        print(f"tallyrank {args.command}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:  # `tallyrank search ... | head`
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return status
