"""atheris harness for persisted retriever folders (tallyrank._folder, read by
the retrievers' from_persist_dir): folders written by persist, in the
manifest layout and the one before it, their files mutated, swapped between
two persists or left out.

Input: one selector byte, then the folder: files one after another, each a
u16 name length, the name, a u32 data length and the data. Selector bit 0:
make every index file's checksums right again and the manifest's sizes and
digests match the files (so that the tokens, labels and the sidecar's own
checks are what is reached), bit 1: the manifest's JSON parsed, one field
of it replaced by a value drawn from the input, bit 2: read as a folder of
the other framework, bit 3: with a tokenizer of the caller's. A folder that
loads must hold as many documents as its model; it then answers queries and
is persisted and loaded again, which must give the same documents, settings
and answers.

    python fuzz/fuzz_folders.py --make-seeds DIR   # seed corpus
    python fuzz/fuzz_folders.py DIR -max_total_time=600 -timeout=10
"""

import hashlib
import json
import os
import shutil

import atheris

with atheris.instrument_imports():
    import common
from common import GUARD, MODELS, WORK, Finding, call, guarded, pack, reseal, unpack, write_folder
from tallyrank import _folder
from tallyrank.integrations import Tokenizer, _search

recorder = common.Recorder("folders")
FOLDER = os.path.join(WORK, "folder")
SAVED = os.path.join(WORK, "saved")
FRAMEWORKS = ["langchain", "llama-index"]
ODD = [None, True, -1, 0, 1, 2**64, 1.5, "", "x", "../x", "manifest.json", [], {}, "0" * 32]
QUERIES = ["flow of air", "shock", "é 日本", ""]


def sealed(files):
    """Index files with their checksums right, and the manifest's entries
    their files' sizes and digests."""
    try:
        manifest = json.loads(files[_folder.MANIFEST])
        for entry in manifest["files"].values():
            data = files[entry["name"]]
            if "sha256" in entry:
                entry["sha256"] = hashlib.sha256(data).hexdigest()
            else:
                data = files[entry["name"]] = reseal(data)
            entry["size"] = len(data)
        files[_folder.MANIFEST] = json.dumps(manifest).encode()
    except Exception:  # noqa: BLE001 - a manifest that does not parse stays as it is
        files = {n: (reseal(d) if n.endswith(".idx") else d) for n, d in files.items()}
    return files


def edited(files, data):
    """One field of the manifest (a top-level key, or one of a file's entry)
    replaced by an odd value, both chosen by the input's last bytes."""
    try:
        manifest = json.loads(files[_folder.MANIFEST])
        where = manifest
        if data[-1] & 1 and manifest.get("files"):
            entries = sorted(manifest["files"])
            where = manifest["files"][entries[data[-2] % len(entries)]]
        key = sorted(where)[data[-3] % len(where)]
        where[key] = ODD[data[-4] % len(ODD)]
        files[_folder.MANIFEST] = json.dumps(manifest).encode()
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
    framework = FRAMEWORKS[(selector >> 2) & 1]
    tokenizer = str.split if selector & 8 else None
    GUARD.start()
    loaded = call("load", _search.load, FOLDER, framework, tokenizer)
    if GUARD.trips():
        raise Finding(f"load of a {len(blob)}-byte folder tried to allocate past the guard")
    if isinstance(loaded, BaseException):
        return
    model, tokenize, settings, documents = loaded
    if model.doc_n != len(documents):
        raise Finding(f"a folder loaded with {model.doc_n} documents and {len(documents)} texts")
    if model.doc_n > 2**16:
        return
    before = guarded("search", _search.search, model, tokenize, QUERIES, 3)
    shutil.rmtree(SAVED, ignore_errors=True)
    out = guarded("save", _search.save, SAVED, framework, model, tokenize, settings, documents)
    if isinstance(out, BaseException):
        return
    again = call("load of a saved folder", _search.load, SAVED, framework, tokenizer)
    if isinstance(again, BaseException):
        raise Finding(f"a persisted folder does not load again: {again!r}")
    after = call("search again", _search.search, again[0], again[1], QUERIES, 3)
    if again[2:] != (settings, documents) or not common.same(
        common.answer(before), common.answer(after)
    ):
        raise Finding("a folder persisted and loaded again holds or answers otherwise")


def folder_files(folder):
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return files


def make_seeds(directory):
    os.makedirs(directory, exist_ok=True)
    texts = ["flow of air", "shock waves", "", "é 日本 air", "flow " * 5, "air"]
    tokenize = Tokenizer()
    count = 0
    for i, cls in enumerate(MODELS):
        model = _search.build(texts, tokenize, cls, {})
        documents = [{"text": t, "n": n} for n, t in enumerate(texts)]
        folder = os.path.join(WORK, "seed")
        shutil.rmtree(folder, ignore_errors=True)
        framework = FRAMEWORKS[i % 2]
        _search.save(folder, framework, model, tokenize, {"k": 3}, documents)
        first = folder_files(folder)
        # a second persist of other documents, equal in number: a file of
        # each under the first's names make mixed folders to refuse
        other = _search.build(texts[::-1], tokenize, cls, {})
        _search.save(folder, framework, other, tokenize, {"k": 2}, documents[::-1])
        second = folder_files(folder)
        names = [json.loads(f[_folder.MANIFEST])["files"] for f in (first, second)]
        mixed = [
            {**first, names[0][role]["name"]: second[names[1][role]["name"]]} for role in names[0]
        ]
        old = {role: first[entry["name"]] for role, entry in names[0].items()}
        for files in (first, *mixed, old):
            for s in (0, 1, 3, 8):
                with open(os.path.join(directory, f"seed-{count}-{s}"), "wb") as f:
                    f.write(bytes([s]) + pack(files))
            count += 1
    print(f"{len(os.listdir(directory))} seeds in {directory}")


def main():
    recorder.main(one_input, make_seeds)


if __name__ == "__main__":
    main()
