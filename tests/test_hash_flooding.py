"""Keyed hashes: SipHash against published values; terms, a row's weights and
document lengths crafted to collide under an unkeyed hash cost what random
ones cost; results do not depend on the per-process key."""

import gc
import itertools
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tallyrank import BM25

ROOT = Path(__file__).resolve().parent.parent
PIECES = ROOT / "tests" / "data" / "colliding_pieces.txt"


def crafted_terms(n):
    """n distinct terms of 48 bytes with one std::hash value under 64-bit
    libstdc++ (tests/cpp/collide.cpp says how)."""
    groups = [g.splitlines() for g in PIECES.read_text("ascii").strip().split("\n\n")]
    return ["".join(p) for p in itertools.islice(itertools.product(*groups), n)]


def random_terms(n, length, seed=0):
    rnd = random.Random(seed)
    return ["".join(chr(rnd.randint(0x21, 0x7E)) for _ in range(length)) for _ in range(n)]


def build(tmp_path, source, *flags):
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            binary = tmp_path / Path(source).stem
            subprocess.run(
                [
                    name,
                    "-O2",
                    "-std=c++17",
                    "-Wall",
                    "-Wextra",
                    *flags,
                    str(source),
                    "-o",
                    str(binary),
                ],
                check=True,
            )
            return binary
    pytest.skip("no C++ compiler")


@pytest.mark.heavy  # builds the engine
def test_siphash_matches_published_values(cpp_program):
    binary = cpp_program("test_siphash")
    run = subprocess.run([str(binary)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
    ours = dict(line.split() for line in run.stdout.splitlines())
    # CPython's hash of bytes is SipHash-1-3, under the zero key when PYTHONHASHSEED=0
    check = (
        "import sys; print(sys.hash_info.algorithm);"
        "[print(n, hash(bytes(range(n))) % 2**64) for n in range(1, 65)]"
    )
    py = subprocess.run(
        [sys.executable, "-P", "-c", check],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONHASHSEED="0"),
        check=True,
    )
    algorithm, *lines = py.stdout.splitlines()
    if algorithm != "siphash13":
        pytest.skip(f"this Python hashes with {algorithm}")
    assert lines == [f"{n} {ours[str(n)]}" for n in range(1, 65)]


def test_fixture_is_the_generator_output(tmp_path):
    """The pieces still collide under this compiler's std::hash: the generator
    checks every term before printing them."""
    binary = build(tmp_path, ROOT / "tests" / "cpp" / "collide.cpp")
    run = subprocess.run([str(binary)], capture_output=True, text=True)
    if run.returncode == 77:
        pytest.skip(run.stderr.strip() or "size_t is not 64 bits")
    assert run.returncode == 0, run.stderr
    assert run.stdout == PIECES.read_text("ascii")


def test_crafted_terms_cost_what_random_terms_cost(tmp_path):
    # Under an unkeyed hash the crafted terms share one slot chain: building
    # and loading take time quadratic in their number, 100 to 300 times what
    # random terms take at this count.
    n = 20_000
    kinds = {"crafted": crafted_terms(n), "random": random_terms(n, 48)}
    assert len(set(kinds["crafted"])) == n
    for kind, terms in kinds.items():
        m = BM25()
        m.set_model([terms[i::4] for i in range(4)])
        assert list(m.df) == sorted(terms, key=str.encode)  # in byte order
        m.save_model(str(tmp_path / f"{kind}.pkl"))

    def timed(fn):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            fn()
            return time.perf_counter() - start
        finally:
            gc.enable()

    best = {}
    for _ in range(3):  # kinds interleaved, so that a busy moment hits both alike
        for kind, terms in kinds.items():
            docs = [terms[i::4] for i in range(4)]
            for step, fn in (
                ("set_model", lambda docs=docs: BM25().set_model(docs)),
                ("load_model", lambda kind=kind: BM25().load_model(str(tmp_path / f"{kind}.pkl"))),
            ):
                t = timed(fn)
                best[step, kind] = min(best.get((step, kind), t), t)
    for step in ("set_model", "load_model"):
        ratio = best[step, "crafted"] / best[step, "random"]
        assert ratio < 5, (step, ratio, best)


def colliding_weights(n):
    """n distinct finite doubles whose bits b share one slot of a table of up
    to 2**18 slots under the multiplicative hash (b * 0x9E3779B97F4A7C15) >> 32
    that a row's distinct weights were once placed with."""
    c = 0x9E3779B97F4A7C15
    inverse = pow(c, -1, 2**64)
    out = []
    for t in itertools.count(1):
        b = ((t << 50) * inverse) % 2**64  # b * c has bits 32 to 49 clear
        assert ((b * c) % 2**64 >> 32) & (2**18 - 1) == 0
        x = struct.unpack("<d", struct.pack("<Q", b))[0]
        if math.isfinite(x):
            out.append(x)
        if len(out) == n:
            return out


def colliding_lengths(tmp_path):
    """Distinct document lengths that share one bucket of a std::unordered_map
    once it holds them all (multiples of its bucket count then), as many as
    the table holds at that count."""
    binary = build(tmp_path, ROOT / "tests" / "cpp" / "buckets.cpp")
    run = subprocess.run([str(binary), "40000"], capture_output=True, text=True, check=True)
    count = int(run.stdout.split()[-1])
    assert count * count < 2**32
    return [count * i for i in range(1, count + 1)]


def weights_file(path, weights):
    """A model file whose one row lists each weight twice among zeros."""
    row = weights * 2 + [0.0] * (2 * len(weights) + 1)
    m = BM25()
    m.set_model([["a"]])
    m.tf = {"a": row}
    m.doc_n = len(row)
    m.save_model(str(path))
    return lambda: BM25().load_model(str(path))


def set_tf_of(lengths):
    """set_tf of a model whose documents have the given lengths."""
    m = BM25()
    m.set_model([["a"]] * len(lengths))
    m.dl = lengths
    return lambda: m.set_tf(1.5, 0.75)


def test_crafted_weights_and_lengths_cost_what_random_ones_cost(tmp_path):
    # Under the unkeyed hashes these once had, the crafted values share one
    # slot chain: a load 191 times and a set_tf 138 times as slow as random ones.
    rnd = random.Random(3)
    lengths = colliding_lengths(tmp_path)
    weights = colliding_weights(16384)
    calls = {
        "load_model": {
            "crafted": weights_file(tmp_path / "crafted.pkl", weights),
            "random": weights_file(tmp_path / "random.pkl", [rnd.random() for _ in weights]),
        },
        "set_tf": {
            "crafted": set_tf_of(lengths),
            "random": set_tf_of(rnd.sample(range(1, 2**32), len(lengths))),
        },
    }
    for step, kinds in calls.items():
        best = {}
        for _ in range(3):  # kinds interleaved, so that a busy moment hits both alike
            for kind, fn in kinds.items():
                start = time.perf_counter()
                fn()
                best[kind] = min(best.get(kind, 1e9), time.perf_counter() - start)
        assert best["crafted"] / best["random"] < 5, (step, best)


def answers(path):
    """A model of crafted and random terms, built, saved and loaded again:
    its statistics and answers as text."""
    terms = crafted_terms(300) + random_terms(300, 5)
    docs = [terms[i::7] + terms[i * 13 % 600 :][:40] for i in range(30)]
    queries = [terms[i : i + 3] + ["absent"] for i in range(0, 600, 41)]
    built = BM25()
    built.set_model(docs)
    built.save_model(path)
    loaded = BM25()
    loaded.load_model(path)
    return repr(
        [
            (
                list(m.df.items()),
                list(m.idf.items()),
                list(m.tf.items()),
                m.freq,
                m.get_scores(queries),
                m.get_topk(queries, 5),
            )
            for m in (built, loaded)
        ]
    )


def test_results_do_not_depend_on_the_process(isolated, tmp_path):
    """Each process hashes under its own key; ids follow first sight, so the
    same model answers alike in every process."""
    here = answers(str(tmp_path / "here.pkl"))
    for i in range(2):
        run = isolated(f"""
            import sys
            sys.path.insert(0, {str(ROOT / "tests")!r})
            from test_hash_flooding import answers
            print(answers({str(tmp_path / f"{i}.pkl")!r}))
        """)
        assert run.returncode == 0, run.stderr
        assert run.stdout == here + "\n"
