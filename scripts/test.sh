#!/usr/bin/env bash
# Builds everything and runs every test: a bounded fuzzing run of the server's
# wire layer, then the CTest suites; then the Windows build (BUILD_DIR-windows,
# cross-built with mingw-w64) and its tests under wine, with the mixed
# pipeline of this build's qor-pipeline through the Windows server. Every
# build here turns warnings in our own code into errors (QOR_WERROR).
#   scripts/test.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/build.sh" "$build" -DQOR_WERROR=ON
bash "$root/scripts/fuzz.sh" "$build" 20 -DQOR_WERROR=ON
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900
bash "$root/scripts/test-windows.sh" "$build-windows" "$build" -DQOR_WERROR=ON
