#!/bin/bash
# Sets up a Debian 12 machine for Korvander and builds it.
#   scripts/bootstrap.sh        install what is missing, build build/ (then start build/korvander)
#   scripts/bootstrap.sh test   the same, plus a sanitizer build, and run every test in both
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential cmake pkg-config file dpkg-dev
    qt6-base-dev qt6-svg-dev libgl-dev libjsoncpp-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 iputils-ping libcap2-bin xvfb xauth xdotool xclip x11-utils imagemagick appstream
    libglib2.0-bin desktop-file-utils
    fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j"$jobs"

if [ "${1:-}" = "test" ]; then
    cmake --preset sanitize
    cmake --build --preset sanitize -j"$jobs"
    cmake --preset tsan
    cmake --build --preset tsan -j"$jobs"
    status=0
    ctest --preset default -j"$jobs" || status=1
    # A leak or an undefined behaviour fails the run; the suppressions cover system libraries only.
    ctest --preset sanitize -j"$jobs" || status=1
    # The run's threads under ThreadSanitizer.
    ctest --preset tsan -j"$jobs" || status=1
    exit $status
fi
