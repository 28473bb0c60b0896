#!/bin/bash
# Sets up a Debian 12 machine for Korvander and builds it.
#   scripts/bootstrap.sh        install what building and running need, build build/ (then start
#                               build/korvander)
#   scripts/bootstrap.sh test   install the test tools too; build build/, a sanitizer build and a
#                               thread-sanitizer build; fuzz each harness for 30 s; run every test
#                               and list the skipped ones with their reasons
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-run}
case "$mode" in
run | test) ;;
*)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac

# What building and running the program need.
run_packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-svg-dev libgl-dev libjsoncpp-dev prometheus-cpp-dev
    fonts-dejavu-core
)
# What the tests, the benchmarks and the package build need besides.
test_packages=(
    file dpkg-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 iputils-ping libcap2-bin xvfb xauth xdotool xclip x11-utils imagemagick appstream
    dbus at-spi2-core python3-pyatspi
    libglib2.0-bin desktop-file-utils
    prometheus libcurl4-openssl-dev systemd nftables
    clang-14 libclang-rt-14-dev libfuzzer-14-dev
)

missing_of() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

packages=("${run_packages[@]}")
[ "$mode" = test ] && packages+=("${test_packages[@]}")
mapfile -t missing < <(missing_of "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        # A Debian installed with a root password has no sudo.
        if ! command -v sudo >/dev/null 2>&1; then
            echo "Missing packages: ${missing[*]}" >&2
            echo "Install them as root (su -c 'apt-get install ${missing[*]}'), or install sudo," \
                "then run $0 again." >&2
            exit 1
        fi
        sudo="sudo"
    fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests and benchmarks need the test tools; without them only the program is built. A tree
# that has them keeps whatever it was configured with.
options=()
if [ "$mode" = test ]; then
    options=(-DKORVANDER_BUILD_TESTS=ON -DKORVANDER_BUILD_BENCH=ON)
else
    mapfile -t absent < <(missing_of "${test_packages[@]}")
    [ ${#absent[@]} -eq 0 ] || options=(-DKORVANDER_BUILD_TESTS=OFF -DKORVANDER_BUILD_BENCH=OFF)
fi

jobs=$(nproc)
cmake --preset default "${options[@]}"
cmake --build --preset default -j"$jobs"
[ "$mode" = test ] || exit 0

# The tests ctest reports as skipped in build folder $1 (its console output in $2), each with
# the reason it printed; then the tests that passed with some of their cases skipped, and why.
report_skips() {
    local build=$1 console=$2 log="$1/Testing/Temporary/LastTest.log" skipped
    [ -f "$log" ] || return 0
    skipped=$(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' \
        "$console" | tr '\n' ' ')
    awk -v skipped=" $skipped" -v build="$build" '
        function add(test, text) {
            if ((test, text) in seen) return
            seen[test, text] = 1
            why[test] = why[test] (why[test] == "" ? "" : "; ") text
        }
        /^[0-9]+\/[0-9]+ Test: / {
            name = $0
            sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
            order[++tests] = name
            next
        }
        /^Output:$/ { inside = 1; nextreason = 0; getline; next }
        /^<end of output>$/ { if (pending != "") add(name, pending); pending = ""; inside = 0; next }
        !inside { next }
        index(skipped, " " name " ") {
            if ($0 ~ /SKIP/ && !(name in reason)) {
                reason[name] = $0
                sub(/^[^:]*SKIP[^:]*: */, "", reason[name])
            }
            next
        }
        # gtest: "file:line: Skipped", then the reason; Qt: "SKIP   : Test::case() reason", which
        # may go on over more lines up to its "Loc:" line.
        pending != "" && /^   Loc: / { add(name, pending); pending = ""; next }
        pending != "" { pending = pending " " $0; next }
        nextreason { nextreason = 0; if ($0 != "") add(name, $0); next }
        /: Skipped$/ { nextreason = 1; next }
        /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { cases[name]++; next }
        /^SKIP   : / { cases[name]++; pending = $0; sub(/^SKIP   : [^ ]* */, "", pending) }
        END {
            for (i = 1; i <= tests; i++) {
                t = order[i]
                if (!index(skipped, " " t " ")) continue
                if (!header1++) printf "\nSkipped in %s, with the reasons the tests gave:\n", build
                printf "  %s: %s\n", t, (t in reason) ? reason[t] : "(no reason printed)"
            }
            for (i = 1; i <= tests; i++) {
                t = order[i]
                if (!(t in cases)) continue
                if (!header2++) printf "\nPassed in %s with some cases skipped:\n", build
                printf "  %s: %d case(s) skipped: %s\n", t, cases[t], why[t]
            }
        }' "$log"
}

# The tests that failed in build folder $1, each with the lines that say why (assertions and the
# lab's summaries), last, so that the tail of a long log still shows them.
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

cmake --preset sanitize
cmake --build --preset sanitize -j"$jobs"
cmake --preset tsan
cmake --build --preset tsan -j"$jobs"
status=0
# Each fuzz harness for 30 s on its corpus (README, Fuzzing); before ctest, whose summary ends.
cmake --preset fuzz
FUZZ_SECONDS=30 cmake --build --preset fuzz -j"$jobs" || status=1
# The fuzz option on its own (clang, no sanitizer) still builds and links every program.
cmake -S . -B build-fuzz-alone -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKORVANDER_FUZZ=ON -DKORVANDER_BUILD_TESTS=OFF -DKORVANDER_BUILD_BENCH=OFF
cmake --build build-fuzz-alone -j"$jobs" || status=1
console=$(mktemp)
trap 'rm -f "$console" "$console.sanitize" "$console.tsan"' EXIT
ctest --preset default -j"$jobs" 2>&1 | tee "$console" || status=1
# A leak or an undefined behaviour fails the run; the suppressions cover system libraries only.
ctest --preset sanitize -j"$jobs" 2>&1 | tee "$console.sanitize" || status=1
# The run's threads and the statistics they share, under ThreadSanitizer.
ctest --preset tsan -j"$jobs" 2>&1 | tee "$console.tsan" || status=1
report_skips build "$console"
report_skips build-sanitize "$console.sanitize"
report_skips build-tsan "$console.tsan"
report_failures build
report_failures build-sanitize
report_failures build-tsan
exit $status
