#!/usr/bin/env bash
# The main job on an embedded default: builds (scripts/build.sh), makes a
# small model, starts two qor-stage-server processes on loopback for its
# later layers, generates text with qor-pipeline through them (the head
# window runs in the client), and shows that the text equals the whole
# model's; then stops the servers.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/build.sh" "$build"

demo="$build/demo"
model="$demo/demo-qwen3.gguf"
prompt="The little robot looked at the stars and"
mkdir -p "$demo"
[ -f "$model" ] || "$build/tools/make_model/qor-make-model" --arch qwen3 --layers 8 --embd 128 --heads 4 --kv-heads 2 --ff 256 --seed 7 --out "$model"

# 1. two windows in one process against the whole model
"$build/tools/split_demo/qor-split-demo" --model "$model" --cut 4 --tokens 12 --prompt "$prompt"

# 2. the pipeline: head [0, 3) in the client, servers on [3, 6) and [6, 8)
pids=()
stop_servers() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap stop_servers EXIT

start_server() { # from to port log
    "$build/stage-server/qor-stage-server" --model "$model" --from "$1" --to "$2" --port "$3" --threads 2 >"$4" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 300); do
        grep -q '^READY' "$4" && { echo "server: $(grep '^READY' "$4")"; return; }
        kill -0 "${pids[-1]}" 2>/dev/null || { cat "$4"; exit 1; }
        sleep 0.1
    done
    echo "server on port $3 did not become ready" >&2
    exit 1
}
port1=$(bash "$root/scripts/free-port.sh"); start_server 3 6 "$port1" "$demo/server1.log"
port2=$(bash "$root/scripts/free-port.sh"); [ "$port2" != "$port1" ] || port2=$((port1 + 1)); start_server 6 8 "$port2" "$demo/server2.log"

echo "pipeline: qor-pipeline --head-to 3 --stage 127.0.0.1:$port1 --stage 127.0.0.1:$port2"
piped=$("$build/tools/pipeline/qor-pipeline" --model "$model" --head-to 3 \
        --stage "127.0.0.1:$port1" --stage "127.0.0.1:$port2" --prompt "$prompt" --max-tokens 12 --threads 2 2>"$demo/pipeline.log") ||
    { cat "$demo/pipeline.log" >&2; echo "qor-pipeline failed (its log: $demo/pipeline.log)" >&2; exit 1; }
whole=$("$build/tools/split_demo/qor-split-demo" --model "$model" --tokens 12 --prompt "$prompt" --whole-text)
echo "pipeline text:    $piped"
echo "whole-model text: $whole"
stop_servers
trap - EXIT
if [ "$piped" = "$whole" ]; then
    echo "match: the text generated through two stage servers is the whole model's"
else
    echo "MISMATCH: the pipeline and the whole model disagree" >&2
    exit 1
fi
