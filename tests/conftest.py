import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def isolated():
    """Run Python code in a fresh interpreter, so that a crash fails one test
    instead of killing the whole run. Returns the completed process."""

    def run(code, timeout=300):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run
