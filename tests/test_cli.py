"""The command line, run as a user runs it (python -m tallyrank, in a fresh
process each time), on a JSONL made from the bundled Cranfield collection.
Results are compared with models built by set_model on the same tokens."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tallyrank
import tallyrank.counts
import tallyrank.index
from tallyrank.text import Tokenizer

ROOT = Path(__file__).resolve().parent.parent


def tallyrank_cli(*args, cwd=None, stdin=None):
    return subprocess.run(
        [sys.executable, "-P", "-m", "tallyrank", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        input=stdin,
        timeout=300,
    )


def ok(*args, **kwargs):
    run = tallyrank_cli(*args, **kwargs)
    assert run.returncode == 0, run.stderr
    return run


@pytest.fixture(scope="session")
def cranfield(tmp_path_factory):
    """cranfield.jsonl and queries.jsonl, written by examples/cranfield_jsonl.py;
    returns their folder and the documents and queries as records."""
    folder = tmp_path_factory.mktemp("cranfield")
    script = ROOT / "examples" / "cranfield_jsonl.py"
    subprocess.run([sys.executable, str(script), str(folder)], check=True)

    def read(name):
        return [json.loads(line) for line in (folder / name).read_text().splitlines()]

    return folder, read("cranfield.jsonl"), read("queries.jsonl")


def expected(cls, params, tokenize, docs, queries, n):
    """(id, score) of the best n documents holding a query term, from a model
    built by set_model: the full ranking of get_topk, filtered."""
    tokens = [tokenize(d["text"]) for d in docs]
    model = cls()
    model.set_model(tokens, **params)
    query_tokens = [tokenize(q) for q in queries]
    scores, numbers = model.get_topk(query_tokens, len(docs))
    held = [set(t) for t in tokens]
    out = []
    for q, row_s, row_n in zip(query_tokens, scores, numbers):
        hits = [(docs[i]["id"], s) for s, i in zip(row_s, row_n) if held[i] & set(q)]
        out.append(hits[:n])
    return out


def searched(store, queries_file, n):
    run = ok("search", store, "--queries", queries_file, "--format", "jsonl", "-n", n)
    return [
        [(h["id"], h["score"]) for h in json.loads(line)["hits"]]
        for line in run.stdout.splitlines()
    ]


@pytest.mark.parametrize(
    "options, cls, params, tokenize",
    [
        ([], tallyrank.counts.Lucene, {}, Tokenizer()),
        (["--model", "BM25", "-p", "k=1.2", "-p", "b=0.5"], tallyrank.BM25, {"k": 1.2, "b": 0.5}, Tokenizer()),
        (["--model", "tallyrank.TFIDF", "--tokenizer", "none"], tallyrank.TFIDF, {}, str.split),
        (["--model", "counts.BM25L", "--stopwords", "en"], tallyrank.counts.BM25L, {}, Tokenizer(stopwords="en")),
    ],
)  # fmt: skip
def test_build_and_search_as_set_model(cranfield, tmp_path, options, cls, params, tokenize):
    folder, docs, queries = cranfield
    store = tmp_path / "store"
    ok("build", folder / "cranfield.jsonl", store, *options)
    want = expected(cls, params, tokenize, docs, [q["text"] for q in queries], 10)
    assert searched(store, folder / "queries.jsonl", 10) == want
    info = dict(line.split(None, 1) for line in ok("info", store).stdout.splitlines())
    assert info["class"] == tallyrank.index._index.class_name(cls())
    assert info["documents"] == "1400" and info["segments"] == "1"
    assert ok("verify", store).stdout.strip().endswith("sound (1400 documents)")


def test_add_and_delete_keep_ids_and_texts(cranfield, tmp_path):
    """Built on part of the corpus, the rest added in two steps, some deleted:
    every answer is set_model's on the resulting corpus, named by the ids,
    with the documents' own texts as snippets."""
    folder, docs, queries = cranfield
    store = tmp_path / "store"
    parts = [docs[:900], docs[900:1300], docs[1300:]]
    for i, part in enumerate(parts):
        (tmp_path / f"part-{i}.jsonl").write_text("".join(json.dumps(d) + "\n" for d in part))
    ok("build", tmp_path / "part-0.jsonl", store, "--model", "BM25")
    ok("add", store, tmp_path / "part-1.jsonl")
    gone = [d["id"] for d in docs[::7]]
    ok("delete", store, *gone[:50])
    (tmp_path / "ids.txt").write_text("\n".join(gone[50:]) + "\n")
    ok("add", store, tmp_path / "part-2.jsonl")
    ok("delete", store, "--ids-file", tmp_path / "ids.txt")
    left = [d for d in docs if d["id"] not in set(gone)]
    want = expected(tallyrank.BM25, {}, Tokenizer(), left, [q["text"] for q in queries], 5)
    assert searched(store, folder / "queries.jsonl", 5) == want
    info = dict(line.split(None, 1) for line in ok("info", store).stdout.splitlines())
    assert info["documents"] == str(len(left))
    lines = ok("search", store, queries[0]["text"], "-n", "3").stdout.splitlines()
    text = {d["id"]: d["text"] for d in left}
    for line, (doc_id, score) in zip(lines, want[0][:3]):
        rank, shown, shown_id, snippet = line.split(None, 3)
        assert (shown_id, float(shown)) == (doc_id, round(score, 4))
        assert " ".join(text[doc_id].split()).startswith(snippet.rstrip("…"))
    ok("verify", store)


def test_plain_text_and_trec_run(tmp_path):
    """A text file is one document a line, ids its line numbers, continued
    by adds; a TREC run names them."""
    (tmp_path / "a.txt").write_text("the quick brown fox\nthe lazy dog\n\na quick dog\n")
    (tmp_path / "b.txt").write_text("a quick quick fox\n")
    (tmp_path / "q.txt").write_text("quick dog\nfox\nunknown\n")
    store = tmp_path / "store"
    ok("build", tmp_path / "a.txt", store)
    ok("add", store, tmp_path / "b.txt")
    ok("delete", store, "2")
    run = ok(
        "search",
        store,
        "--queries",
        tmp_path / "q.txt",
        "--format",
        "trec",
        "-n",
        "9",
        "--run-name",
        "r1",
    )
    texts = ["the quick brown fox", "", "a quick dog", "a quick quick fox"]
    ids = ["1", "3", "4", "5"]
    want = expected(
        tallyrank.counts.Lucene,
        {},
        Tokenizer(),
        [{"id": i, "text": t} for i, t in zip(ids, texts)],
        ["quick dog", "fox", "unknown"],
        9,
    )
    lines = [
        f"{q} Q0 {doc_id} {rank} {score!r} r1"
        for q, hits in zip("123", want)
        for rank, (doc_id, score) in enumerate(hits, start=1)
    ]
    assert run.stdout.splitlines() == lines


def test_standard_input_and_pre_split_tokens(tmp_path):
    records = [{"docid": 7, "body": ["Fox", "fox"]}, {"docid": "x", "body": ["dog"]}]
    stdin = "".join(json.dumps(r) + "\n" for r in records)
    store = tmp_path / "store"
    ok(
        "build",
        "-",
        store,
        "--format",
        "jsonl",
        "--id-field",
        "docid",
        "--text-field",
        "body",
        "--tokenizer",
        "none",
        stdin=stdin,
    )
    out = json.loads(ok("search", store, "Fox", "--format", "jsonl").stdout)
    model = tallyrank.counts.Lucene()
    model.set_model([["Fox", "fox"], ["dog"]])
    assert out["hits"] == [{"id": "7", "score": model.get_scores([["Fox"]])[0][0]}]
    assert tallyrank_cli("search", store, "fox dog", "-n", "1").stdout.split()[2] == "x"


def _store_files(store):
    return {p.name: p.read_bytes() for p in sorted(store.iterdir())}


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["build", "{data}", "{new}", "--model", "Lucen"], 2, "unknown model class 'Lucen'; did you mean 'Lucene'?"),
        (["build", "{data}", "{new}", "-p", "k1=1.2"], 2, "has no parameter 'k1'; did you mean 'k'? (its parameters: k, b)"),
        (["build", "{data}", "{new}", "-p", "k=fast"], 2, "parameter k takes a number, not 'fast'"),
        (["build", "{data}", "{new}", "--text-field", "txt"], 1, "line 1: no field 'txt'; did you mean 'text'? (its fields: id, title, text; --text-field names another)"),
        (["build", "{tmp}/none.jsonl", "{new}"], 1, "cannot read"),
        (["build", "{data}", "{store}"], 1, "exists: --force replaces it"),
        (["search", "{tmp}/none", "q"], 1, "is not a store: no such folder"),
        (["search", "{store}", "zzzz"], 1, "no document holds a query term"),
        (["search", "{store}"], 2, "give one or more queries"),
        (["delete", "{store}", "5", "no-such-id"], 1, "no document has the id 'no-such-id': nothing deleted"),
        (["add", "{store}", "{data}"], 1, "the store already has a document with the id '1': nothing changed"),
        (["add", "{store}", "{tmp}/bad.jsonl"], 1, "bad.jsonl, line 2: not JSON"),
        (["serch", "{store}"], 2, "invalid choice: 'serch'"),
    ],
)  # fmt: skip
def test_errors(cranfield, tmp_path_factory, args, status, message):
    """Each mistake exits with its status and says what is wrong; the store
    is left byte for byte as it was."""
    folder, _, _ = cranfield
    tmp = tmp_path_factory.mktemp("errors")
    store = tmp / "store"
    ok("build", folder / "cranfield.jsonl", store)
    (tmp / "bad.jsonl").write_text('{"id": "n1", "text": "new"}\n{"id": \n')
    before = _store_files(store)
    names = {"data": folder / "cranfield.jsonl", "new": tmp / "new", "store": store, "tmp": tmp}
    run = tallyrank_cli(*(a.format(**names) for a in args))
    assert run.returncode == status, run.stderr
    assert message in run.stderr
    assert _store_files(store) == before
    assert not (tmp / "new").exists()


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda s: next(s.glob("index.*")).unlink(), "a file its manifest names is missing"),
        (lambda s: (s / "manifest.json").write_text("{"), "is damaged"),
        (lambda s: (s / "manifest.json").unlink(), "is not a store: it has no manifest.json"),
        (lambda s: _flip(s, "index", 4000), "is not a usable index file"),
        (lambda s: _flip(s, "documents", 0), "the size or checksum differs from the manifest's"),
    ],
)
def test_verify_finds_damage(tmp_path, damage, message):
    (tmp_path / "a.txt").write_text(
        "".join(f"document {i} of words w{i % 7}\n" for i in range(3000))
    )
    store = tmp_path / "store"
    ok("build", tmp_path / "a.txt", store)
    damage(store)
    run = tallyrank_cli("verify", store)
    assert run.returncode == 1 and message in run.stderr, run.stderr


def _flip(store, name, at):
    path = next(store.glob(f"{name}.*"))
    data = bytearray(path.read_bytes())
    data[at] ^= 0x5A
    path.write_bytes(bytes(data))


def test_console_script_and_help():
    script = Path(sys.executable).parent / "tallyrank"
    run = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and "build" in run.stdout and "Exit status" in run.stdout
    assert tallyrank_cli().returncode == 2


def test_failed_add_leaves_the_store(tmp_path):
    """An error in the input's last line, after the first was read, leaves
    the store byte for byte as it was, without files of its own."""
    (tmp_path / "a.txt").write_text("one two\nthree four\n")
    store = tmp_path / "store"
    ok("build", tmp_path / "a.txt", store)
    before = _store_files(store)
    (tmp_path / "b.jsonl").write_text('{"id": "9", "text": "five"}\n{"id": "10"}\n')
    run = tallyrank_cli("add", store, tmp_path / "b.jsonl")
    assert run.returncode == 1 and "line 2: no field 'text'" in run.stderr
    assert _store_files(store) == before


def test_search_without_numpy(cranfield, tmp_path):
    """Without NumPy the model's own get_topk answers, less the documents
    that score 0: for Lucene, the same hits."""
    folder, _, queries = cranfield
    store = tmp_path / "store"
    ok("build", folder / "cranfield.jsonl", store)
    args = ["search", str(store), "--queries", str(folder / "queries.jsonl"), "--format", "jsonl"]
    code = (
        "import sys\nsys.modules['numpy'] = None\nfrom tallyrank._cli import main\n"
        f"sys.exit(main({args!r}))"
    )
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ok(*args).stdout


@pytest.mark.parametrize("command", ["build", "add"])
def test_ctrl_c_leaves_the_store_as_it_was(tmp_path, command):
    """SIGINT while the input is still being read (standard input, left
    open): exit status 130, and the store is as it was (none for a build)."""
    store = tmp_path / "store"
    if command == "add":
        (tmp_path / "a.txt").write_text("one two\nthree four\n")
        ok("build", tmp_path / "a.txt", store)
    before = _store_files(store) if store.exists() else None
    args = ["build", "-", store] if command == "build" else ["add", store, "-"]
    with subprocess.Popen(
        [sys.executable, "-P", "-m", "tallyrank", *map(str, args), "--format", "text"],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as proc:
        proc.stdin.write("five six\n" * 1000)
        proc.stdin.flush()
        time.sleep(1.0)  # reading, and waiting for more
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 130, proc.stderr.read()
    assert (_store_files(store) if store.exists() else None) == before
    assert sorted(os.listdir(tmp_path)) == sorted(["store", "a.txt"] if before else [])


def test_progress_bar(tmp_path):
    pytest.importorskip("tqdm")
    (tmp_path / "a.txt").write_text("one two\n" * 50)
    shown = tallyrank_cli("build", tmp_path / "a.txt", tmp_path / "s", "--progress").stderr
    assert "build: 50.0 docs" in shown
    assert "build:" not in tallyrank_cli("build", tmp_path / "a.txt", tmp_path / "t").stderr
