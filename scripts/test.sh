#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once as built, once under ASan+UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen
"$root/scripts/build.sh" build
ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 300
"$root/scripts/build.sh" build-asan -DFP_SANITIZE=ON -DFP_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$root/build-asan" --output-on-failure -j2 --timeout 600
