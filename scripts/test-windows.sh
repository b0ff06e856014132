#!/usr/bin/env bash
# Builds the Windows build and runs all of its tests under wine: the
# GoogleTest suites (stage, server, trainer, chat), the mixed pipeline of
# a Linux qor-pipeline through a Windows qor-stage-server.exe, and the
# installed tree with its .zip and installer (tests/install).
#   scripts/test-windows.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR] [extra cmake arguments...]
# The defaults are build-windows and build; without a Linux build (no
# qor-pipeline in it) the mixed pipeline test is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
linux=${2:-$root/build}
linux=$(cd "$linux" 2>/dev/null && pwd || true)
shift 2 || shift $#

bash "$root/scripts/build-windows.sh" "$build" -DQOR_LINUX_BUILD_DIR="$linux" "$@"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900
