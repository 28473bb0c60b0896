#!/bin/bash
# Runs every benchmark program given, then prints all their figures together.
# Usage: bench/run.sh PROGRAM...   (the `bench` target passes them all)
set -u -o pipefail
log=$(mktemp)
trap 'rm -f "$log" "${out:-}"' EXIT
failed=()
quiet=()
for program in "$@"; do
    name=$(basename "$program")
    echo
    echo "### $name"
    out=$(mktemp)
    if ! QT_QPA_PLATFORM=offscreen "$program" 2>&1 | tee "$out"; then
        failed+=("$name")
    fi
    cat "$out" >>"$log"
    # A program that does not print FIGURE lines still has its target lines gathered.
    if ! grep -q 'FIGURE ' "$out"; then
        quiet+=("$name: $(grep -i 'target' "$out" | tr -s ' ' | paste -sd ';' -)")
    fi
    rm -f "$out"
done

# For orientation only: the system's ping at the run's own pace, when it may run here.
echo
if command -v ping >/dev/null && [ "$(id -u)" = 0 ]; then
    summary=$(ping -q -n -c 500 -i 0.002 -w 10 127.0.0.1 2>&1 | grep -E 'transmitted')
    pace=$(sed -n 's/^FIGURE run pace[^:]*: \([0-9.]*\) ms per try.*/\1/p' "$log" | head -1)
    # ping's own time runs from the first request to the last: count - 1 periods.
    echo "$summary" | awk -v pace="$pace" '{
        n = $1; t = $0; sub(/.*time /, "", t); sub(/ms.*/, "", t)
        period = t / (n - 1)
        printf "orientation: ping -c 500 -i 0.002 127.0.0.1 (root): %.3f ms per probe (%s)", period, $0
        if (pace != "") printf "; the run through the main window: %s ms per try, ratio %.3f", pace, pace / period
        printf "\n" }' | tee -a "$log"
else
    echo "orientation: ping -c 500 -i 0.002 127.0.0.1 not run (needs the ping program and root)" |
        tee -a "$log"
fi

echo
echo "### all figures"
grep -m1 -o 'machine:.*' "$log"
grep -oE '(FIGURE|orientation:) .*' "$log"
for line in "${quiet[@]}"; do
    echo "FIGURES of $line"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "programs that failed: ${failed[*]}"
    exit 1
fi
exit 0
