#!/usr/bin/env bash
# Makes the benchmark models in BUILD/bench-models and runs bench_trainer on
# them. Usage: bench/trainer/run-bench.sh BUILD_DIR [THREADS]
#
#   weight types: 8 layers, width 512, n_ctx 256: F32, F16, Q8_0, Q4_0
#   ~0.5B:        24 layers, width 896, ff 4864, Qwen2 vocab, n_ctx 512: F16, Q8_0
set -euo pipefail
build=${1:?usage: run-bench.sh BUILD_DIR [THREADS]}
threads=${2:-4}
models=$build/bench-models
mk=$build/tools/make_model/qor-make-model
quant=$build/tools/quantize_model/qor-quantize-model
bench=$build/bench/trainer/bench_trainer
mkdir -p "$models"

make_model() {  # name, qor-make-model args...
    local out=$models/$1; shift
    [ -f "$out" ] || "$mk" --out "$out" "$@" >/dev/null
}
quantize() {  # from, to, type
    [ -f "$models/$2" ] || "$quant" "$models/$1" "$models/$2" "$3" >/dev/null 2>&1
}

make_model w512-f32.gguf --arch llama --layers 8 --embd 512 --heads 8 --kv-heads 8 --ff 1376 --seed 1
make_model w512-f16.gguf --arch llama --layers 8 --embd 512 --heads 8 --kv-heads 8 --ff 1376 --seed 1 --type f16
quantize w512-f32.gguf w512-q8_0.gguf q8_0
quantize w512-f32.gguf w512-q4_0.gguf q4_0
for m in w512-f32 w512-f16 w512-q8_0 w512-q4_0; do
    "$bench" --model "$models/$m.gguf" --n-ctx 256 --threads "$threads" --steps 5
    echo
done

if [ "${QOR_BENCH_SMALL_ONLY:-0}" = 1 ]; then exit 0; fi
make_model q05b-f16.gguf --arch qwen2 --layers 24 --embd 896 --heads 14 --kv-heads 2 --ff 4864 --seed 1 --type f16
make_model q05b-f32.gguf --arch qwen2 --layers 24 --embd 896 --heads 14 --kv-heads 2 --ff 4864 --seed 1
quantize q05b-f32.gguf q05b-q8_0.gguf q8_0
for m in q05b-f16 q05b-q8_0; do
    "$bench" --model "$models/$m.gguf" --n-ctx 512 --threads "$threads" --steps 3
    echo
done
