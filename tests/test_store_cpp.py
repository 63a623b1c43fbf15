"""Segments (tests/cpp/test_store.cpp): built, walked, looked up and decoded
against a plain inverted index, and every damaged byte refused, not read past
its section (under AddressSanitizer too); documents dropped on several threads
(under ThreadSanitizer too)."""

import os
import subprocess

import pytest


@pytest.mark.heavy  # builds the engine three times
@pytest.mark.parametrize("sanitizer", ["", "address", "thread"])
def test_segments_round_trip_and_refuse_damage(cpp_program, sanitizer):
    binary = cpp_program("test_store", sanitizer)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66"
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=1200)
    assert run.returncode == 0, run.stdout[-5000:] + run.stderr[-5000:]
    assert run.stdout.strip().endswith("0 failures")
