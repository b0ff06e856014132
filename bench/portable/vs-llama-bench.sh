#!/usr/bin/env bash
# Decode through the library against llama.cpp's own llama-bench, built from
# the same patched source with llama.cpp's own CMake (shared libraries,
# GGML_NATIVE), side by side: ROUNDS rounds of all in turn, medians and the
# ratio library / llama-bench of decode tok/s at each depth, for the model as
# two stage windows (bench_kernels) and for a chat session that samples with
# its defaults (bench_chat_depth; a tg of llama-bench samples nothing), and
# beside them a plain llama.cpp context inside the library's process.
#   bench/portable/vs-llama-bench.sh BUILD MODEL.gguf [ROUNDS] [THREADS] [DEPTHS]
# BUILD is a build of this project (its _deps/llama.cpp is the source that
# llama-bench is built from, into BUILD/llama-bench-build, once).
# llama.cpp's own build computes on OpenMP, the library on ggml's thread pool;
# with more than one thread LLAMA_BENCH_OPENMP=OFF builds llama-bench on the
# same pool (into BUILD/llama-bench-build-pool), so that the figures differ
# by the library alone. One thread runs no pool at all.
set -euo pipefail
build=${1:?usage: vs-llama-bench.sh BUILD MODEL [ROUNDS] [THREADS] [DEPTHS]}
model=${2:?}
rounds=${3:-3}
threads=${4:-4}
depths=${5:-"0 4096"}
src=$build/_deps/llama.cpp
openmp=${LLAMA_BENCH_OPENMP:-ON}
lb=$build/llama-bench-build
[ "$openmp" = ON ] || lb=$build/llama-bench-build-pool
if [ ! -x "$lb/bin/llama-bench" ]; then
    cmake -S "$src" -B "$lb" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_NATIVE=ON -DLLAMA_BUILD_TOOLS=ON -DGGML_OPENMP="$openmp" \
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_OPENSSL=OFF \
        -DLLAMA_CURL=OFF >/dev/null
    ninja -C "$lb" llama-bench >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
med() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load before: $(uptime)"
for ((r = 0; r < rounds; ++r)); do
    for d in $depths; do
        # llama-bench: 32 tokens generated after d positions, one repetition per round
        "$lb/bin/llama-bench" -m "$model" -t "$threads" -p 0 -n 32 -d "$d" -r 1 -o csv 2>/dev/null \
            | awk -F, 'NR > 1 { gsub(/"/, "", $0); print $(NF-1) }' >>"$work/llb.$d"
        "$build/bench/portable/bench_kernels" --model "$model" --threads "$threads" --prompt 16 --decode 32 \
            --depth "$d" --reps 1 | awk '/^decode/ { print $6 }' >>"$work/lib.$d"
        "$build/bench/portable/bench_chat_depth" --model "$model" --threads "$threads" --decode 32 --depth "$d" \
            --reps 1 >"$work/chat.out"
        awk '/^chat / { print $3 }' "$work/chat.out" >>"$work/chat.$d"
        awk '/^plain / { print $3 }' "$work/chat.out" >>"$work/plain.$d"
    done
done
echo "load after:  $(uptime)"
echo "model: $model, threads $threads, $rounds rounds, llama-bench OpenMP $openmp"
for d in $depths; do
    a=$(med <"$work/lib.$d"); b=$(med <"$work/llb.$d"); c=$(med <"$work/chat.$d"); p=$(med <"$work/plain.$d")
    printf 'decode tok/s at depth %5d   stages %8.2f  llama-bench %8.2f  ratio %.3f\n' "$d" "$a" "$b" "$(echo "$a / $b" | bc -l)"
    printf '                              chat   %8.2f  llama-bench %8.2f  ratio %.3f  (plain context %.2f)\n' \
        "$c" "$b" "$(echo "$c / $b" | bc -l)" "$p"
done
