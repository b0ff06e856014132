#!/usr/bin/env bash
# Makes the ~0.5B benchmark model once (24 layers x 1024, F16, Qwen2
# vocabulary) and runs the stage benchmark on it.
#   bench/stage/run.sh BUILD_DIR [bench_stage options...]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [options]}
shift
model="$build/bench-models/bench-qwen2-24x1024-f16.gguf"
mkdir -p "$build/bench-models"
[ -f "$model" ] || "$build/tools/make_model/qor-make-model" --arch qwen2 --layers 24 --embd 1024 --heads 16 --kv-heads 4 --ff 2816 --type f16 --seed 11 --out "$model"
# the library keeps the dependency's load log on stderr
"$build/bench/stage/bench_stage" --model "$model" "$@" 2>/dev/null
