"""Attacks on the index files, arrays and shards, each run in a child process
so that a crash or a hang fails one test: every one ends in a clear error,
and nothing saved is lost. (Models used before __init__ or after a
__class__ assignment: tests/test_reliability.py; hash flooding:
tests/test_hash_flooding.py.)"""

import json
import os
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from test_index_corrupt import DATA, KIND, File, child_load

import tallyrank
import tallyrank.index as index
from tallyrank.distributed import InProcess, ShardedModel, ShardError

CORPUS = [["a", "b"], ["b", "é", "é"], ["a"], [], ["c", "a", "b"], ["é"]]
QUERIES = [["a"], ["é", "zz"], ["b", "c", "b"], []]


def run_json(isolated, code, timeout=300):
    """Runs `code` in a fresh interpreter; its last stdout line is JSON."""
    proc = isolated(code, timeout=timeout)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def answers(m, queries=QUERIES):
    """What a model (or a sharded one) answers, bit for bit."""
    scores = m.get_scores(queries)
    top = m.get_topk(queries, 3)
    return struct.pack(f"<{sum(map(len, scores))}d", *(x for row in scores for x in row)), top


# --- a shard whose rows are shorter than its doc_n -----------------------------------------

SHORT_ROWS = r"""
import json, tallyrank, tallyrank.index as index
from tallyrank import _core

shards = _core._shards
m = tallyrank.BM25()
m.set_model(CORPUS)
m.tf = {t: row[:-1] for t, row in m.tf.items()}  # each row one document short
index.save(m, PATH)
loaded = index.load(PATH)  # passes every check: rows may be short
packed = shards.pack_queries([["é"]])
out = {}
for name, call in [
    ("get_topk", lambda: loaded.get_topk([["é"]], 1)),
    ("top", lambda: shards.top(loaded, packed, 2)),
    ("sparse", lambda: shards.sparse(loaded, packed)),
    ("dense", lambda: shards.dense(loaded, packed)),
]:
    try:
        call()
        out[name] = "no error"
    except Exception as e:
        out[name] = f"{type(e).__name__}: {e}"
print(json.dumps(out))
"""


def test_short_rows_in_a_shard_raise_as_in_a_model(isolated, tmp_path):
    """The message names a term, rendered by Python: a shard's query finds it
    without the interpreter lock (it used to build the message there)."""
    code = f"CORPUS = {CORPUS!r}\nPATH = {str(tmp_path / 'm.idx')!r}\n" + SHORT_ROWS
    out = run_json(isolated, code)
    assert set(out.values()) == {"ValueError: len(tf['é']) is 5 but doc_n is 6"}, out


def test_short_rows_in_a_saved_shard_are_named(isolated, tmp_path):
    """The same rows in a shard of a saved folder (digest and label right)."""
    code = f"""
        import json, tallyrank, tallyrank.index as index
        from pathlib import Path
        from tallyrank.distributed import InProcess, ShardedModel, ShardError
        corpus, folder = {CORPUS!r}, Path({str(tmp_path / "m")!r})
        ShardedModel(tallyrank.BM25, [corpus[:2], corpus[2:]], InProcess()).save(folder)
        manifest = json.loads((folder / "manifest.json").read_text())
        entry = manifest["shards"][1]
        shard, label = index._load(folder / entry["file"])
        shard.tf = {{t: row[:-1] for t, row in shard.tf.items()}}
        entry["sha256"] = index._save(shard, folder / entry["file"], label, digest=True)
        (folder / "manifest.json").write_text(json.dumps(manifest))
        again = ShardedModel.load(folder, InProcess())  # a folder that passes every check
        try:
            again.get_topk([["a"]], 1)
        except ShardError as e:
            print(json.dumps(str(e)))
    """
    error = run_json(isolated, code)
    assert error == "shard 1 of 2: ValueError: len(tf['a']) is 3 but doc_n is 4"


# --- a worker lost while a sharded build or save runs ------------------------------------

LOST_WORKER = r"""
import json, logging, os, signal, sys, threading, time
import dask, dask.bag as db, distributed
import tallyrank, tallyrank.index
from tallyrank.distributed import ShardedModel, ShardError

def document(i):
    return [f"t{(i * 7 + j * 3) % 5003}" for j in range(40 + i % 30)]

def slow_save(*args, **kwargs):  # a disk that takes its time
    time.sleep(30)

def home(client, model, shard):
    actor = model._executor._actors[shard]
    return client.who_has([actor])[actor.key][0]

def kill(client, address):
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, signal.SIGKILL)

def settle(client, victim):
    # two workers again, the killed one gone from the scheduler: until then it
    # still counts, and a new actor may be placed on it
    deadline = time.monotonic() + 120
    while True:
        workers = client.scheduler_info()["workers"]
        if victim not in workers and len(workers) >= 2:
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"the cluster did not settle: {sorted(workers)}")
        time.sleep(0.05)

def fails(call):
    start = time.monotonic()
    try:
        call()
        return ["no error", 0]
    except ShardError as e:
        return [f"ShardError: {e}", time.monotonic() - start]
    except Exception as e:
        return [f"{type(e).__name__}: {e}", time.monotonic() - start]

if __name__ == "__main__":
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       host="127.0.0.1", dashboard_address=None)
    client = distributed.Client(cluster)
    out = {}
    victim = None
    for kind in ("bag", "scattered"):
        settle(client, victim)
        if kind == "bag":
            parts = db.from_sequence(range(DOCS), npartitions=2).map(document)
        else:
            parts = client.scatter([[document(i) for i in range(DOCS // 2)]] * 2)
        model = ShardedModel(tallyrank.BM25T, parts, client, wait=False)
        while not all(a.status == "finished" for a in model._executor._actors):
            time.sleep(0.01)
        victim = home(client, model, 1)
        lost = [i for i in range(2) if home(client, model, i) == victim]
        building = not all(f.done() for f in model.futures)
        kill(client, victim)
        out[kind] = [lost, building, *fails(model.wait)]
    # the client builds, saves and loads again
    settle(client, victim)
    corpus = [document(i) for i in range(200)]
    one = tallyrank.BM25T()
    one.set_model(corpus)
    parts = [dask.delayed(corpus[:80]), dask.delayed(corpus[80:])]
    model = ShardedModel(tallyrank.BM25T, parts, client)
    queries = [corpus[3][:2], ["t1", "t2", "t3"], ["none"]]
    out["next build"] = repr(model.get_topk(queries, 5)) == repr(one.get_topk(queries, 5))
    model.save(FOLDER)
    # a worker killed while the next save writes: the folder keeps the first
    client.run(lambda: setattr(tallyrank.index, "_save", slow_save))
    victim = home(client, model, 1)
    lost = [i for i in range(2) if home(client, model, i) == victim]
    threading.Timer(2, kill, (client, victim)).start()
    out["save"] = [lost, True, *fails(lambda: model.save(FOLDER))]
    settle(client, victim)
    again = ShardedModel.load(FOLDER, client)
    out["after save"] = repr(again.get_topk(queries, 5)) == repr(one.get_topk(queries, 5))
    out["files"] = sorted(os.listdir(FOLDER))
    print(json.dumps(out))
    os._exit(0)  # the cluster's own shutdown may take long after a kill
"""


@pytest.mark.heavy  # a cluster of its own
def test_lost_worker_is_a_shard_error_and_the_client_goes_on(tmp_path):
    """A worker killed while a build step runs (parts as a bag, or scattered)
    or while a save writes: ShardError naming the lost shard within seconds,
    never a wait without end; the same client then builds, saves and loads,
    and the folder still holds the save before."""
    pytest.importorskip("distributed")
    script = tmp_path / "lost.py"
    folder = tmp_path / "saved"
    script.write_text(f"DOCS = 60_000\nFOLDER = {str(folder)!r}\n" + LOST_WORKER)
    proc = subprocess.run(
        [sys.executable, "-P", str(script)], capture_output=True, text=True, timeout=600
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    for case in ("bag", "scattered", "save"):
        lost, building, error, seconds = out[case]  # the shards of the killed worker
        assert building, f"{case}: the build ended before the kill"
        assert any(error.startswith(f"ShardError: shard {i} of 2: ") for i in lost), (case, error)
        assert seconds < 60, (case, seconds)
    assert out["next build"] and out["after save"]
    manifest = json.loads((folder / "manifest.json").read_text())
    assert out["files"] == sorted(["manifest.json", *(s["file"] for s in manifest["shards"])])


# --- sharded saves -----------------------------------------------------------------------------


def sharded(corpus, cut=3):
    return ShardedModel(tallyrank.BM25L, [corpus[:cut], corpus[cut:]], InProcess())


OTHER = [["x", "a"], ["y"], ["x", "x"], ["a", "b", "y"], ["z"]]


def test_a_failed_save_keeps_the_earlier_one(isolated, tmp_path):
    """A file-size limit, as a full disk would, stops the second save part
    way: the folder still loads as the first, and holds nothing of the second."""
    folder = tmp_path / "m"
    sharded(CORPUS).save(folder)
    before = sorted(os.listdir(folder))
    code = f"""
        import resource, signal
        import tallyrank
        from tallyrank.distributed import InProcess, ShardedModel, ShardError
        big = [[f"t{{i}}" for i in range(j, j + 50)] for j in range(3000)]
        model = ShardedModel(tallyrank.BM25, [big[:10], big[10:]], InProcess())
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))
        try:
            model.save({str(folder)!r})
        except ShardError as e:
            print(e)
    """
    proc = isolated(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("shard 1 of 2: OSError: [Errno 27] File too large")
    assert sorted(os.listdir(folder)) == before
    assert answers(ShardedModel.load(folder, InProcess())) == answers(sharded(CORPUS))


def test_saves_into_one_folder_at_once_each_publish_a_whole_model(tmp_path):
    """Two models saved into one folder from two threads, again and again: the
    folder always loads as one of them, never as a mix."""
    folder = tmp_path / "m"
    models = [sharded(CORPUS), sharded(OTHER, 2)]
    wanted = [answers(m) for m in models]
    models[0].save(folder)
    errors, seen = [], []

    def save(m):
        try:
            for _ in range(15):
                m.save(folder)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=save, args=(m,)) for m in models]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        try:
            seen.append(answers(ShardedModel.load(folder, InProcess())))
        except ShardError as e:  # its files removed by a later save meanwhile
            assert "No such file" in str(e), e
    for t in threads:
        t.join()
    assert errors == []
    assert seen and all(a in wanted for a in seen)
    assert answers(ShardedModel.load(folder, InProcess())) in wanted


def swap_files(manifest):
    a, b = manifest["shards"][:2]
    for key in ("file", "sha256"):
        a[key], b[key] = b[key], a[key]


def shift_offset(manifest):
    manifest["shards"][1]["offset"] += 1


@pytest.mark.parametrize(
    "edit, error, message",
    [
        (swap_files, ShardError, "shard 0 of 2: ValueError: .* is not this save's shard"),
        (shift_offset, ValueError, "shard 1: offset 4, the shards before hold 3"),
        (lambda m: m["shards"].pop(), ValueError, "doc_n 6, the shards hold 3"),
        (lambda m: m["shards"][0].update(file="../m/x"), ValueError, "is not a file name"),
        (lambda m: m.update(version=1), ValueError, "version 1, this tallyrank reads 2"),
    ],
)
def test_edited_manifests_are_refused(tmp_path, edit, error, message):
    folder = tmp_path / "m"
    sharded([["a"], ["b"], ["c"], ["a"], ["b"], ["c"]]).save(folder)  # shards of one size
    manifest = json.loads((folder / "manifest.json").read_text())
    edit(manifest)
    (folder / "manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(error, match=message):
        ShardedModel.load(folder, InProcess())


def test_a_shard_of_another_save_is_refused(tmp_path):
    """Another save's file with the manifest's digest made to match."""
    one, two = tmp_path / "one", tmp_path / "two"
    sharded(CORPUS).save(one)
    sharded(CORPUS).save(two)  # the same model, saved again: another save
    manifest = json.loads((one / "manifest.json").read_text())
    theirs = json.loads((two / "manifest.json").read_text())["shards"][1]
    entry = manifest["shards"][1]
    os.replace(two / theirs["file"], one / entry["file"])
    entry["sha256"] = theirs["sha256"]
    (one / "manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ShardError, match="^shard 1 of 2: ValueError: .* is not this save's shard"):
        ShardedModel.load(one, InProcess())


# --- index files: what the table claims, and duplicate terms ---------------------------------


def test_a_section_far_into_a_sparse_file_is_refused_before_reading(isolated, tmp_path):
    """The last section declared 2 GiB in (the file sparse on disk): refused
    from the table, before the file is mapped or read (memory stays small)."""
    m = tallyrank.BM25T()
    m.set_model(CORPUS)
    f = File(index_bytes(m, tmp_path))
    last = max(k for k in range(1, f.count() + 1) if f.section(k)[1] > 0)
    offset, length = f.section(last)
    body = bytes(f.data[offset : offset + length])
    far = 2 << 30
    for kind in range(last, f.count() + 1):  # it and the empty sections after it
        f.set_entry(kind, 2, f.section(kind)[0] - offset + far)
    f.set_header(4, far + length)
    f.reseal()
    path = tmp_path / "far.idx"
    with open(path, "wb") as out:
        out.write(f.data[:offset])
        out.seek(far)
        out.write(body)
    assert path.stat().st_size == far + length and path.stat().st_blocks * 512 < 1 << 20
    code = f"""
        import json, resource, tallyrank.index as index
        out = [resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]  # KiB, before
        for mmap in (True, False):
            try:
                index.load({str(path)!r}, mmap=mmap)
                out.append("loaded")
            except ValueError as e:
                out.append(str(e))
        out.append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)  # KiB, at the most
        print(json.dumps(out))
    """
    before, mapped, read, peak = run_json(isolated, code)
    assert mapped == read and "leaves a gap" in mapped, mapped
    assert peak - before < 64 << 10


def test_a_term_twice_in_a_document_is_refused(tmp_path):
    """A document listing a term twice would score it twice while tf and freq
    count it once, and a model saved from it would not load again."""
    f = File((DATA / "BM25.idx").read_bytes())  # version 2 lists each document's terms
    terms = f.items(KIND["freq terms"], "I")
    f.set_item(KIND["freq terms"], "I", 1, terms[0])  # document 0: its first term twice
    path = tmp_path / "twice.idx"
    path.write_bytes(f.reseal().data)
    kind, message = child_load(path)
    assert kind == "ValueError"
    assert "twice in document 0" in message, message


def test_a_term_in_documents_far_apart_loads(tmp_path):
    """The check keeps a 16-bit stamp per term, which starts over every 65535
    documents: documents 0 and 65535 get one stamp, and a term in both is no
    term twice."""
    corpus = [["a", "b"]] * 140_000
    corpus[0] = corpus[65535] = ["x", "a"]
    m = tallyrank.BM25()
    m.set_model(corpus)
    path = tmp_path / "many.idx"
    index.save(m, path)
    assert child_load(path) == ("ok", "BM25")


def index_bytes(m, tmp_path):
    path = tmp_path / "m.idx"
    index.save(m, path)
    return path.read_bytes()


# Every state load accepts saves, is appended to and loads again, as it was;
# so does a copy of an earlier state put back in its place. A file whose
# segments hold a damaged byte (checksums not made right) saves only where
# the save copies no damaged chunk; else it fails with the error verify gives.
ROUND_TRIP = r"""
import json, math, os, random, shutil, struct, sys, tempfile
from hypothesis import HealthCheck, given, settings, strategies as st
import tallyrank, tallyrank.index as index
from test_index_corrupt import File, rows

folder = tempfile.mkdtemp()
sound = {}
for name in ("BM25T", "BM25L", "BM25", "Base"):
    m = getattr(tallyrank, name)()
    if name == "Base":
        m.init(CORPUS)
        m.set_idf()
    else:
        m.set_model(CORPUS, 1.5, 1.0)
    if name in ("BM25T", "Base"):  # odd states; the others can be rebuilt
        m.tf = dict(m.tf, odd=[math.nan, -0.0, 1e308, 5e-324])
        m.doc_n = m.doc_n + 1
    index.save(m, os.path.join(folder, "sound.idx"))
    sound[name] = open(os.path.join(folder, "sound.idx"), "rb").read()
# segments of several 64 KiB chunks, the last holding the postings of "zzz"
rng = random.Random(3)
m = tallyrank.BM25()
m.set_model([rng.choices([f"w{i}" for i in range(3000)], k=30) + ["zzz"] for _ in range(4000)])
index.save(m, os.path.join(folder, "sound.idx"))
sound["large"] = open(os.path.join(folder, "sound.idx"), "rb").read()

def state(m):
    if m.doc_n > 1000:  # the large file: what it answers
        fields = [lambda: m.doc_n, lambda: m.get_scores([["w1", "w7"], ["zzz"]])]
    else:
        fields = None
    out = []
    if fields is not None:
        for f in fields:
            try:
                out.append(repr(f()))
            except ValueError as e:
                out.append(str(e).split(" is not a usable index file: ")[-1])
        return out
    for f in ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "k", "b", "delta", "eps",
              "max_iter", "optk_set"]:
        if hasattr(type(m), f):
            try:
                out.append(repr(getattr(m, f)))
            except Exception as e:  # a term that is not UTF-8 cannot be a str key
                # a damaged segment's error names its file: edited.idx, then again.idx
                what = str(e).split(" is not a usable index file: ")[-1]
                out.append(f"{type(e).__name__}: {what}")
    return out

# (section, where, byte): a byte set; (section, item, -d): an item copied over
# the one d items after it, as a writer that repeats an entry would. Sections
# of term numbers and documents come up more often.
sections = st.sampled_from([*range(1, 22), 6, 6, 6, 10, 12, 14, 16, 16])
edits = st.lists(st.tuples(sections, st.integers(0, 1 << 20), st.one_of(
    st.sampled_from([0, 1, 2, 3, 254, 255, 0x7F, 0x80, 0xFF]), st.integers(-8, -1))),
    min_size=0, max_size=4)  # none: a sound file, or one only damaged
accepted = 0
damaged = [0, 0, 0]  # damaged files loaded; appends to them, saves anew of them refused
PARAMETERS = {"BM25": ("k", "b"), "BM25L": ("k", "b", "delta"),
              "BM25T": ("k", "b", "eps", "max_iter")}

def error(call, *args):
    try:
        call(*args)
    except ValueError as e:
        return str(e)

@settings(max_examples=EXAMPLES, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(st.sampled_from(sorted(sound)), edits, st.booleans(), st.booleans(),
       st.one_of(st.none(), st.none(), st.none(), st.integers(0, 1 << 20)))
def round_trip(name, changes, mmap, rebuild, damage):
    global accepted
    f = File(sound[name])
    for kind, at, byte in changes:
        if kind > f.count():
            continue
        offset, length = f.section(kind)
        size = f.entry(kind)[1]
        if length and byte >= 0:
            f.data[offset + at % length] = byte
        elif length:
            items = length // size
            source, target = offset + at % items * size, offset + (at - byte) % items * size
            f.data[target : target + size] = f.data[source : source + size]
    f.reseal()
    if damage is not None:  # a byte of the segments changed, their sums left
        offset, length = f.section(8)
        if length:
            f.data[offset + damage * 40503 % length] ^= 1 << damage % 8
    path = os.path.join(folder, "edited.idx")
    with open(path, "wb") as out:
        out.write(f.data)
    try:
        m = index.load(path, mmap=mmap)
    except (ValueError, MemoryError):
        return
    accepted += 1
    damaged[0] += damage is not None
    if rebuild and name not in ("Base", "large") and m.doc_n <= 1 << 16:  # a change, as a user makes
        try:
            m.set_tf(*(getattr(m, p) for p in PARAMETERS[name]))
        except (ValueError, MemoryError):
            pass
    again_path = os.path.join(folder, "again.idx")
    found = error(index.verify, path)
    small = sum(row[0] for row in rows(f)) <= 1 << 20  # tf small enough to read as lists
    if damage is not None:
        # over its own file: appended, the damaged chunk left under its sum;
        # or refused as verify refuses the file, where it would be copied
        raised = error(index.save, m, path)
        assert raised is None or raised == found, (raised, found)
        damaged[1] += raised is not None
        if raised is None:
            assert error(index.verify, path) == found
            if small:
                assert state(index.load(path, mmap=mmap)) == state(m)
    try:
        index.save(m, again_path)
    except ValueError as e:  # a damaged chunk copied: what verify finds first
        assert damage is not None and str(e) == found, (str(e), found)
        damaged[2] += 1
        return
    again = index.load(again_path, mmap=mmap)
    assert type(again) is type(m)
    if small:
        assert state(again) == state(m)
    # appended to: after an add, over its own file; then over a copy of that
    # earlier state put back in place (the same inode), after another add
    backup = os.path.join(folder, "backup.idx")
    shutil.copyfile(again_path, backup)
    for step in range(2):
        if m.doc_n >= 1 << 32 - 1 or type(m) is tallyrank.Base:
            break
        try:
            index.add(again, [["a", f"new{step}"]])
        except (ValueError, MemoryError):
            break
        index.save(again, again_path)
        loaded = index.load(again_path, mmap=mmap)
        if small:
            assert state(loaded) == state(again)
        del loaded
        shutil.copyfile(backup, again_path)

round_trip()
print(json.dumps([accepted, *damaged]))
"""


def test_every_loaded_state_saves_and_loads_again(isolated):
    """Sound files with random bytes changed and their checksums made right:
    whatever load accepts, rebuilt or not, index.save writes and index.load
    reads back as it was, then appended to after an add, and appended to
    again over a copy of that earlier state. (A term listed twice in a
    document was accepted, and its rows rebuilt listed a document twice: a
    file load refused.) With a segment byte damaged as well, a save appends
    around the damaged chunk or fails with verify's error."""
    tests = str(Path(__file__).resolve().parent)
    code = f"import sys\nsys.path.insert(0, {tests!r})\nCORPUS = {CORPUS!r}\nEXAMPLES = 400\n"
    accepted, damaged, _, refused = run_json(isolated, code + ROUND_TRIP, timeout=900)
    assert accepted >= 50  # the property was tested on states load accepts
    assert damaged > 0 and refused > 0  # and on damaged files


# --- special files -----------------------------------------------------------------------------


@pytest.fixture
def small():
    m = tallyrank.BM25()
    m.set_model(CORPUS)
    return m


def special(tmp_path, kind):
    if kind == "device":
        return Path("/dev/null")
    target = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "folder":
        target.mkdir()
    return target


@pytest.mark.parametrize("kind", ["device", "fifo", "folder"])
def test_index_saves_refuse_what_is_not_a_regular_file(tmp_path, small, kind):
    target = special(tmp_path, kind)
    before = os.lstat(target)
    error = IsADirectoryError if kind == "folder" else OSError
    with pytest.raises(error, match="Is a directory" if kind == "folder" else "not a regular file"):
        index.save(small, target)
    after = os.lstat(target)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (
        before.st_ino,
        before.st_mode,
        before.st_rdev,
    )
    if kind != "device":
        assert os.listdir(tmp_path) == [kind]


def test_an_index_save_follows_a_symlink(tmp_path, small):
    (tmp_path / "data").mkdir()
    target = tmp_path / "data" / "m.idx"
    target.write_bytes(b"old")
    link = tmp_path / "link.idx"
    link.symlink_to(os.path.join("data", "m.idx"))
    index.save(small, link)
    assert link.is_symlink() and os.readlink(link) == os.path.join("data", "m.idx")
    assert answers(index.load(target)) == answers(small)
    assert sorted(os.listdir(tmp_path / "data")) == ["m.idx"]


def test_a_sharded_save_refuses_a_manifest_that_is_not_a_regular_file(tmp_path):
    folder = tmp_path / "m"
    folder.mkdir()
    os.mkfifo(folder / "manifest.json")
    with pytest.raises(OSError, match="not a regular file"):
        sharded(CORPUS).save(folder)
    assert os.listdir(folder) == ["manifest.json"]


LOADS = {
    "index.load": "tallyrank.index.load(path)",
    "index.load(mmap=False)": "tallyrank.index.load(path, mmap=False)",
    "load_model": "tallyrank.BM25().load_model(path)",
    "load_corpus": "tallyrank.BM25().load_corpus(path)",
    "ShardedModel.load": "ShardedModel.load(folder, InProcess())",
}


def test_loads_refuse_a_fifo_instead_of_waiting(isolated, tmp_path):
    """With no writer a FIFO never ends: each load is refused at once."""
    path = tmp_path / "pipe"
    os.mkfifo(path)
    folder = tmp_path / "m"
    folder.mkdir()
    os.mkfifo(folder / "manifest.json")
    code = f"""
        import json, tallyrank, tallyrank.index
        from tallyrank.distributed import InProcess, ShardedModel
        path, folder, out = {str(path)!r}, {str(folder)!r}, {{}}
        for name, call in {LOADS!r}.items():
            try:
                eval(call)
                out[name] = "loaded"
            except Exception as e:
                out[name] = f"{{type(e).__name__}}: {{e}}"
        print(json.dumps(out))
    """
    out = run_json(isolated, code, timeout=120)
    fifo = f"OSError: {str(path)!r} is a FIFO, not a regular file: a load reads regular files only"
    assert out == {
        "index.load": f"ValueError: {str(path)!r} is not a usable index file: not a regular file",
        "index.load(mmap=False)": out["index.load"],
        "load_model": fifo,
        "load_corpus": fifo,
        "ShardedModel.load": "OSError: "
        + repr(str(folder / "manifest.json"))
        + " is a FIFO, not a regular file: a load reads regular files only",
    }


@pytest.mark.parametrize("method", ["index", "save_model", "save_corpus"])
@pytest.mark.parametrize("name", ["n" * 250, "é" * 120 + "n" * 10], ids=["ascii", "utf-8"])
def test_a_name_of_250_bytes_saves(tmp_path, small, method, name):
    """The temporary file's name stays within the file system's 255 bytes."""
    path = tmp_path / name
    assert len(os.fsencode(path.name)) == 250
    if method == "index":
        index.save(small, path)
        assert answers(index.load(path)) == answers(small)
    elif method == "save_model":
        small.save_model(path)
        again = tallyrank.BM25()
        again.load_model(path)
        assert answers(again) == answers(small)
    else:
        small.save_corpus(path, ["x"])
        assert small.load_corpus(path) == ["x"]
    assert os.listdir(tmp_path) == [path.name]


# --- threads -----------------------------------------------------------------------------------


@pytest.mark.heavy  # several GB in its child
def test_threads_are_capped_at_the_cores(isolated):
    """threads=400 starts no more threads than the process may use cores."""
    pytest.importorskip("numpy")
    code = """
        import json, os, threading, time
        import tallyrank, tallyrank.arrays
        m = tallyrank.BM25()
        m.set_model([[f"t{i % 50}", f"u{i % 7}"] for i in range(20000)])
        queries = [["t1", "u2"]] * 4000
        most, done = [0], threading.Event()

        def count():
            while not done.is_set():
                most[0] = max(most[0], len(os.listdir("/proc/self/task")))

        watcher = threading.Thread(target=count)
        watcher.start()
        before = len(os.listdir("/proc/self/task"))
        for _ in range(3):
            scores = tallyrank.arrays.get_scores(m, queries, threads=400)
        done.set()
        watcher.join()
        same = scores.tolist() == m.get_scores(queries)
        print(json.dumps([most[0] - before, len(os.sched_getaffinity(0)), same]))
    """
    if not Path("/proc/self/task").exists():
        pytest.skip("needs Linux /proc")
    started, cores, same = run_json(isolated, code)
    assert same
    assert started <= cores, (started, cores)
