#!/bin/bash
# Runs each harness for a while on its seed corpus and prints what it did.
#   run.sh SECONDS SEED_DIR HARNESS...
# $FUZZ_SECONDS overrides SECONDS and $FUZZ_JOBS runs that many processes per harness. New
# inputs go to work/<name>/, anything that failed to crash-<name>-*; the seed corpus in the
# repository is only read.
set -uo pipefail
seconds=${FUZZ_SECONDS:-$1}
seeds=$2
shift 2
jobs=${FUZZ_JOBS:-1}
here=$(dirname "$0")
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$(cd "$here/.." && pwd)/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
summary=()
for harness in "$@"; do
    name=$(basename "$harness")
    corpus=$seeds/${name#fuzz_}
    work=work/$name
    mkdir -p "$work"
    log=$name.log
    echo "== $name: $seconds s on $corpus ($jobs process(es)) =="
    marker=$(mktemp -p . .since-XXXXXX)
    fork=()
    [ "$jobs" -gt 1 ] && fork=(-fork="$jobs" -ignore_crashes=0)
    "$harness" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="crash-$name-" "${fork[@]}" "$work" "$corpus" >"$log" 2>&1
    rc=$?
    tail -n 25 "$log"
    # One process prints its executions as a final statistic, a forking run as its last status.
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
    crashes=$(find . -maxdepth 1 -name "crash-$name-*" -newer "$marker" | wc -l)
    rm -f "$marker"
    summary+=("$name: ${runs:-?} executions in $seconds s, exit $rc, $crashes crash file(s)")
    if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
        status=1
    fi
done
echo "== fuzz summary =="
printf '%s\n' "${summary[@]}"
exit $status
