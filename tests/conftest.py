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
