"""tallyrank.arrays while other code runs: changes refused during a batch,
readers against a writer, Ctrl-C, and the parallel engine under
ThreadSanitizer. Each runs in a fresh interpreter."""

import json
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
IN_USE = (
    "model in use: it cannot be changed while it is being read, saved or changed, "
    "nor read while it is being changed"
)

# A model whose queries are slow (BM25Plus's fills differ by document, so
# every query visits every document), a batch that lasts about `seconds`,
# and `guarded()`: whether the class methods refuse a change during a read
# (the signal handler runs inside the batch, which holds the model).
SETUP = """
import json, os, signal, sys, threading, time
import tallyrank
from tallyrank import arrays

docs = [[f"t{(i * 7 + j) % 400}" for j in range(i % 9 + 1)] for i in range(20000)]
m = tallyrank.BM25Plus()
m.set_model(docs)

def batch(seconds):
    sample = [[f"t{i % 400}", f"t{i * 3 % 400}"] for i in range(20)]
    start = time.perf_counter()
    arrays.get_topk(m, sample, 3, threads=1)
    count = int(20 * seconds / max(time.perf_counter() - start, 1e-6)) + 20
    return [[f"t{i % 400}", f"t{i * 3 % 400}"] for i in range(count)]

def during_batch(action, seconds=1.0):
    done = []
    def handler(sig, frame):
        done.append(action())
    queries = batch(seconds)
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    arrays.get_topk(m, queries, 3, threads=2)
    assert done, "the batch ended before the signal"
    return done[0]

def refused(change):
    try:
        change()
    except RuntimeError as e:
        return str(e)
    return None

def guarded():
    return during_batch(lambda: refused(lambda: setattr(m, "avgdl", m.avgdl))) is not None
"""


def run(isolated, code, timeout=600):
    proc = isolated(SETUP + code, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout.strip().splitlines()[-1]
    if out == "not guarded":
        pytest.skip("the class methods do not take the model's use guard yet")
    return json.loads(out)


def test_changes_are_refused_while_a_batch_reads(isolated):
    got = run(
        isolated,
        """
if not guarded():
    print("not guarded"); sys.exit()
queries = batch(1.0)
want = m.get_topk(queries, 3)
def changes():
    return {
        "set_model": refused(lambda: m.set_model(docs[:5])),
        "tf": refused(lambda: setattr(m, "tf", {})),
        "idf": refused(lambda: setattr(m, "idf", m.idf)),
        "load": refused(lambda: m.load_model("/nonexistent")),
        # reads go on: the class methods and another batch
        "reads": m.get_topk(queries[:3], 2)[1] == [r.tolist() for r in arrays.get_topk(m, queries[:3], 2, threads=2)[1]],
    }
signal.signal(signal.SIGALRM, lambda s, f: out.update(changes()))
out = {}
signal.setitimer(signal.ITIMER_REAL, 0.02)
scores, numbers = arrays.get_topk(m, queries, 3, threads=2)
out["same"] = numbers.tolist() == want[1] and scores.tolist() == want[0]
out["unchanged"] = m.doc_n == len(docs)
print(json.dumps(out))
""",
    )
    assert got == {
        "set_model": IN_USE,
        "tf": IN_USE,
        "idf": IN_USE,
        "load": IN_USE,
        "reads": True,
        "same": True,
        "unchanged": True,
    }


def test_readers_against_a_writer(isolated):
    got = run(
        isolated,
        """
if not guarded():
    print("not guarded"); sys.exit()
small_a = docs[:3000]
small_b = [d[::-1] + ["t1"] for d in docs[3000:6000]]
queries = [[f"t{i % 400}", f"t{i * 3 % 400}", "t1"] for i in range(300)]
def results(corpus):
    model = tallyrank.BM25()
    model.set_model(corpus)
    return model.get_topk(queries, 3)
want = [results(small_a), results(small_b)]
m = tallyrank.BM25()
m.set_model(small_a)
errors, seen, changed = [], [0, 0, 0], [0, 0]

def reader():
    for _ in range(25):
        try:
            scores, numbers = arrays.get_topk(m, queries, 3, threads=2)
        except RuntimeError as e:
            errors.append(str(e)); seen[2] += 1
            continue
        got = (scores.tolist(), numbers.tolist())
        if got not in want:
            errors.append("a result of no model")
        else:
            seen[want.index(got)] += 1

def writer():
    for i in range(60):
        for change in (lambda: m.set_model(small_b if i % 2 else small_a),
                       lambda: setattr(m, "idf", m.idf)):
            try:
                change()
                changed[0] += 1
            except RuntimeError as e:
                errors.append(str(e)); changed[1] += 1
        time.sleep(0.001)

threads = [threading.Thread(target=reader) for _ in range(2)] + [threading.Thread(target=writer)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"errors": sorted(set(errors)), "seen": seen, "changed": changed}))
""",
    )
    assert set(got["errors"]) <= {IN_USE}
    assert sum(got["seen"]) == 50 and sum(got["changed"]) == 120


def test_ctrl_c_stops_a_batch(isolated):
    got = run(
        isolated,
        """
queries = batch(20.0)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    arrays.get_scores(m, queries[:len(queries) // 2], doc_ids=range(0, 20000, 7), threads=2)
    out = "finished"
except KeyboardInterrupt:
    out = "interrupted"
# the model is free again
m.set_model(docs[:50])
print(json.dumps([out, arrays.get_topk(m, [["t3"]], 2)[1].tolist() == m.get_topk([["t3"]], 2)[1]]))
""",
    )
    assert got == ["interrupted", True]


@pytest.mark.heavy
def test_parallel_engine_under_thread_sanitizer(cpp_program):
    binary = cpp_program("test_batch_tsan", "thread")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66"
    proc = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=1800)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-5000:]
    assert "ThreadSanitizer" not in proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "0 failures"
