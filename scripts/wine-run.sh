#!/usr/bin/env bash
# Runs a Windows program under wine with the prefix PREFIX (created on first
# use) and wine's own diagnostics off. The Windows build's CTest and its
# build-time steps run programs through this.
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
set -euo pipefail
prefix=${1:?usage: wine-run.sh PREFIX PROGRAM [ARGS...]}
shift
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
# no prompts to install wine's .NET or HTML engines
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$WINEPREFIX/.qor-ready" ]; then
    # the first runs side by side: one creates the prefix, the others wait
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.qor-ready" ]; then
            wine wineboot --init >/dev/null 2>&1 || true
            wineserver --wait || true
            touch "$WINEPREFIX/.qor-ready"
        fi
    ) 9>"$WINEPREFIX/.qor-lock"
fi
exec wine "$@"
