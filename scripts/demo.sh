#!/usr/bin/env bash
# The main job on an embedded default: makes a small model, splits it into
# two windows, generates a few tokens through them and shows that they match
# the whole model.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/setup.sh"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target qor-make-model qor-split-demo

model="$build/demo/demo-qwen3.gguf"
mkdir -p "$build/demo"
[ -f "$model" ] || "$build/tools/make_model/qor-make-model" --arch qwen3 --layers 8 --embd 128 --heads 4 --kv-heads 2 --ff 256 --seed 7 --out "$model"
"$build/tools/split_demo/qor-split-demo" --model "$model" --cut 4 --tokens 12 --prompt "The little robot looked at the stars and"
