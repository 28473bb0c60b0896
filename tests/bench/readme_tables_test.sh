#!/bin/bash
# bench/readme_tables.sh on a README and a benchmark run of its own: each table holds exactly
# the FIGURE lines of its programs, "*" the programs no table names, the text around stays.
#   readme_tables_test.sh <readme_tables.sh>
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/run.log" <<'LOG'

### bench_one
machine: nproc 4, Some CPU
FIGURE first figure: 190 ns per message | baseline fwrite of the same bytes: 73.6 ns per message | ratio 2.587 | target <= 1.500: MISSED (a note | with a bar)
FIGURE second figure: 1921 ns | baseline fwrite + fflush: 1291 ns | ratio 1.488 | no target

### bench_new
FIGURE a new benchmark's: 3 ms | baseline the old: 2 ms | ratio 1.500 | target <= 2.000: met

### bench_two
FIGURE start-up time: NOT MEASURED (no X server)

orientation: ping -c 500 -i 0.002 127.0.0.1 (root): 2.000 ms per probe

### all figures
FIGURE first figure: 999 ns per message | baseline x: 1 ns | ratio 999 | no target
LOG
cat >"$work/README.md" <<'MD'
# Title
Text before.
<!-- figures: bench_one bench_two bench_gone -->
| Figure | Value | Baseline (same run) | Ratio | Target |
|---|---|---|---|---|
| a stale figure | 1 ms | 2 ms | 0.5 | none |
<!-- /figures -->
Text between.
<!-- figures: * -->
<!-- /figures -->
<!-- orientation -->
stale orientation
<!-- /orientation -->
Text after.
MD
bash "$script" "$work/README.md" "$work/run.log" >/dev/null || { echo "FAIL: the script failed"; exit 1; }
cat >"$work/want.md" <<'MD'
# Title
Text before.
<!-- figures: bench_one bench_two bench_gone -->
| Figure | Value | Baseline (same run) | Ratio | Target |
|---|---|---|---|---|
| first figure (`bench_one`; a note \| with a bar) | 190 ns per message | fwrite of the same bytes: 73.6 ns per message | 2.587 | ≤ 1.500, **missed** |
| second figure (`bench_one`) | 1921 ns | fwrite + fflush: 1291 ns | 1.488 | none |
| start-up time (`bench_two`) | not measured: no X server | | | |
| `bench_gone` | not run | | | |
<!-- /figures -->
Text between.
<!-- figures: * -->
| Figure | Value | Baseline (same run) | Ratio | Target |
|---|---|---|---|---|
| a new benchmark's (`bench_new`) | 3 ms | the old: 2 ms | 1.500 | ≤ 2.000, met |
<!-- /figures -->
<!-- orientation -->

    machine: nproc 4, Some CPU
    orientation: ping -c 500 -i 0.002 127.0.0.1 (root): 2.000 ms per probe

<!-- /orientation -->
Text after.
MD
if ! diff -u "$work/want.md" "$work/README.md"; then
    echo "FAIL: the rewritten README differs from the expected one"
    exit 1
fi
# Run again on its own output: nothing changes.
cp "$work/README.md" "$work/once.md"
bash "$script" "$work/README.md" "$work/run.log" >/dev/null
diff -q "$work/once.md" "$work/README.md" >/dev/null || { echo "FAIL: a second run changed it"; exit 1; }
echo PASS
