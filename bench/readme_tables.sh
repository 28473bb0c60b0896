#!/bin/bash
# Rewrites the performance tables (docs/performance.md) from the FIGURE lines the benchmarks print, so that
# every figure there is one a benchmark printed. A table sits between
#   <!-- figures: PROGRAM... -->   and   <!-- /figures -->
# and holds the FIGURE lines of those programs, in the order they printed them; "*" stands for
# every program no other table names (new benchmarks show up there). The lines bench/run.sh
# prints for orientation (and the machine's line) go between <!-- orientation --> and
# <!-- /orientation -->.
#   readme_tables.sh README LOG            the figures of a saved bench/run.sh output
#   readme_tables.sh README --run PROGRAM...   runs bench/run.sh on them first (the bench-readme
#                                              target), keeping its output beside README.log
set -u -o pipefail
readme=$1
shift
if [ "${1:-}" = "--run" ]; then
    shift
    log=${README_LOG:-$PWD/bench-readme.log}
    bash "$(dirname "$0")/run.sh" "$@" | tee "$log"
    status=${PIPESTATUS[0]}
else
    log=$1
    status=0
fi
[ -r "$readme" ] && [ -r "$log" ] || { echo "readme_tables.sh: cannot read $readme or $log" >&2; exit 2; }

new=$(mktemp)
trap 'rm -f "$new"' EXIT
# The figures by program: run.sh starts each program's output with "### NAME"; its closing
# "### all figures" repeats them and is left out.
awk -v logfile="$log" '
    function cell(s) { gsub(/\|/, "\\|", s); return s }
    function row(program, line,    name, rest, n, f, value, base, ratio, target, note, i) {
        sub(/^.*FIGURE /, "", line)
        i = index(line, ": ")
        name = substr(line, 1, i - 1)
        rest = substr(line, i + 2)
        if (rest ~ /^NOT MEASURED/) {
            sub(/^NOT MEASURED \(/, "", rest); sub(/\)$/, "", rest)
            return "| " cell(name) " (`" program "`) | not measured: " cell(rest) " | | | |"
        }
        n = split(rest, f, / \| /)
        value = f[1]
        base = f[2]; sub(/^baseline /, "", base)
        ratio = f[3]; sub(/^ratio /, "", ratio)
        target = f[4]
        # The note, in parentheses at the end of the line, may hold " | " itself.
        for (i = 5; i <= n; i++) target = target " | " f[i]
        note = ""
        if (match(target, / \(.*\)$/)) {
            note = substr(target, RSTART + 2, RLENGTH - 3)
            target = substr(target, 1, RSTART - 1)
        }
        if (target ~ /^target <= /) {
            sub(/^target <= /, "≤ ", target)
            sub(/: met$/, ", met", target)
            sub(/: MISSED$/, ", **missed**", target)
        } else {
            target = "none"
        }
        return "| " cell(name) " (`" program "`" (note != "" ? "; " cell(note) : "") ") | " \
               cell(value) " | " cell(base) " | " ratio " | " cell(target) " |"
    }
    BEGIN {
        while ((getline line < logfile) > 0) {
            if (line ~ /^machine: / && machine == "") machine = "    " line "\n"
            if (line ~ /^orientation: /) orientation = orientation "    " line "\n"
            if (line ~ /^### all figures/) break
            if (line ~ /^### /) { program = substr(line, 5); continue }
            if (line ~ /^FIGURE / && program != "") {
                rows[program] = rows[program] row(program, line) "\n"
                if (!(program in seen)) { seen[program] = 1; order[++programs] = program }
            }
        }
    }
    # First pass (the README itself, read twice): which programs the tables name.
    FNR == NR {
        if ($0 ~ /^<!-- figures: .* -->$/) {
            list = $0; sub(/^<!-- figures: /, "", list); sub(/ -->$/, "", list)
            n = split(list, names, " ")
            for (i = 1; i <= n; i++) named[names[i]] = 1
        }
        next
    }
    /^<!-- figures: .* -->$/ {
        print
        list = $0; sub(/^<!-- figures: /, "", list); sub(/ -->$/, "", list)
        n = split(list, names, " ")
        print "| Figure | Value | Baseline (same run) | Ratio | Target |"
        print "|---|---|---|---|---|"
        for (i = 1; i <= n; i++) {
            if (names[i] == "*") {
                for (p = 1; p <= programs; p++) {
                    if (!(order[p] in named)) printf "%s", rows[order[p]]
                }
            } else if (names[i] in rows) {
                printf "%s", rows[names[i]]
            } else {
                print "| `" names[i] "` | not run | | | |"
            }
        }
        skipping = 1
        next
    }
    /^<!-- orientation -->$/ {
        print
        print ""
        printf "%s%s", machine, orientation
        print ""
        skipping = 1
        next
    }
    /^<!-- \/(figures|orientation) -->$/ { skipping = 0 }
    !skipping { print }
' "$readme" "$readme" >"$new" || exit 2
cp "$new" "$readme"
echo "readme_tables.sh: tables of $readme rewritten from $log"
exit "$status"
