import os
import shutil
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

# The tests are about the installed package: the repository root (which
# `python -m pytest` puts first on sys.path) holds no package folder of its
# own, and is left off the path all the same.
ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != ROOT]


@pytest.fixture
def isolated():
    """Run Python code in a fresh interpreter, so that a crash fails one test
    instead of killing the whole run. Returns the completed process."""

    def run(code, timeout=300):
        return subprocess.run(
            [sys.executable, "-P", "-c", textwrap.dedent(code)],  # -P: not the working directory
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture(scope="session")
def memguard(tmp_path_factory):
    """fuzz/memguard.c built: the allocation guard, for LD_PRELOAD with
    PYTHONMALLOC=malloc (it counts, and may cap, the bytes held)."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the allocation guard cannot replace malloc beside AddressSanitizer")
    lib = tmp_path_factory.mktemp("memguard") / "memguard.so"
    try:
        subprocess.run(
            ["cc", "-O2", "-shared", "-fPIC", "-o", str(lib), str(ROOT / "fuzz" / "memguard.c")],
            check=True,
            capture_output=True,
        )
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("no C compiler for the allocation guard")
    return lib


@pytest.fixture(scope="session")
def dask_client():
    """A two-worker LocalCluster in processes, on 127.0.0.1 only, without a
    dashboard, started the first time a test asks for it and stopped when
    the session ends. The HTTP servers of the scheduler and workers run even
    so, on 127.0.0.1 too: on their default ports, or on free ones when
    another cluster holds those."""
    distributed = pytest.importorskip("distributed")
    import logging

    # Worker restarts (a test kills one) are expected here: keep the log quiet.
    logging.getLogger("distributed").setLevel(logging.ERROR)
    with warnings.catch_warnings():
        # an HTTP server moves to a free port when another process holds its
        # default one: still on 127.0.0.1
        warnings.filterwarnings("ignore", message="Port .* is already in use")
        # and the socket of its failed first try is left to the collector
        warnings.filterwarnings("ignore", category=ResourceWarning, message="unclosed <socket")
        cluster = distributed.LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
        )
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture(scope="session")
def cpp_program(tmp_path_factory):
    """The C++ test programs (tests/cpp/test_*.cpp), linked against the engine
    library as CMake builds it, once per session and sanitizer ("" for none,
    "address", "thread"). Returns a function from program name and sanitizer
    to the program's path."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("needs CMake")
    # A sanitizer preloaded for the interpreter (scripts/sanitizers.sh) stays
    # out of the compiler and of programs built with another one.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    built = {}

    def program(name, sanitizer=""):
        if sanitizer not in built:
            build = tmp_path_factory.mktemp(f"cpp-{sanitizer or 'plain'}")
            configure = [
                cmake,
                "-S",
                str(ROOT),
                "-B",
                str(build),
                "-DTALLYRANK_PYTHON=OFF",
                "-DTALLYRANK_CPP_TESTS=ON",
                f"-DTALLYRANK_SANITIZE={sanitizer or 'OFF'}",
                "-DCMAKE_BUILD_TYPE=" + ("RelWithDebInfo" if sanitizer else "Release"),
            ]
            for step in (configure, [cmake, "--build", str(build), "-j", str(os.cpu_count() or 1)]):
                run = subprocess.run(step, capture_output=True, text=True, env=env)
                assert run.returncode == 0, run.stdout[-5000:] + run.stderr[-5000:]
            built[sanitizer] = build
        return built[sanitizer] / name

    return program


def _synthetic():
    """A small corpus with repeated terms, duplicated documents (ties) and a
    term, "the", in every document, over 16 documents (past the
    insertion-sort range), and queries over every term."""
    import random

    rng = random.Random(22)
    words = [f"w{i}" for i in range(12)]
    docs = []
    for _ in range(40):
        vocab = words[: rng.randint(1, len(words))]  # early words are common
        docs.append(["the"] + [rng.choice(vocab) for _ in range(rng.randint(0, 14))])
    docs += [["w3"] * 6 + ["the"], list(docs[5]), list(reversed(docs[9]))]
    queries = [[w] for w in ["the", *words]] + [
        ["w0", "w1"],
        ["w2", "w2", "w3"],
        ["the", "w0", "the"],
        ["w11", "w10", "w9", "w8", "w7"],
        ["unknown"],
        ["w1", "unknown"],
        [],
    ]
    return docs, queries


@pytest.fixture(scope="session")
def count_corpora():
    """Corpora for the count-aware models, by name: (documents, queries).

    "cranfield" is examples/data/cranfield tokenised as
    examples/cranfield_eval.py does; "synthetic" is _synthetic() with three
    empty documents; "synthetic-full" the same without them, so that "the" is
    in every document."""
    import runpy

    cranfield_eval = runpy.run_path(str(ROOT / "examples" / "cranfield_eval.py"))
    docs, queries, _ = cranfield_eval["load"](cranfield_eval["DEFAULT_DATA"])
    full, synthetic_queries = _synthetic()
    with_empty = [[], *full[:10], [], *full[10:], []]
    return {
        "cranfield": (docs, queries),
        "synthetic": (with_empty, synthetic_queries),
        "synthetic-full": (full, synthetic_queries),
    }


@pytest.fixture(scope="session")
def count_reference(count_corpora):
    """reference_counts.build on a corpus of count_corpora, with the
    reference's scores for its queries as `.scores`. The last few builds are
    kept (one on Cranfield holds about 85 MB of weights)."""
    from collections import OrderedDict

    import reference
    import reference_counts

    built = OrderedDict()

    def get(model, corpus, **params):
        key = (model, corpus, tuple(sorted(params.items())))
        if key in built:
            built.move_to_end(key)
        else:
            docs, queries = count_corpora[corpus]
            m = reference_counts.build(model, docs, **params)
            m.scores = reference.get_scores(m.tf, dict(m.idf), m.doc_n, queries)
            built[key] = m
            if len(built) > 4:
                built.popitem(last=False)
        return built[key]

    return get


@pytest.fixture
def no_network(monkeypatch):
    """Name lookups and connections fail for anything but this machine, so a
    framework that would download data (tokenizers, stop-word lists) fails
    the test instead."""
    import socket

    local = {"127.0.0.1", "::1", "localhost"}
    connect, connect_ex, lookup = (
        socket.socket.connect,
        socket.socket.connect_ex,
        socket.getaddrinfo,
    )

    def refused(address):
        return isinstance(address, tuple) and address[0] not in local

    def guarded(real):
        def call(self, address):
            if refused(address):
                raise OSError(f"no network in the tests: {address!r}")
            return real(self, address)

        return call

    def getaddrinfo(host, *args, **kwargs):
        if host not in local and host is not None:
            raise OSError(f"no network in the tests: {host!r}")
        return lookup(host, *args, **kwargs)

    monkeypatch.setattr(socket.socket, "connect", guarded(connect))
    monkeypatch.setattr(socket.socket, "connect_ex", guarded(connect_ex))
    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
