#!/usr/bin/env bash
# Compiles every engine source with zig c++ for other systems, without Python
# headers, so that a break on Windows or macOS shows here. The engine is
# every src/**/*.cpp except the Python binding: the folder src/binding/ and
# any file that includes pybind11 or Python.h, directly or through a header
# under src/.
#   scripts/cross-compile.sh [TARGET...]   (default: x86_64-windows-gnu aarch64-macos)
# Prints, per target, how many files compiled and each file that did not,
# with its first errors; exits 1 if any file failed. zig comes from ZIG, or
# from the ziglang package pinned in scripts/wheel-tools.txt (installed into
# build/wheel-tools).
set -uo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
((${#targets[@]})) || targets=(x86_64-windows-gnu aarch64-macos)

if [ -n "${ZIG:-}" ]; then
    zig=("$ZIG")
else
    tools=build/wheel-tools
    { [ -x "$tools/bin/python" ] || python3 -m venv "$tools"; } &&
        "$tools/bin/pip" install -q "$(grep '^ziglang==' scripts/wheel-tools.txt)" || exit 1
    zig=("$tools/bin/python" -m ziglang)
fi

mapfile -t files < <(python3 - <<'PY'
import pathlib
import re

src = pathlib.Path("src")
include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)

def binding(path, seen):
    for name in include.findall(path.read_text()):
        if name.startswith("pybind11/") or name == "Python.h":
            return True
        for found in (src / name, path.parent / name):
            if found.is_file() and found not in seen:
                seen.add(found)
                if binding(found, seen):
                    return True
    return False

for path in sorted(src.rglob("*.cpp")):
    if "binding" not in path.relative_to(src).parts[:-1] and not binding(path, set()):
        print(path)
PY
)
((${#files[@]})) || { echo "cross-compile: no engine sources found under src/" >&2 && exit 1; }

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
# One compile per target and file, as many at once as there are cores; a
# file that fails leaves its output in $log/<target>.<file>.fail.
compile() {
    local target=$1 file=$2 out
    out="$log/$target.$(echo "$file" | tr / _)"
    "${zig[@]}" c++ -target "$target" -std=c++17 -Wall -Wextra -ffp-contract=off -Isrc \
        -c "$file" -o "$out.o" >"$out.txt" 2>&1 || mv "$out.txt" "$out.fail"
}
export -f compile
export log
export zig_command="${zig[*]}"
for target in "${targets[@]}"; do
    printf "$target %s\n" "${files[@]}"
done | xargs -P "$(nproc)" -L 1 bash -c 'zig=($zig_command); compile "$0" "$1"'

failed=0
for target in "${targets[@]}"; do
    bad=()
    for file in "${files[@]}"; do
        [ -e "$log/$target.$(echo "$file" | tr / _).fail" ] && bad+=("$file")
    done
    echo "$target: $((${#files[@]} - ${#bad[@]})) of ${#files[@]} engine sources compile"
    for file in "${bad[@]}"; do
        echo "  FAILED $file"
        grep -m 5 'error:' "$log/$target.$(echo "$file" | tr / _).fail" | sed 's/^/    /'
    done
    ((${#bad[@]} == 0)) || failed=1
done
exit $failed
