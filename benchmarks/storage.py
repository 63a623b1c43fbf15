#!/usr/bin/env python3
"""Each system's index on disk, opened: in a fresh process, again in the same
process, answering queries, and in a second process beside a first.

run.py and index_bench.py run these children through open_child() and
two_processes():

    python storage.py open SYSTEM PATH QUERIES [--cold] [--read] [--no-queries]
    python storage.py hold SYSTEM PATH QUERIES

PATH is what systems.FILES's save wrote; QUERIES a JSON file of the queries
("queries"), the top n to ask ("n") and optionally the built model's answers
("top") to compare with.
"""

import argparse
import gc
import importlib
import json
import os
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from memory import pss_kib, release_free_memory, status_kib
from systems import FILE_MODULES, FILES, MODULES, RUNNERS

HERE = Path(__file__).resolve().parent
MARK = "STORAGE "
# Query passes and warm opens are repeated (best time kept) while they stay this short.
REPEAT_WHILE_S = 2.0
MAX_REPEATS = 5
MIN_WARM_OPENS = 3
# Fresh processes that open each index (the first open in each is timed).
FRESH_OPENS = 3
MAX_WARM_OPENS = 10


def files_of(path):
    path = Path(path)
    return [path] if path.is_file() else sorted(p for p in path.rglob("*") if p.is_file())


def dir_size(path):
    """Bytes of a file, or of every file under a folder."""
    return sum(p.stat().st_size for p in files_of(path))


def drop_cache(paths):
    """Evict the files from the page cache: globally if permitted, else per file."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return "drop_caches"
    except OSError:
        pass
    for root in paths:
        for p in files_of(root):
            fd = os.open(p, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
    return "fadvise"


def warm_cache(paths):
    for root in paths:
        for p in files_of(root):
            with open(p, "rb") as f:
                while f.read(1 << 24):
                    pass


def as_rows(numbers):
    return [list(map(int, row)) for row in numbers]


# --- children ------------------------------------------------------------------


def imported(system):
    """The system's open and topk, with every module they use imported."""
    importlib.import_module(MODULES[system])
    importlib.import_module(FILE_MODULES.get(system, MODULES[system]))
    return FILES[system][1], RUNNERS[system][1]


def child_open(system, path, job, cold, mmap=True, queries=True):
    """The first open (timed), queries on the opened index (first pass and
    best), then opens again in this process (best of several)."""
    open_, topk = imported(system)
    out = {"cache": drop_cache([path]) if cold else "warm"}
    if not cold:
        warm_cache([path])
    before = status_kib("VmRSS")
    t = time.perf_counter()
    model = open_(path, mmap)
    out["open_s"] = time.perf_counter() - t
    out["rss_open_kib"] = status_kib("VmRSS") - before
    if queries:
        times = []
        while len(times) < MAX_REPEATS and sum(times) < REPEAT_WHILE_S:
            t = time.perf_counter()
            rows = topk(model, job["queries"], job["n"], None)
            times.append(time.perf_counter() - t)
        out["query_first_s"], out["query_s"] = times[0], min(times)
        out["rss_query_kib"] = status_kib("VmRSS") - before
        if "top" in job:
            out["same_top"] = as_rows(rows) == job["top"]
        del rows
    del model
    opens = []
    while len(opens) < MAX_WARM_OPENS and (
        len(opens) < MIN_WARM_OPENS or sum(opens) < REPEAT_WHILE_S
    ):
        t = time.perf_counter()
        model = open_(path, mmap)
        opens.append(time.perf_counter() - t)
        del model
    out["warm_open_s"], out["warm_opens"] = min(opens), len(opens)
    print(MARK + json.dumps(out), flush=True)


def child_hold(system, path, job):
    """Waits for a line, opens the index and answers the queries, hands the
    allocator's free pages back, reports, and waits for a line again."""
    open_, topk = imported(system)
    queries, n = job["queries"], job["n"]
    print(MARK + json.dumps({"step": "ready"}), flush=True)
    sys.stdin.readline()
    model = open_(path)
    rows = topk(model, queries, n, None)
    del rows
    gc.collect()
    release_free_memory()  # the queries' freed working space, as run.py's figures
    print(MARK + json.dumps({"step": "queried"}), flush=True)
    sys.stdin.readline()


# --- parent --------------------------------------------------------------------


def command(kind, system, path, queries_path):
    return [sys.executable, str(HERE / "storage.py"), kind, system, str(path), str(queries_path)]


def open_child(system, path, queries_path, timeout, cold=False, mmap=True, queries=True):
    """Opens of the index at `path` in FRESH_OPENS fresh processes, one after
    another (child_open): the best open of each kind, and the first process's
    queries and RSS."""
    out = None
    for fresh in range(FRESH_OPENS):
        cmd = command("open", system, path, queries_path)
        cmd += ["--cold"] * cold + ["--read"] * (not mmap)
        cmd += ["--no-queries"] * (fresh > 0 or not queries)
        done = subprocess.run(
            cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL
        )
        got = next(
            (
                json.loads(line[len(MARK) :])
                for line in done.stdout.splitlines()
                if line.startswith(MARK)
            ),
            None,
        )
        if got is None:
            tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
            raise RuntimeError(f"open child exited with {done.returncode}: {tail}")
        if out is None:
            out = got
        else:
            out["open_s"] = min(out["open_s"], got["open_s"])
            out["warm_open_s"] = min(out["warm_open_s"], got["warm_open_s"])
    out["fresh_opens"] = FRESH_OPENS
    return out


class Held:
    """A hold child, stepped one line at a time under a deadline."""

    def __init__(self, cmd, deadline):
        self.deadline = deadline
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, bufsize=0
        )
        self.pid = self.proc.pid

    def until(self, step):
        while True:
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise TimeoutError(f"a hold child did not reach '{step}' in time")
            line = self.proc.stdout.readline().decode(errors="replace")
            if not line:
                self.err.seek(0)
                tail = (self.err.read().decode(errors="replace").strip().splitlines() or [""])[-1]
                raise RuntimeError(f"a hold child exited before '{step}': {tail}")
            if line.startswith(MARK) and json.loads(line[len(MARK) :])["step"] == step:
                return

    def go(self):
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.go()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.err.close()


def two_processes(system, path, queries_path, timeout):
    """What a second process that opens the same index and answers the same
    queries adds to the proportional set size (PSS) of the two processes.

    The first process opens the index and answers the queries (then frees
    their results and hands the allocator's free pages back); then the second,
    started and with its library imported, does the same.  The second's
    addition is the sum of both PSS after its queries less the sum before its
    open: pages of the file both touch are shared, and count half in each.
    Returns the first's PSS, what its own open and queries added to it, and the
    second's addition, in kB.
    """
    deadline = time.monotonic() + timeout
    cmd = command("hold", system, path, queries_path)
    held = []
    try:
        first = Held(cmd, deadline)
        held.append(first)
        first.until("ready")
        first_base = pss_kib(first.pid)
        first.go()
        first.until("queried")
        first_pss = pss_kib(first.pid)
        second = Held(cmd, deadline)
        held.append(second)
        second.until("ready")
        before = pss_kib(first.pid) + pss_kib(second.pid)
        second.go()
        second.until("queried")
        after = pss_kib(first.pid) + pss_kib(second.pid)
    finally:
        for h in held:
            h.close()
    return {
        "first_pss_kib": first_pss,
        "first_added_kib": first_pss - first_base,
        "second_added_kib": after - before,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("kind", choices=("open", "hold"))
    p.add_argument("system", choices=sorted(FILES))
    p.add_argument("path", type=Path)
    p.add_argument("queries", type=Path)
    p.add_argument("--cold", action="store_true", help="evict the files from the page cache first")
    p.add_argument("--read", action="store_true", help="read the index into memory, not mapped")
    p.add_argument("--no-queries", action="store_true", help="open only")
    args = p.parse_args()
    job = json.loads(args.queries.read_text())
    if args.kind == "open":
        child_open(args.system, args.path, job, args.cold, not args.read, not args.no_queries)
    else:
        child_hold(args.system, args.path, job)


if __name__ == "__main__":
    main()
