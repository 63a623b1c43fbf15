#!/usr/bin/env bash
# Formats the sources in place: ruff for Python (its safe fixes, imports
# sorted among them, then the formatter), clang-format for C and C++.
# The pinned tools (scripts/style-tools.txt) go into .venv, or into $VENV.
# .ci/run checks the same files with the same tools.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VENV:-.venv}
[ -x "$venv/bin/pip" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q -r scripts/style-tools.txt
"$venv/bin/ruff" check --fix --exit-zero -q .
"$venv/bin/ruff" format -q .
{ find src tests/cpp -name '*.[ch]pp' -print0; printf '%s\0' fuzz/*.c; } |
    xargs -0 "$venv/bin/clang-format" -i
