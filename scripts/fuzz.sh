#!/usr/bin/env bash
# Builds the libFuzzer targets (QOR_BUILD_FUZZ) with clang, ASan and UBSan in
# a build tree of its own under BUILD_DIR/fuzz-tree, where llama.cpp too
# carries the sanitizers, and runs each for a bounded time on a scratch copy
# of its seeds:
#   - the stage server's wire layer (frame reader, JSON reader), on the
#     corpora in tests/server/fuzz;
#   - the load path (a model loaded for its vocabulary and whole, an adapter
#     loaded, applied and averaged). Its seeds, a tiny model and adapter with
#     one damaged copy per known fault, are made by BUILD_DIR's
#     make_fuzz_seeds (BUILD_DIR must be built).
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET] [extra cmake arguments for the fuzz tree...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-20}
shift 2 || shift $#

bash "$root/scripts/setup.sh" fuzz
cxx=$(command -v clang++-14)
out="$build/fuzz"
mkdir -p "$out"

# run_target NAME BINARY CORPUS: a bounded run on a scratch copy of the
# corpus, with a temporary folder of its own that a clean run leaves empty;
# what libFuzzer keeps (crash-, leak-, timeout-, slow-unit- inputs) goes to
# BUILD_DIR/fuzz/NAME-*, not the folder the script was started from
run_target() {
    local target=$1 bin=$2 corpus=$3 work="$out/$1-corpus" tmp="$out/$1-tmp" status=0 left
    rm -rf "$work" "$tmp"
    cp -r "$corpus" "$work"
    mkdir "$tmp"
    echo "fuzz: $target for ${seconds}s"
    TMPDIR="$tmp" "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$target-" "$work" \
        2>"$out/$target.log" || status=$?
    left=$(cd "$tmp" && find . -mindepth 1 | sed 's|^\./||')
    rm -rf "$tmp"
    [ "$status" -eq 0 ] || { tail -40 "$out/$target.log"; echo "fuzz: $target FAILED"; exit 1; }
    [ -z "$left" ] || { echo "fuzz: $target left in its temporary folder: ${left//$'\n'/ }"; echo "fuzz: $target FAILED"; exit 1; }
    grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -2
}

tree="$build/fuzz-tree"
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="${cxx/clang++/clang}" -DCMAKE_CXX_COMPILER="$cxx" \
    -DQOR_NATIVE=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF -DQOR_BUILD_FUZZ=ON \
    -DQOR_DEPS_DIR="$build/_deps" \
    -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" "$@" >"$out/fuzz-tree.log" 2>&1 ||
    { tail -40 "$out/fuzz-tree.log"; echo "fuzz: configuring the fuzz tree FAILED"; exit 1; }
cmake --build "$tree" --target fuzz_frame_reader fuzz_json fuzz_model_vocab fuzz_model_full fuzz_adapter_load \
    >>"$out/fuzz-tree.log" || { tail -40 "$out/fuzz-tree.log"; echo "fuzz: building the targets FAILED"; exit 1; }

run_target fuzz_frame_reader "$tree/fuzz/fuzz_frame_reader" "$root/tests/server/fuzz/corpus_frame"
run_target fuzz_json "$tree/fuzz/fuzz_json" "$root/tests/server/fuzz/corpus_json"

seeds="$out/load-seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
"$build/tests/loading/make_fuzz_seeds" vocab "$seeds/vocab.gguf"
"$build/tools/make_model/qor-make-model" --arch llama --layers 1 --embd 8 --heads 2 --kv-heads 1 --ff 16 \
    --type f32 --vocab "$seeds/vocab.gguf" --out "$seeds/tiny.gguf" >/dev/null
"$build/tests/loading/make_fuzz_seeds" corpus "$seeds/tiny.gguf" "$seeds"

run_target fuzz_model_vocab "$tree/fuzz/fuzz_model_vocab" "$seeds/model"
run_target fuzz_model_full "$tree/fuzz/fuzz_model_full" "$seeds/model"
QOR_FUZZ_BASE_MODEL="$seeds/tiny.gguf" run_target fuzz_adapter_load "$tree/fuzz/fuzz_adapter_load" "$seeds/adapter"
echo "fuzz: every target ran clean"
