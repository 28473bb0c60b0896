#!/bin/bash
# Runs every benchmark program given, then prints all their figures together.
# Usage: bench/run.sh PROGRAM...   (the `bench` target passes them all)
set -u -o pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for program in "$@"; do
    echo
    echo "### $(basename "$program")"
    if ! QT_QPA_PLATFORM=offscreen "$program" 2>&1 | tee -a "$log"; then
        failed+=("$(basename "$program")")
    fi
done

# For orientation only: the system's ping at the run's own pace, when it may run here.
echo
if command -v ping >/dev/null && [ "$(id -u)" = 0 ]; then
    start=$(date +%s%N)
    summary=$(ping -q -n -c 500 -i 0.002 -w 10 127.0.0.1 2>&1 | grep -E 'transmitted')
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" -v t="$summary" 'BEGIN {
        printf "orientation: ping -c 500 -i 0.002 127.0.0.1: %.3f ms per probe over the whole command (%s)\n",
               (e - s) / 1e6 / 500, t }' | tee -a "$log"
else
    echo "orientation: ping -c 500 -i 0.002 127.0.0.1 not run (needs the ping program and root)" |
        tee -a "$log"
fi

echo
echo "### all figures"
grep -m1 '^machine:' "$log"
grep -E '^(FIGURE|orientation:)' "$log"
if [ ${#failed[@]} -gt 0 ]; then
    echo "programs that failed: ${failed[*]}"
    exit 1
fi
exit 0
