"""Store folders (tallyrank._folder) and the retrievers' persisted folders
built on them: one commit seen whole or not at all, planted links, damaged
or mixed folders, modes."""

import json
import os
import stat
import subprocess
import sys

import pytest

import tallyrank
import tallyrank.index
from tallyrank import _folder
from tallyrank.integrations import _search
from tallyrank.integrations._text import Tokenizer

CORPORA = [
    [["flow", "of", "air"], ["shock", "waves"], ["air", "flow", "flow"]],
    [["laminar"], ["turbulent", "flow"], ["shock"]],  # as many documents
]
QUERIES = [["flow"], ["shock", "air"], ["laminar", "turbulent"], ["zzz"]]


def built(docs, cls=tallyrank.BM25):
    model = cls()
    model.set_model(docs)
    return model


def answers(model):
    return model.get_scores(QUERIES), model.get_topk(QUERIES, 3)


def retriever_files(folder, docs):
    """What _search.save writes for a retriever of `docs`."""
    texts = [{"text": " ".join(d)} for d in docs]
    _search.save(folder, "langchain", built(docs), Tokenizer(), {"k": 2}, texts)


def test_a_kill_at_any_step_leaves_one_commit_or_the_next(isolated, tmp_path):
    """A process killed at each system call a persist makes, in turn: the
    folder then reads as the earlier retriever or the new one, whole (the
    model as set_model builds it, bit for bit, with its own texts), and the
    next persist clears what the killed one left."""
    result = isolated(f"""
        import json, os, signal, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_store_folder import CORPORA, answers, built, retriever_files
        from tallyrank.integrations import _search
        folder = {str(tmp_path / "r")!r}
        expected = [(answers(built(c)), [{{"text": " ".join(d)}} for d in c]) for c in CORPORA]
        calls = ("open", "write", "fsync", "replace", "unlink", "close", "makedirs", "listdir")
        seen = []
        while True:
            retriever_files(folder, CORPORA[0])
            pid = os.fork()
            if pid == 0:
                count = [0]
                def hooked(call):
                    def run(*a, **k):
                        count[0] += 1
                        if count[0] == len(seen) + 1:
                            os.kill(os.getpid(), signal.SIGKILL)
                        return call(*a, **k)
                    return run
                for name in calls:
                    setattr(os, name, hooked(getattr(os, name)))
                import tallyrank.index
                tallyrank.index._files._set_hook(hooked(lambda call, name: None))  # the core's
                retriever_files(folder, CORPORA[1])
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            model, _, _, texts = _search.load(folder, "langchain", None)
            seen.append(expected.index((answers(model), texts)))
            if os.WIFEXITED(status):
                break
        retriever_files(folder, CORPORA[0])
        print(json.dumps([seen, sorted(os.listdir(folder))]))
    """)
    assert result.returncode == 0, result.stderr
    seen, names = json.loads(result.stdout)
    assert len(seen) > 10 and seen[-1] == 1  # killed at many steps, then done
    assert 0 in seen[:-1] and 1 in seen[:-1]  # killed before the commit, and after
    assert seen == sorted(seen)  # once the new state shows, it stays
    assert len(names) == 3 and "manifest.json" in names  # nothing left behind


def test_persists_and_loads_at_once(tmp_path):
    """Two processes persisting to one folder, 30 times each, while this one
    loads it: every load is one persist's retriever, whole, and the folder
    ends with the files of one."""
    folder = tmp_path / "r"
    retriever_files(folder, CORPORA[0])
    writers = [
        subprocess.Popen(
            [
                sys.executable,
                "-c",
                f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
                "from test_store_folder import CORPORA, retriever_files\n"
                f"for _ in range(30): retriever_files({str(folder)!r}, CORPORA[{i}])",
            ],
            stderr=subprocess.PIPE,
        )
        for i in (0, 1)
    ]
    expected = [(answers(built(c)), [{"text": " ".join(d)} for d in c]) for c in CORPORA]
    seen = set()
    while any(w.poll() is None for w in writers):
        model, _, _, texts = _search.load(folder, "langchain", None)
        seen.add(expected.index((answers(model), texts)))
    errors = [w.communicate()[1] for w in writers]
    assert [w.returncode for w in writers] == [0, 0], errors
    assert len(os.listdir(folder)) == 3
    assert seen  # loads ran while the persists did


KILLER = """
import os, signal, sys, time
time.sleep(1.0)
os.kill(int(sys.argv[1]), signal.SIGINT)
"""


def test_ctrl_c_during_persists_leaves_a_whole_retriever(isolated, tmp_path):
    """SIGINT from another process while a process persists in a loop: the
    folder reads as one persist's retriever, whole, and the next persist
    leaves the files of one only."""
    folder = tmp_path / "r"
    result = isolated(f"""
        import json, os, subprocess, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_store_folder import retriever_files
        big = [[f"w{{(i * 7 + j) % 3000}}" for j in range(i % 40 + 1)] for i in range(20000)]
        corpora = [big, big[::-1]]
        killer = subprocess.Popen([sys.executable, "-c", {KILLER!r}, str(os.getpid())])
        done = 0
        try:
            while True:
                retriever_files({str(folder)!r}, corpora[done % 2])
                done += 1
        except KeyboardInterrupt:
            pass
        killer.wait()
        print(json.dumps(done))
    """)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) > 0
    big = [[f"w{(i * 7 + j) % 3000}" for j in range(i % 40 + 1)] for i in range(20000)]
    model, _, _, texts = _search.load(folder, "langchain", None)
    corpus = [t["text"].split() for t in texts]
    assert corpus in (big, big[::-1])
    assert answers(model) == answers(built(corpus))
    retriever_files(folder, CORPORA[0])
    assert len(os.listdir(folder)) == 3


@pytest.mark.parametrize("when, state", [("before", 0), ("after", 1)])
def test_ctrl_c_at_the_manifests_rename(isolated, tmp_path, when, state):
    """SIGINT from another process that lands just before the manifest's
    rename leaves the earlier retriever; just after it, the new one (the
    interrupted persist does not remove what it has published)."""
    folder = tmp_path / "r"
    result = isolated(f"""
        import os, subprocess, sys, time
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_store_folder import CORPORA, retriever_files
        retriever_files({str(folder)!r}, CORPORA[0])
        real = os.replace
        def replace(a, b):
            if {when!r} == "after":
                real(a, b)
            if str(b).endswith("manifest.json"):
                signal = f"import os, signal; os.kill({{os.getpid()}}, signal.SIGINT)"
                subprocess.run([sys.executable, "-c", signal])
                time.sleep(60)  # the signal lands here
            if {when!r} == "before":
                real(a, b)
        os.replace = replace
        try:
            retriever_files({str(folder)!r}, CORPORA[1])
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "interrupted"
    model, _, _, texts = _search.load(folder, "langchain", None)
    assert answers(model) == answers(built(CORPORA[state]))
    assert texts == [{"text": " ".join(d)} for d in CORPORA[state]]


TOKEN = "0" * 32  # every name a commit makes, with os.urandom giving zeros


@pytest.mark.parametrize(
    "name, refused",
    [
        (f"model.{TOKEN}.idx", True),
        (f"retriever.{TOKEN}.json", True),
        (".manifest.json.000000000000.tmp", True),
        (f".model.{TOKEN}.idx.000000000000.tmp", True),
        ("model.idx", False),  # the old layout's names: the link is removed
        ("retriever.json", False),
        (".retriever.json.PID.tmp", False),  # the old sidecar's temporary name
    ],
)
def test_planted_links_are_never_followed(isolated, tmp_path, name, refused):
    """A link planted at a name a persist uses (made predictable here): the
    persist refuses it or removes the link itself; the file it points to is
    never written, and the folder holds a whole retriever."""
    victim = tmp_path / "victim"
    victim.write_text("precious")
    result = isolated(f"""
        import os, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_store_folder import CORPORA, retriever_files
        folder = {str(tmp_path / "r")!r}
        retriever_files(folder, CORPORA[0])
        os.urandom = lambda n: bytes(n)
        import tallyrank.index
        tallyrank.index._files._fixed_suffix("000000000000")  # the core's temporary names
        name = {name!r}.replace("PID", str(os.getpid()))
        os.symlink({str(victim)!r}, os.path.join(folder, name))
        try:
            retriever_files(folder, CORPORA[1])
        except FileExistsError:
            print("refused")
    """)
    assert result.returncode == 0, result.stderr
    assert (result.stdout.strip() == "refused") == refused
    assert victim.read_text() == "precious"
    model, _, _, _ = _search.load(tmp_path / "r", "langchain", None)
    assert answers(model) == answers(built(CORPORA[0 if refused else 1]))
    if name in ("model.idx", "retriever.json"):
        assert not os.path.lexists(tmp_path / "r" / name)


def test_the_old_layout_still_loads_and_is_replaced(tmp_path):
    docs = CORPORA[0]
    texts = [{"text": " ".join(d)} for d in docs]
    tallyrank.index.save(built(docs), tmp_path / "model.idx")
    sidecar = {
        "format": "tallyrank-retriever",
        "version": 1,
        "framework": "langchain",
        "model": "tallyrank.BM25",
        "tokenizer": None,
        "settings": {"k": 2},
        "documents": texts,
    }
    (tmp_path / "retriever.json").write_text(json.dumps(sidecar))
    model, _, settings, found = _search.load(tmp_path, "langchain", str.split)
    assert (answers(model), settings, found) == (answers(built(docs)), {"k": 2}, texts)
    retriever_files(tmp_path, CORPORA[1])
    names = sorted(p.name for p in tmp_path.iterdir())
    assert "model.idx" not in names and "retriever.json" not in names and len(names) == 3
    model, _, _, _ = _search.load(tmp_path, "langchain", None)
    assert answers(model) == answers(built(CORPORA[1]))


def generation(folder, role):
    manifest = json.loads((folder / "manifest.json").read_text())
    return folder / manifest["files"][role]["name"]


def flip_a_byte(folder):
    path = generation(folder, "retriever.json")
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))


def other_commits_file(role):
    def tamper(folder):
        other = folder.parent / "other"
        retriever_files(other, CORPORA[1])
        os.replace(generation(other, role), generation(folder, role))

    return tamper


def edit_manifest(change):
    def tamper(folder):
        manifest = json.loads((folder / "manifest.json").read_text())
        change(manifest)
        (folder / "manifest.json").write_text(json.dumps(manifest))

    return tamper


@pytest.mark.parametrize(
    "tamper, message",
    [
        (flip_a_byte, "checksum differs"),
        (other_commits_file("retriever.json"), "checksum differs"),
        (other_commits_file("model.idx"), "not the index file of this folder's manifest"),
        (lambda f: generation(f, "model.idx").unlink(), "a file its manifest names is missing"),
        (lambda f: generation(f, "retriever.json").unlink(), "is missing"),
        (lambda f: (f / "manifest.json").write_text("{"), "not a sound manifest"),
        (edit_manifest(lambda m: m.update(token="1" * 32)), "not a sound manifest"),
        (edit_manifest(lambda m: m["files"].pop("model.idx")), "holds no model.idx"),
        (edit_manifest(lambda m: m["files"]["model.idx"].update(size=1)), "size differs"),
        (edit_manifest(lambda m: m.update(version=2)), "not a sound manifest"),
        (edit_manifest(lambda m: m["files"]["retriever.json"].update(size=2**64)), "not a sound"),
        (edit_manifest(lambda m: m["files"]["model.idx"].update(name="../x")), "not a sound"),
    ],
)
def test_a_mixed_or_damaged_folder_is_refused(tmp_path, tamper, message):
    folder = tmp_path / "r"
    retriever_files(folder, CORPORA[0])
    tamper(folder)
    with pytest.raises(ValueError, match=message):
        _search.load(folder, "langchain", None)


@pytest.mark.parametrize("role", ["", "a/b", ".hidden", "manifest.json", os.path.join("..", "x")])
def test_roles_are_plain_names(tmp_path, role):
    with pytest.raises(ValueError, match="cannot name a file"):
        _folder.commit(tmp_path, {role: b""})
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604])
def test_a_commit_keeps_the_replaced_files_modes(tmp_path, mode):
    retriever_files(tmp_path, CORPORA[0])
    for role in ("model.idx", "retriever.json"):
        generation(tmp_path, role).chmod(mode)
        if os.geteuid() == 0:
            os.chown(generation(tmp_path, role), 1234, 5678)
    retriever_files(tmp_path, CORPORA[1])
    for role in ("model.idx", "retriever.json"):
        st = generation(tmp_path, role).stat()
        assert stat.S_IMODE(st.st_mode) == mode
        if os.geteuid() == 0:
            assert (st.st_uid, st.st_gid) == (1234, 5678)


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600)])
def test_new_files_get_the_umasks_mode(tmp_path, umask, mode):
    previous = os.umask(umask)
    try:
        retriever_files(tmp_path / "r", CORPORA[0])
    finally:
        os.umask(previous)
    assert {stat.S_IMODE(p.stat().st_mode) for p in (tmp_path / "r").iterdir()} == {mode}
