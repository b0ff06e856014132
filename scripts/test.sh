#!/usr/bin/env bash
# Builds everything and runs every test: a bounded fuzzing run of the server's
# wire layer, then the CTest suites.
#   scripts/test.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/build.sh" "$build"
bash "$root/scripts/fuzz.sh" "$build" 20
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900
