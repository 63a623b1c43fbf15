"""Saves over an index file that another process changes, copies, or that
holds damaged bytes: nothing committed is lost, a copy of another state is
never taken for the model's own file, and no damaged byte gets a new
checksum. Each attack runs in a child process; the files it leaves are
compared with set_model bit for bit."""

import json
import os
import shutil
import struct
import textwrap

import pytest
from test_living import assert_same, built, make_corpus

import reference as ref
import tallyrank
import tallyrank.index as index

CHUNK = 1 << 16
HEAD = 960
NEWEST = 2**64 - 1  # the last generation a head can have


def child(isolated, code):
    """Runs `code` in a fresh interpreter; its last stdout line is JSON."""
    proc = isolated(code)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def generations(path):
    data = path.read_bytes()
    return [int.from_bytes(data[at + 928 : at + 936], "little") for at in (0, HEAD)]


def checksum(data):
    return struct.unpack("<Q", index._index.checksum(bytes(data)))[0]


def set_generation(path, at, generation):
    """The head at `at` given `generation`, its checksum made right again."""
    data = bytearray(path.read_bytes())
    struct.pack_into("<Q", data, at + 928, generation)
    head = data[at : at + HEAD]
    struct.pack_into("<Q", data, at + 56, checksum(head[:56] + bytes(8) + head[64:]))
    path.write_bytes(data)


def segments_section(path):
    """(offset, length) of the segments in the file's newest head."""
    data = path.read_bytes()
    at = max((0, HEAD), key=lambda a: int.from_bytes(data[a + 928 : a + 936], "little"))
    _, _, offset, length, _ = struct.unpack_from("<IIQQQ", data, at + 64 + 32 * 7)
    return offset, length


# --- another process's commit ---------------------------------------------------------


@pytest.mark.parametrize(
    "failure, message",
    [
        ('OSError(28, "No space left on device")', "[Errno 28] No space left on device"),
        ("KeyboardInterrupt()", ""),  # as Ctrl-C while it flushes
    ],
)
def test_a_failed_append_removes_only_its_own_bytes(isolated, tmp_path, failure, message):
    """Another process appends and commits after this save has opened the
    file and before it holds the lock; this save then fails before its head
    is written. It removes what it appended, and only that: the other
    process's state stays, whole."""
    corpus = make_corpus(21, 3000, words=300)
    mine, theirs = make_corpus(22, 30, words=350), make_corpus(23, 40, words=350)
    path = tmp_path / "m.idx"
    index.save(built(tallyrank.BM25, corpus), path)
    docs = tmp_path / "docs.json"
    docs.write_text(json.dumps([mine, theirs]))
    other = (
        "import json, tallyrank.index as index\n"
        f"m = index.load({str(path)!r})\n"
        f"index.add(m, json.load(open({str(docs)!r}))[1])\n"
        f"index.save(m, {str(path)!r})\n"
    )
    out = child(
        isolated,
        f"""
        import json, os, subprocess, sys
        import tallyrank.index as index
        m = index.load({str(path)!r})
        index.add(m, json.load(open({str(docs)!r}))[0])
        appended = []  # which way the save went: to the file itself, or to a temporary one
        others = []

        def hook(call, name):
            if call == "flock" and not others:  # the other process commits in the meantime
                subprocess.run([sys.executable, "-c", {other!r}], check=True)
                others.append(os.stat({str(path)!r}).st_size)
            if call == "open" and name.endswith(".tmp"):
                appended.append(False)
            if call == "fsync":
                appended.append(True)
                raise {failure}
        index._files._set_hook(hook)
        try:
            index.save(m, {str(path)!r})
        except BaseException as e:
            print(json.dumps([str(e), appended, others[0] == os.stat({str(path)!r}).st_size]))
        """,
    )
    assert out == [message, [True], True]  # and the file cut back to the other's end
    assert index.verify(path) is None
    assert_same(index.load(path), corpus + theirs)
    assert generations(path) == [1, 2]


# --- generations ---------------------------------------------------------------------


@pytest.mark.parametrize("last", [NEWEST - 1, NEWEST])
@pytest.mark.parametrize("mmap", [True, False])
def test_no_change_is_lost_at_the_last_generation(isolated, tmp_path, last, mmap):
    """A sound file whose newest head has the last generation a head can
    hold, or the one before: each save after an add keeps the change, by
    appending while a newer generation exists and by writing the file anew
    (from generation 1) once none does."""
    corpus = make_corpus(24, 3000, words=300)
    steps = [make_corpus(25, 30, words=350), make_corpus(26, 20, words=350)]
    path = tmp_path / "m.idx"
    index.save(built(tallyrank.BM25T, corpus), path)
    set_generation(path, 0, last)
    docs = tmp_path / "docs.json"
    docs.write_text(json.dumps(steps))
    seen = child(
        isolated,
        f"""
        import json, os, tallyrank.index as index
        path = {str(path)!r}
        m = index.load(path, mmap={mmap})
        seen = []
        for docs in json.load(open({str(docs)!r})):
            index.add(m, docs)
            index.save(m, path)
            data = open(path, "rb").read()
            heads = [int.from_bytes(data[a + 928 : a + 936], "little") for a in (0, 960)]
            seen.append([os.stat(path).st_ino, heads, index.load(path).doc_n])
        print(json.dumps(seen))
        """,
    )
    first = path.stat().st_ino if last == NEWEST - 1 else seen[0][0]
    n = len(corpus)
    if last == NEWEST - 1:  # appended once more, then written anew
        assert seen[0][1:] == [[last, NEWEST], n + 30]
        assert seen[1][1:] == [[1, 0], n + 50]
    else:  # written anew, then appended
        assert seen[0][1:] == [[1, 0], n + 30]
        assert seen[1][1:] == [[1, 2], n + 50] and seen[1][0] == first
    assert index.verify(path) is None
    assert_same(index.load(path), corpus + steps[0] + steps[1])


# --- copies ----------------------------------------------------------------------


@pytest.mark.parametrize("known", ["loaded", "saved"])
@pytest.mark.parametrize("replace", ["in place", "removed, then copied"])
def test_a_copy_of_another_state_is_not_taken_for_the_model_s_file(
    isolated, tmp_path, known, replace
):
    """The model's file is replaced by a backup of it that was appended to
    elsewhere: same file id, and (in place, or through a freed inode) the
    same inode. A model read into memory, or built and saved, then saves
    over it: where the copy holds other documents than the model's segments
    it is written anew, and it loads as the model."""
    corpus = make_corpus(27, 3000, words=300)
    ours, elsewhere, more = (make_corpus(s, 40, words=350) for s in (28, 29, 30))
    docs = tmp_path / "docs.json"
    docs.write_text(json.dumps([corpus, ours, elsewhere, more]))
    path, backup = tmp_path / "m.idx", tmp_path / "backup.idx"
    replaced = (
        f"shutil.copyfile({str(backup)!r}, path)"
        if replace == "in place"
        else f"os.remove(path); shutil.copyfile({str(backup)!r}, path)"
    )
    same_inode = child(
        isolated,
        f"""
        import json, os, shutil, tallyrank, tallyrank.index as index
        path = {str(path)!r}
        corpus, ours, elsewhere, more = json.load(open({str(docs)!r}))
        m = tallyrank.BM25()
        m.set_model(corpus)
        index.save(m, path)
        if {known!r} == "loaded":
            m = index.load(path, mmap=False)
        shutil.copyfile(path, {str(backup)!r})
        index.add(m, ours)
        index.save(m, path)  # appended
        other = index.load({str(backup)!r})
        index.add(other, elsewhere)
        index.save(other, {str(backup)!r})  # appended, at the same place
        del other
        inode = os.stat(path).st_ino
        {replaced}
        index.add(m, more)
        index.save(m, path)
        print(json.dumps(os.stat(path).st_ino == inode))
        """,
    )
    if replace == "in place":
        assert not same_inode  # written anew
    assert index.verify(path) is None
    assert_same(index.load(path), corpus + ours + more)
    assert_same(index.load(backup), corpus + elsewhere)


def test_a_copy_of_an_earlier_state_loads_as_the_model_after_a_save(tmp_path):
    """The file copied back, in place, from a backup of an earlier state of
    it (the model's first segment only, and the small sections where the
    model's second segment was): the next save writes what the copy lacks,
    and the file loads as the model."""
    corpus = make_corpus(31, 3000, words=300)
    ours, more = make_corpus(32, 40, words=350), make_corpus(33, 40, words=350)
    path, backup = tmp_path / "m.idx", tmp_path / "backup.idx"
    index.save(built(tallyrank.BM25, corpus), path)
    m = index.load(path, mmap=False)
    shutil.copyfile(path, backup)
    index.add(m, ours)
    index.save(m, path)
    shutil.copyfile(backup, path)  # in place: the same inode
    index.add(m, more)
    index.save(m, path)
    assert index.verify(path) is None
    assert_same(index.load(path), corpus + ours + more)


# --- damaged bytes ---------------------------------------------------------------


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """A BM25 corpus whose file takes several 64 KiB chunks of segments, and
    the offsets of a byte in the last chunk (the postings of "zzz", last in
    byte order) and in a middle one (other terms' postings): a load reads
    neither."""
    rng = __import__("random").Random(3)
    words = [f"w{i}" for i in range(3000)]
    corpus = [rng.choices(words, k=30) + ["zzz"] for _ in range(4000)]
    path = tmp_path_factory.mktemp("damaged") / "sound.idx"
    index.save(built(tallyrank.BM25, corpus), path)
    at, length = segments_section(path)
    assert length > 3 * CHUNK
    return corpus, path, {"last": at + length - 1 - length % CHUNK // 2, "middle": at + 2 * CHUNK}


# (target, where the flipped byte lies, what the save does): each save of a
# model loaded from a damaged file that writes its segments anew fails with
# verify()'s error and leaves the target as it was; an append keeps a sound
# file's damaged chunk where it lies, under its old checksum
SAVES = {
    "another path": """
        index.save(m, target)
    """,
    "its own file, held by another save": """
        import fcntl
        with open(source, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            index.add(m, [["new"]])
            index.save(m, source)
    """,
    "its own file, appended": """
        index.add(m, [["new"]])
        index.save(m, source)
    """,
    "shards": """
        from tallyrank.distributed import InProcess, ShardedModel
        sharded = ShardedModel(tallyrank.BM25, [corpus[:2000], corpus[2000:]], InProcess())
        sharded.save(folder)
        sharded.close()
        manifest = json.load(open(os.path.join(folder, "manifest.json")))
        shard = os.path.join(folder, manifest["shards"][1]["file"])
        data = bytearray(open(shard, "rb").read())
        _, _, at, length, _ = struct.unpack_from("<IIQQQ", data, 64 + 32 * 7)
        data[at + length - 1 - length % 65536 // 2] ^= 1
        open(shard, "wb").write(data)
        manifest["shards"][1]["sha256"] = hashlib.sha256(data).hexdigest()
        json.dump(manifest, open(os.path.join(folder, "manifest.json"), "w"))
        source = shard
        sharded = ShardedModel.load(folder, InProcess())
        sharded.save(target)
    """,
    "a persisted retriever": """
        from tallyrank.integrations.langchain import TallyRankRetriever
        texts = [" ".join(doc) for doc in corpus]
        TallyRankRetriever.from_texts(texts).persist(folder)
        listed = json.load(open(os.path.join(folder, "manifest.json")))["files"]
        source = os.path.join(folder, listed["model.idx"]["name"])
        data = bytearray(open(source, "rb").read())
        _, _, at, length, _ = struct.unpack_from("<IIQQQ", data, 64 + 32 * 7)
        data[at + length - 1 - length % 65536 // 2] ^= 1
        open(source, "wb").write(data)
        retriever = TallyRankRetriever.from_persist_dir(folder)
        retriever.persist(target)
    """,
}


@pytest.mark.parametrize(
    "save, where, fails",
    [
        ("another path", "last", True),
        ("another path", "middle", True),
        ("its own file, held by another save", "middle", True),
        ("its own file, appended", "last", True),  # the last chunk is hashed again
        ("its own file, appended", "middle", False),
        ("shards", "last", True),
        ("a persisted retriever", "last", True),
    ],
)
@pytest.mark.parametrize("mmap", [True, False])
def test_damaged_bytes_get_no_new_checksums(isolated, tmp_path, damaged, save, where, fails, mmap):
    corpus, sound, flips = damaged
    if save in ("shards", "a persisted retriever") and not mmap:
        pytest.skip("shards and retrievers map their files")
    if save == "a persisted retriever":
        pytest.importorskip("langchain_core")
    source, target, folder = tmp_path / "m.idx", tmp_path / "out.idx", tmp_path / "folder"
    data = bytearray(sound.read_bytes())
    data[flips[where]] ^= 0x01
    source.write_bytes(data)
    if save in ("shards", "a persisted retriever"):
        target = tmp_path / "out"
    (tmp_path / "corpus.json").write_text(json.dumps(corpus))
    out = child(isolated, _damaged_child(tmp_path, source, target, folder, save, mmap))
    raised, wanted, unchanged, left = out
    if fails:
        assert raised is not None and raised == wanted, (raised, wanted)
        assert "segments: checksum mismatch in bytes" in raised
        assert unchanged and not left, "the target as it was"
    else:
        assert raised is None
        assert wanted is not None, "still found damaged"
        assert index.load(source).doc_n == len(corpus) + 1


def _damaged_child(tmp_path, source, target, folder, save, mmap):
    """The child's code: the model (or retriever, or shards) from the
    damaged file, saved as `save` says; prints [the save's ValueError, the
    one verify() gives for the damaged file after, whether the file it came
    from is as it was (unless appended to), files the save left at its target]."""
    body = textwrap.indent(textwrap.dedent(SAVES[save]).strip(), "    ")
    loads = save not in ("shards", "a persisted retriever")
    return f"""
import hashlib, json, os, struct, tallyrank, tallyrank.index as index
corpus = json.load(open({str(tmp_path / "corpus.json")!r}))
source, target, folder = {str(source)!r}, {str(target)!r}, {str(folder)!r}
m = index.load(source, mmap={mmap}) if {loads} else None

def attack():
    global source
{body}

def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest() if os.path.exists(path) else None

before = digest(source) if {loads} else None
try:
    attack()
    raised = None
except ValueError as e:
    raised = str(e)
except Exception as e:  # a shard's error: the shard's own as its cause
    if type(e).__name__ != "ShardError" or not isinstance(e.__cause__, ValueError):
        raise
    raised = str(e.__cause__)
unchanged = before is None or digest(source) == before
try:
    index.verify(source)
    wanted = None
except ValueError as e:
    wanted = str(e)
left = [n for n in os.listdir(os.path.dirname(target)) if n.startswith(".")]
if os.path.isdir(target):
    left += os.listdir(target)
elif os.path.exists(target):
    left.append(target)
print(json.dumps([raised, wanted, unchanged, left]))
"""


# --- memory ----------------------------------------------------------------------


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="Linux's peak RSS")
def test_an_append_streams_the_dead_bytes_at_the_end(isolated, tmp_path):
    """11 MB that an unfinished save left after a 14 MB file's state: the
    next append hashes them into the segments' chunks a piece at a time,
    never holding them all (its peak grows by about its 1 MiB buffer)."""
    rng = __import__("random").Random(1)
    words = [f"w{i}" for i in range(50000)]
    corpus = [rng.choices(words, k=20) for _ in range(300_000)]
    path = tmp_path / "m.idx"
    index.save(built(tallyrank.BM25, corpus), path)
    size = path.stat().st_size
    with open(path, "ab") as f:
        f.write(rng.randbytes(size * 4 // 5))
    grew = child(
        isolated,
        f"""
        import json, tallyrank.index as index
        def kib(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(field))
        m = index.load({str(path)!r})
        index.add(m, [["new"]])
        before = kib("VmRSS:")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from here
        index.save(m, {str(path)!r})
        print(json.dumps(kib("VmHWM:") - before))
        """,
    )
    assert generations(path) == [1, 2], "appended"
    assert grew * 1024 < size * 4 // 5 // 2, grew
    loaded, fresh = index.load(path), built(tallyrank.BM25, corpus + [["new"]])
    queries = [["w1", "w2"], ["new", "w49999"], ["absent"]]
    assert loaded.doc_n == fresh.doc_n and loaded.dl == fresh.dl
    assert ref.bits_equal(loaded.get_scores(queries), fresh.get_scores(queries))
    assert loaded.get_topk(queries, 10) == fresh.get_topk(queries, 10)
