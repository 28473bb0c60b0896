#!/bin/bash
# What a test run of scripts/bootstrap.sh tells at its end, from ctest's logs: per build, the
# tests skipped whole with their reasons and the skipped cases counted by reason (every case in
# a file named there), the failures with why, and last the verdict of the whole command.
#   scripts/test-report.sh BUILD:CONSOLE...   report on saved runs (BUILD/Testing/Temporary/
#                                             LastTest.log and ctest's console output)
# Sourced by bootstrap.sh for its functions.

# The tests ctest lists as not run in its console output $1, one a line.
not_run() {
    awk '/^The following tests did not run:$/ { inside = 1; next }
        inside && /^[[:space:]]+[0-9]+ - / {
            sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \([A-Za-z ]+\)$/, ""); print; next
        }
        { inside = 0 }' "$1"
}

# The tests ctest reports as skipped in build folder $1 (its console output in $2), each with
# the reason it printed; then the skipped cases of the tests that ran, one line per reason with
# their count, the whole list (test, case, reason) in $1/Testing/Temporary/SkippedCases.txt.
report_skips() {
    local build=$1 console=$2 log="$1/Testing/Temporary/LastTest.log" skipped
    local list="$1/Testing/Temporary/SkippedCases.txt"
    [ -f "$log" ] || return 0
    skipped=$(not_run "$console" | tr '\n' ' ')
    : >"$list"
    awk -v skipped=" $skipped" -v build="$build" -v list="$list" '
        function skip(test, kase, text) {
            if (text == "") text = "(no reason printed)"
            printf "%s\t%s\t%s\n", test, kase, text >> list
            if (!(text in count)) reasons[++nreasons] = text
            count[text]++
            total++
        }
        /^[0-9]+\/[0-9]+ Test: / {
            name = $0
            sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
            order[++tests] = name
            next
        }
        /^Output:$/ { inside = 1; nextreason = 0; reason1 = ""; getline; next }
        /^<end of output>$/ { if (pending != "") skip(name, kase, pending); pending = ""; inside = 0; next }
        !inside { next }
        index(skipped, " " name " ") {
            if ($0 ~ /SKIP/ && !(name in reason)) {
                reason[name] = $0
                sub(/^[^:]*SKIP[^:]*: */, "", reason[name])
            }
            next
        }
        # gtest: "file:line: Skipped", the reason, then "[  SKIPPED ] Suite.Case (N ms)".
        /^\[ RUN      \] / { reason1 = ""; next }
        nextreason { nextreason = 0; reason1 = $0; next }
        /: Skipped$/ { nextreason = 1; next }
        /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
            kase = $0
            sub(/^\[  SKIPPED \] /, "", kase)
            sub(/ \([0-9]+ ms\)$/, "", kase)
            skip(name, kase, reason1)
            next
        }
        # Qt: "SKIP   : Class::case(data tag) reason", which may go on over more lines up to its
        # "Loc:" line. The data tag may hold blanks: the reason starts after its parenthesis.
        pending != "" && /^   Loc: / { skip(name, kase, pending); pending = ""; next }
        pending != "" { pending = pending " " $0; next }
        /^SKIP   : / {
            line = $0
            sub(/^SKIP   : /, "", line)
            kase = line
            if (match(line, /^[^ (]*\([^)]*\)/)) {
                kase = substr(line, 1, RLENGTH)
                pending = substr(line, RLENGTH + 1)
            } else {
                sub(/ .*/, "", kase)
                pending = substr(line, length(kase) + 1)
            }
            sub(/^ +/, "", pending)
            if (pending == "") pending = "(no reason printed)"
        }
        END {
            for (i = 1; i <= tests; i++) {
                t = order[i]
                if (!index(skipped, " " t " ")) continue
                if (!header1++) printf "\nSkipped in %s, with the reasons the tests gave:\n", build
                printf "  %s: %s\n", t, (t in reason) ? reason[t] : "(no reason printed)"
            }
            if (total == 0) exit
            printf "\n%d case(s) skipped in the tests of %s that ran, by reason (every case in %s):\n", total, build, list
            for (i = 1; i <= nreasons; i++) printf "  %5d  %s\n", count[reasons[i]], reasons[i]
        }' "$log"
}

# The tests that failed in build folder $1, each with the lines that say why (assertions and the
# lab's summaries).
report_failures() {
    local log="$1/Testing/Temporary/LastTest.log"
    [ -f "$log" ] || return 0
    awk -v build="$1" '
        /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); n = 0; next }
        /^Output:$/ { inside = 1; n = 0; after = 0; next }
        /^<end of output>$/ { inside = 0; next }
        inside {
            keep = after > 0 || /Failure|FAIL!|ERROR: |Sanitizer|runtime error|\[lab|Timeout|Loc: /
            if (after > 0) after--
            if (/Failure$|FAIL!/) after = 6
            if (keep && n < 40) lines[++n] = $0
            next
        }
        /^Test Failed\.$|^Test Timeout\.$|^Test Exception/ {
            if (!header++) printf "\nFailed in %s, with what the tests printed of why:\n", build
            printf "  %s:\n", name
            for (i = 1; i <= n; i++) printf "    %s\n", lines[i]
        }' "$log"
}

# "N passed, N failed, N skipped" over every ctest console output given; a run whose summary is
# missing (ctest did not finish) counts as one failure.
report_verdict() {
    local console total failed skipped passed=0 failures=0 skips=0 summary
    for console in "$@"; do
        summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$console" | tail -1 || true)
        if [ -z "$summary" ]; then
            failures=$((failures + 1))
            continue
        fi
        failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")
        total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
        skipped=$(not_run "$console" | grep -c . || true)
        passed=$((passed + total - failed - skipped))
        failures=$((failures + failed))
        skips=$((skips + skipped))
    done
    echo "$passed passed, $failures failed, $skips skipped"
}

# Every build's skips, then every build's failures, then the verdict: the last line.
report_runs() {
    local pair consoles=()
    for pair in "$@"; do
        report_skips "${pair%%:*}" "${pair#*:}"
        consoles+=("${pair#*:}")
    done
    for pair in "$@"; do
        report_failures "${pair%%:*}"
    done
    echo
    report_verdict "${consoles[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    [ $# -gt 0 ] || { echo "usage: $0 BUILD:CONSOLE..." >&2; exit 2; }
    report_runs "$@"
fi
