#!/usr/bin/env bash
# Runs each harness for SECONDS seconds, one after the other, and exits
# non-zero if any of them found something.
#   fuzz/run.sh SECONDS [files] [api] [index] [shards] [folders]   (all by default)
# Environment:
#   PYTHON     interpreter with tallyrank and atheris (default: python3)
#   FUZZ_OUT   corpora, findings and logs (default: fuzz/out)
#   FUZZ_SEED  libFuzzer's random seed (default: a new one each run)
#   FUZZ_ASAN  1: preload AddressSanitizer, for a module built with
#              TALLYRANK_SANITIZE=ON (see fuzz/README.md)
set -uo pipefail
budget=${1:?usage: fuzz/run.sh SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
python=${PYTHON:-python3}
out=$(mkdir -p "${FUZZ_OUT:-$here/out}" && cd "${FUZZ_OUT:-$here/out}" && pwd)
export FUZZ_FINDINGS="$out/findings"
mkdir -p "$FUZZ_FINDINGS"
stamp="$out/.started"
touch "$stamp"
export TMPDIR="$out/tmp.$$"  # this run's; each harness process works in a directory of its own there
mkdir -p "$TMPDIR"

# PYTHONMALLOC=malloc puts Python's objects under the guard (or under ASan).
export PYTHONMALLOC=malloc
rss_limit=3072
if [ -n "${FUZZ_ASAN:-}" ]; then
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    rss_limit=6144
    export FUZZ_HANG_SECONDS=${FUZZ_HANG_SECONDS:-30}  # ASan runs a few times slower
elif cc -O2 -shared -fPIC -o "$out/memguard.so" "$here/memguard.c"; then
    export LD_PRELOAD="$out/memguard.so" MEMGUARD_LIMIT_MB=1024
else
    echo "no C compiler: running without the memory guard" >&2
fi

harnesses=("${@:2}")
(( ${#harnesses[@]} )) || harnesses=(files api index shards folders)
for harness in "${harnesses[@]}"; do
    [ -f "$here/fuzz_$harness.py" ] || { echo "no harness $harness" >&2; exit 2; }
    dir="$FUZZ_FINDINGS/$harness"
    corpus="$out/corpus-$harness"
    log="$out/$harness.log"
    mkdir -p "$dir" "$corpus"
    : > "$log"
    inputs=("$corpus")
    if [ "$harness" != api ]; then
        "$python" "$here/fuzz_$harness.py" --make-seeds "$out/seeds-$harness" >> "$log" 2>&1 || {
            echo "$harness: could not write the seed corpus, see $log" >&2
            exit 2
        }
        inputs+=("$out/seeds-$harness")
    fi
    start=$SECONDS
    end=$((SECONDS + budget))
    # A crash or a hang ends the process: start again until the time is used.
    while (( SECONDS < end )); do
        left=$((end - SECONDS))
        timeout --kill-after=10 $((left + 60)) "$python" "$here/fuzz_$harness.py" "${inputs[@]}" \
            -max_total_time="$left" -timeout=30 -rss_limit_mb="$rss_limit" ${FUZZ_SEED:+-seed=$FUZZ_SEED} \
            -artifact_prefix="$dir/" -print_final_stats=1 >> "$log" 2>&1
        rc=$?
        rm -rf "$TMPDIR"/tallyrank-fuzz-*
        if (( rc != 0 )) && [ -f "$dir/current-input" ]; then
            sum=$(sha1sum "$dir/current-input" | cut -d' ' -f1)
            # else the next process dies on it again while reading its corpus
            for d in "${inputs[@]}"; do
                (cd "$d" && sha1sum -- * 2>/dev/null | awk -v s="$sum" '$1 == s {print $2}' | xargs -r rm -f --)
            done
            sum=${sum:0:12}
            mv "$dir/current-input" "$dir/died-$sum"
            tail -40 "$log" > "$dir/died-$sum.txt"
            echo "$harness: process died (exit $rc) on $dir/died-$sum" >&2
        fi
    done
    # each process leaves its count of inputs, to the nearest 32
    execs=$(find "$dir" -newer "$stamp" -name '.runs-*' -exec cat {} + | awk '{s += $1} END {print s + 0}')
    found=$(find "$dir" -newer "$stamp" -type f \( -name 'finding-*.txt' -o -name 'died-*.txt' \
        -o -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    echo "$harness: $execs executions in $((SECONDS - start)) s, $found findings in $dir"
done
rm -rf "$TMPDIR"

found=$(find "$FUZZ_FINDINGS" -newer "$stamp" -type f \( -name 'finding-*.txt' -o -name 'died-*.txt' \
    -o -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
if (( found > 0 )); then
    echo "FAIL: $found findings, see $FUZZ_FINDINGS" >&2
    exit 1
fi
echo "no findings"
