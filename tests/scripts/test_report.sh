#!/bin/bash
# The test command's report on a saved ctest run (data/: a small subset's log and console, with
# one failure put in and a second build whose ctest never finished): the tests skipped whole
# with their reasons, the skipped cases one line per reason with their count and the whole list
# in the file named there, the failures, and the verdict of the whole command last.
set -uo pipefail
report=$(readlink -f "$1") data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$data/." "$work/"
cd "$work" || exit 1
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

bash "$report" build:console.txt build-tsan:console-unfinished.txt >out 2>err
[ $? -eq 0 ] || fail "the report failed: $(cat err)"
[ -s err ] && fail "the report wrote to standard error: $(cat err)"

expected_head='
Skipped in build, with the reasons the tests gave:
  install_unit_cli_start: systemd is not PID 1 here (process_api): the unit cannot be started

6 case(s) skipped in the tests of build that ran, by reason (every case in build/Testing/Temporary/SkippedCases.txt):
      3  names resolve only inside the test'"'"'s own namespace (test_run_real_netns)
      2  needs the target'"'"'s kernel to answer (KORVANDER_LAB_KERNEL_ECHO)
      1  the target'"'"'s kernel answers: no fault to hold the verdicts against

Failed in build, with what the tests printed of why:
  test_cli_format:
    ../../../tests/cli/test_cli_format.cpp:71: Failure'
[ "$(head -n 12 out)" = "$expected_head" ] ||
    fail "the report's head differs:
$(diff <(echo "$expected_head") <(head -n 12 out))"
# 6 tests of which 1 failed and 1 did not run, and a run that did not finish: one failure.
[ "$(tail -n 1 out)" = "4 passed, 2 failed, 1 skipped" ] ||
    fail "the last line is not the verdict: $(tail -n 1 out)"

list=build/Testing/Temporary/SkippedCases.txt
[ "$(wc -l <"$list" 2>/dev/null)" = 6 ] || fail "not every skipped case in $list: $(cat "$list")"
grep -qxF $'test_run_real\tTestRunReal::targetsByAddressAndName(no such name)\tnames resolve only inside the test\'s own namespace (test_run_real_netns)' "$list" ||
    fail "a Qt case with blanks in its data tag is garbled: $(cat "$list")"
grep -qxF $'lab_inflight_echo_w64_raw_v6\tEchoLabInFlight.LargeEchoesAtTheWidestWindowAreNeverLostInOurOwnQueues\tneeds the target\'s kernel to answer (KORVANDER_LAB_KERNEL_ECHO)' "$list" ||
    fail "a gtest case is not listed with its reason: $(cat "$list")"

# A run without failures: the verdict counts from the console alone.
bash "$report" build:console-clean.txt >clean 2>&1
[ "$(tail -n 1 clean)" = "5 passed, 0 failed, 1 skipped" ] ||
    fail "a clean run's verdict: $(tail -n 1 clean)"
[ $status -eq 0 ] && echo "the report holds"
exit $status
