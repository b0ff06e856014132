#!/usr/bin/env bash
# Cross-builds the Windows build (libqor_trainer.dll and the .exe programs)
# with mingw-w64 into BUILD_DIR (default: build-windows); its tests run under
# wine. Installs mingw-w64, wine and NSIS (setup.sh windows) when they are missing.
#   scripts/build-windows.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
shift || true

bash "$root/scripts/setup.sh" windows

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQOR_BUILD_BENCH=OFF "${launcher[@]}" "$@"
cmake --build "$build" --parallel "$(nproc)"
