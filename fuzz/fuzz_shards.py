"""atheris harness for tallyrank.distributed.ShardedModel.load (shards in
this process): saved shard folders, their manifest and shard files mutated.

Input: one selector byte, then the folder: files one after another, each a
u16 name length, the name, a u32 data length and the data. Selector bit 0:
make every shard file's checksums right again and the manifest's digests
match the files (so that the manifest's order and the files' labels are
what is checked, not only the digests), bit 1: the manifest's JSON parsed,
one field of it replaced by a value drawn from the input. A folder that
loads is then used: queries run, saved again and loaded again, which must
answer the same.

    python fuzz/fuzz_shards.py --make-seeds DIR   # seed corpus
    python fuzz/fuzz_shards.py DIR -max_total_time=600 -timeout=10
"""

import hashlib
import json
import os
import shutil

import atheris

with atheris.instrument_imports():
    import common
from common import (
    GUARD,
    MODELS,
    QUERIES,
    WORK,
    Finding,
    call,
    guarded,
    pack,
    reseal,
    unpack,
    write_folder,
)
from tallyrank.distributed import MANIFEST, InProcess, ShardedModel

recorder = common.Recorder("shards")
FOLDER = os.path.join(WORK, "folder")
SAVED = os.path.join(WORK, "saved")
ODD = [None, True, -1, 0, 1, 2, 2**31, 2**64, 1.5, "", "x", "../x", [], {}, [0], "shard-00000"]


def sealed(files):
    """Shard files with their checksums right, and the manifest's digests theirs."""
    files = {n: (reseal(d) if n != MANIFEST else d) for n, d in files.items()}
    try:
        manifest = json.loads(files[MANIFEST])
        for s in manifest["shards"]:
            s["sha256"] = hashlib.sha256(files[s["file"]]).hexdigest()
        files[MANIFEST] = json.dumps(manifest).encode()
    except Exception:  # noqa: BLE001 - a manifest that does not parse stays as it is
        pass
    return files


def edited(files, data):
    """One field of the manifest (a top-level key, or one of a shard's)
    replaced by an odd value, both chosen by the input's last bytes."""
    try:
        manifest = json.loads(files[MANIFEST])
        where = manifest
        if data[-1] & 1 and manifest.get("shards"):
            where = manifest["shards"][data[-2] % len(manifest["shards"])]
        key = sorted(where)[data[-3] % len(where)]
        where[key] = ODD[data[-4] % len(ODD)]
        files[MANIFEST] = json.dumps(manifest).encode()
    except Exception:  # noqa: BLE001
        pass
    return files


def one_input(data):
    if len(data) < 5:
        return
    selector, blob = data[0], data[1:]
    files = unpack(blob)
    if selector & 2:
        files = edited(files, data)
    if selector & 1:
        files = sealed(files)
    write_folder(FOLDER, files)
    GUARD.start()
    m = call("load", ShardedModel.load, FOLDER, InProcess())
    if GUARD.trips():
        raise Finding(f"load of a {len(blob)}-byte folder tried to allocate past the guard")
    if isinstance(m, BaseException):
        return
    if m.doc_n > 2**16:
        return
    before = guarded("get_topk", m.get_topk, QUERIES, min(m.doc_n, 3))
    guarded("get_scores", m.get_scores, QUERIES)
    shutil.rmtree(SAVED, ignore_errors=True)
    if isinstance(guarded("save", m.save, SAVED), BaseException):
        return
    again = call("load of a saved folder", ShardedModel.load, SAVED, InProcess())
    if isinstance(again, BaseException):
        raise Finding(f"a saved sharded model does not load again: {again}")
    after = call("get_topk again", again.get_topk, QUERIES, min(m.doc_n, 3))
    if not common.same(common.answer(before), common.answer(after)):
        raise Finding("a sharded model saved and loaded again answers otherwise")


def make_seeds(directory):
    os.makedirs(directory, exist_ok=True)
    corpus = [["a", "b", "a"], ["b", "c"], [], ["é", "日本", "a"], ["x"] * 5, ["a"]]
    count = 0
    for cls in MODELS:
        for cuts in ([3], [1, 4]):
            bounds = [0, *cuts, len(corpus)]
            parts = [corpus[bounds[i] : bounds[i + 1]] for i in range(len(bounds) - 1)]
            folder = os.path.join(WORK, "seed")
            shutil.rmtree(folder, ignore_errors=True)
            ShardedModel(cls, parts, InProcess()).save(folder)
            files = {}
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    files[name] = f.read()
            for s in (0, 1, 3):
                with open(os.path.join(directory, f"seed-{count}-{s}"), "wb") as f:
                    f.write(bytes([s]) + pack(files))
            count += 1
    print(f"{len(os.listdir(directory))} seeds in {directory}")


def main():
    recorder.main(one_input, make_seeds)


if __name__ == "__main__":
    main()
