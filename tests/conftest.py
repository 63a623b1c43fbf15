import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# `python -m pytest` puts the working directory first on sys.path; from the
# repository root that would import the source folder tallyrank/, which has
# no compiled core. The tests are about the installed package.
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
