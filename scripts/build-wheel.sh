#!/usr/bin/env bash
# Builds the source distribution and, from it, a Linux wheel that runs on
# glibc 2.17 and later (manylinux_2_17): zig compiles for that glibc and the
# architecture's baseline CPU and links its own libc++ into the module, and
# auditwheel checks the wheel and gives it its platform tag.
#   scripts/build-wheel.sh [OUT]     (default dist/; prints the wheel's path last)
# Environment: PYTHON, the interpreter the wheel is for (default python3).
# The tools (scripts/wheel-tools.txt) go into build/wheel-tools; zig keeps
# its compiled libc++ in ~/.cache/zig (the first build takes minutes longer).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(mkdir -p "${1:-dist}" && cd "${1:-dist}" && pwd)
arch=$(uname -m)
case "$arch" in
    x86_64 | aarch64) ;;
    *) echo "build-wheel.sh: no manylinux target for $arch" >&2 && exit 1 ;;
esac
tools=$root/build/wheel-tools
[ -x "$tools/bin/python" ] || "${PYTHON:-python3}" -m venv "$tools"
"$tools/bin/pip" install -q -r scripts/wheel-tools.txt
export PATH=$tools/bin:$PATH # auditwheel runs patchelf

# The compilers, as CMake wants them: one program each.
for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" -m ziglang %s -target %s-linux-gnu.2.17 -mcpu=baseline "$@"\n' \
        "$tools/bin/python" "$tool" "$arch" >"$tools/bin/zig-$tool"
    chmod +x "$tools/bin/zig-$tool"
done

raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
# The sdist, then the wheel built from it (so the sdist is known to build).
# No link-time optimisation: zig would build its libc++ once more for it.
CC=$tools/bin/zig-cc CXX=$tools/bin/zig-c++ \
    "$tools/bin/python" -m build --no-isolation --outdir "$raw" \
    -Ccmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF .
mv "$raw"/*.tar.gz "$out"/
"$tools/bin/auditwheel" repair --plat "manylinux_2_17_$arch" --wheel-dir "$out" "$raw"/*.whl
wheel=$(ls -t "$out"/*manylinux*"$arch".whl | head -1)
"$tools/bin/auditwheel" show "$wheel" | tee "$raw/show.txt"
# The wheel must need nothing newer than glibc 2.17 and no library outside it.
grep -q "manylinux_2_17_$arch" "$raw/show.txt" || {
    echo "build-wheel.sh: auditwheel gives no manylinux_2_17 tag" >&2
    exit 1
}
echo "$wheel"
