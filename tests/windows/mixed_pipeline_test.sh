#!/usr/bin/env bash
# A mixed pipeline: the Linux qor-pipeline runs the head window and drives a
# Windows qor-stage-server.exe under wine over loopback. The text must be
# byte for byte the whole model's (qor-split-demo --whole-text, Linux). The
# Windows programs are copied to a folder whose path holds "ö", and the model
# is read from such a folder; the server is stopped with SIGINT, which wine
# hands to it as Ctrl-C: it logs "STOP" and exits 0.
#   mixed_pipeline_test.sh LINUX_BUILD WINDOWS_BUILD MODEL [MODEL...]
# Exits 77 (skipped) when no Linux build is given or no model is found.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
linux=${1?usage: mixed_pipeline_test.sh LINUX_BUILD WINDOWS_BUILD MODEL...}
win=${2:?usage: mixed_pipeline_test.sh LINUX_BUILD WINDOWS_BUILD MODEL...}
shift 2
pipeline="$linux/tools/pipeline/qor-pipeline"
split_demo="$linux/tools/split_demo/qor-split-demo"
if [ -z "$linux" ] || [ ! -x "$pipeline" ] || [ ! -x "$split_demo" ]; then
    echo "SKIP: no Linux build with qor-pipeline at '$linux'"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qor-mixed.XXXXXX")
server_pid=""
cleanup() {
    [ -z "$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

folder="$work/Jörg/qor"
mkdir -p "$folder" "$work/Jörg/models"
cp -r "$win"/bin/*.exe "$win"/bin/*.dll "$win"/bin/qor_trainer-* "$folder/"


# the server's log, one line per event, without the CR of Windows' line ends
log_lines() { tr -d '\r' <"$work/server.log"; }

prompt="Once upon a time"
ran=0
for source in "$@"; do
    [ -f "$source" ] || { echo "SKIP model $source: not found"; continue; }
    model="$work/Jörg/models/$(basename "$source")"
    cp "$source" "$model"
    n_layer=$("$split_demo" --model "$model" --tokens 1 --threads 1 2>/dev/null |
              sed -n 's/^model: .* (\([0-9]*\) layers.*/\1/p')
    cut=2
    port=$(bash "$root/scripts/free-port.sh")
    bash "$root/scripts/wine-run.sh" "$win/wine-prefix" "$folder/qor-stage-server.exe" \
        --model "$model" --from "$cut" --to "$n_layer" --port "$port" --threads 1 \
        >"$work/server.log" 2>"$work/server.err" &
    server_pid=$!
    for _ in $(seq 1 1800); do # up to 3 minutes: wine's start on a loaded machine
        grep -q '^READY' <<<"$(log_lines)" && break
        kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err"; echo "FAIL: the server exited"; exit 1; }
        sleep 0.1
    done
    grep -q '^READY' <<<"$(log_lines)" || { cat "$work/server.err"; echo "FAIL: no READY line"; exit 1; }
    echo "$(basename "$source"): $(log_lines | grep '^READY')"

    piped=$("$pipeline" --model "$model" --head-to "$cut" --stage "127.0.0.1:$port" \
            --prompt "$prompt" --max-tokens 24 --threads 1 2>"$work/pipeline.err") ||
        { cat "$work/pipeline.err"; echo "FAIL: qor-pipeline"; exit 1; }
    whole=$("$split_demo" --model "$model" --tokens 24 --prompt "$prompt" --whole-text --threads 1 2>/dev/null)
    if [ "$piped" != "$whole" ]; then
        echo "FAIL: the mixed pipeline and the whole model disagree"
        echo "  pipeline: $piped"
        echo "  whole:    $whole"
        exit 1
    fi
    echo "  same text: $piped"

    kill -INT "$server_pid"
    status=0
    wait "$server_pid" || status=$?
    server_pid=""
    [ "$status" -eq 0 ] || { echo "FAIL: the server exited with $status after SIGINT"; exit 1; }
    [ "$(log_lines | tail -n 1)" = "STOP" ] || { log_lines; echo "FAIL: the last log line is not STOP"; exit 1; }
    ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
    echo "SKIP: none of the models was found"
    exit 77
fi
echo "PASS ($ran of $# models)"
