#!/bin/bash
# Sets up a Debian 12 machine for Korvander and builds it.
#   scripts/bootstrap.sh        install what building and running need, build build/ (then start
#                               build/korvander)
#   scripts/bootstrap.sh test   install the test tools too; build build/, a sanitizer build and a
#                               thread-sanitizer build; fuzz each harness for 30 s; run every test
#                               and report the skips by reason, the failures, and last the
#                               verdict (N passed, N failed, N skipped)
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
    qt6-base-dev qt6-svg-dev libgl-dev libjsoncpp-dev prometheus-cpp-dev libmicrohttpd-dev
    libyaml-cpp-dev
    fonts-dejavu-core
)
# What the tests, the benchmarks and the package build need besides.
test_packages=(
    file dpkg-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 iputils-ping libcap2-bin xvfb xauth xdotool xclip x11-utils imagemagick appstream
    dbus at-spi2-core python3-pyatspi
    libglib2.0-bin desktop-file-utils
    prometheus prometheus-node-exporter fping libcurl4-openssl-dev systemd nftables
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

# The report at the end: skips, failures and the verdict.
source scripts/test-report.sh

cmake --preset sanitize
cmake --build --preset sanitize -j"$jobs"
cmake --preset tsan
cmake --build --preset tsan -j"$jobs"
status=0
# Each fuzz harness for 30 s on its corpus (README, Fuzzing); before ctest, whose summary ends.
cmake --preset fuzz
fuzzed=0
FUZZ_SECONDS=30 cmake --build --preset fuzz -j"$jobs" || fuzzed=1
# The fuzz option on its own (clang, no sanitizer) still builds and links every program.
cmake -S . -B build-fuzz-alone -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKORVANDER_FUZZ=ON -DKORVANDER_BUILD_TESTS=OFF -DKORVANDER_BUILD_BENCH=OFF
cmake --build build-fuzz-alone -j"$jobs" || fuzzed=1
[ "$fuzzed" -eq 0 ] || status=1
console=$(mktemp)
trap 'rm -f "$console" "$console.sanitize" "$console.tsan"' EXIT
ctest --preset default -j"$jobs" 2>&1 | tee "$console" || status=1
# A leak or an undefined behaviour fails the run; the suppressions cover system libraries only.
ctest --preset sanitize -j"$jobs" 2>&1 | tee "$console.sanitize" || status=1
# The run's threads and the statistics they share, under ThreadSanitizer.
ctest --preset tsan -j"$jobs" 2>&1 | tee "$console.tsan" || status=1
[ "$fuzzed" -eq 0 ] || echo "A fuzz build or run failed: see its output above."
report_runs "build:$console" "build-sanitize:$console.sanitize" "build-tsan:$console.tsan"
exit $status
