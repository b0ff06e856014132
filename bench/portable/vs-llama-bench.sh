#!/usr/bin/env bash
# Decode through the library against llama.cpp's own llama-bench, built from
# the same patched source with llama.cpp's own CMake (shared libraries),
# side by side: ROUNDS rounds of all in turn, llama-bench first in odd rounds
# and last in even ones, each round's ratios with the load, then medians and
# the ratio library / llama-bench of decode tok/s at each depth, for the model as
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
# Like with like: llama-bench's CPU code is built for this machine
# (GGML_NATIVE) unless LLAMA_BENCH_CPU=variants builds it as the portable
# build does (GGML_BACKEND_DL + GGML_CPU_ALL_VARIANTS, the best module loaded
# at start, into BUILD/llama-bench-build-...-variants): hold a QOR_NATIVE
# build against the first and a default build against the second.
set -euo pipefail
build=${1:?usage: vs-llama-bench.sh BUILD MODEL [ROUNDS] [THREADS] [DEPTHS]}
model=${2:?}
rounds=${3:-3}
threads=${4:-4}
depths=${5:-"0 4096"}
src=$build/_deps/llama.cpp
openmp=${LLAMA_BENCH_OPENMP:-ON}
cpu=${LLAMA_BENCH_CPU:-native}
lb=$build/llama-bench-build
[ "$openmp" = ON ] || lb=$lb-pool
cpu_flags=(-DGGML_NATIVE=ON)
if [ "$cpu" = variants ]; then
    lb=$lb-variants
    cpu_flags=(-DGGML_NATIVE=OFF -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON)
elif [ "$cpu" != native ]; then
    echo "LLAMA_BENCH_CPU is native or variants" >&2
    exit 2
fi
if [ ! -x "$lb/bin/llama-bench" ]; then
    cmake -S "$src" -B "$lb" -G Ninja -DCMAKE_BUILD_TYPE=Release "${cpu_flags[@]}" -DLLAMA_BUILD_TOOLS=ON -DGGML_OPENMP="$openmp" \
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_OPENSSL=OFF \
        -DLLAMA_CURL=OFF >/dev/null
    # the CPU modules are loaded, not linked: build them all
    modules=()
    [ "$cpu" = variants ] && mapfile -t modules < <(ninja -C "$lb" -t targets all | sed -n 's/^\(ggml-cpu-[a-z0-9_]*\): .*/\1/p' | grep -v -- -feats)
    ninja -C "$lb" llama-bench "${modules[@]}" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
med() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

llama_bench() { # depth
    "$lb/bin/llama-bench" -m "$model" -t "$threads" -p 0 -n 32 -d "$1" -r 1 -o csv 2>/dev/null \
        | awk -F, 'NR > 1 { gsub(/"/, "", $0); print $(NF-1) }' >>"$work/llb.$1"
}
ours() { # depth
    "$build/bench/portable/bench_kernels" --model "$model" --threads "$threads" --prompt 16 --decode 32 \
        --depth "$1" --reps 1 | awk '/^decode/ { print $6 }' >>"$work/lib.$1"
    "$build/bench/portable/bench_chat_depth" --model "$model" --threads "$threads" --decode 32 --depth "$1" \
        --reps 1 >"$work/chat.out"
    awk '/^chat / { print $3 }' "$work/chat.out" >>"$work/chat.$1"
    awk '/^plain / { print $3 }' "$work/chat.out" >>"$work/plain.$1"
}

echo "load before: $(uptime)"
for ((r = 1; r <= rounds; ++r)); do
    for d in $depths; do
        # llama-bench: 32 tokens generated after d positions, one repetition per round
        if ((r % 2)); then llama_bench "$d"; ours "$d"; else ours "$d"; llama_bench "$d"; fi
        b=$(tail -1 "$work/llb.$d")
        printf 'round %d depth %5d  llama-bench %6.2f  stages %6.2f (%.3f)  chat %6.2f (%.3f)  plain %6.2f (%.3f)  load %s\n' \
            "$r" "$d" "$b" "$(tail -1 "$work/lib.$d")" "$(echo "$(tail -1 "$work/lib.$d") / $b" | bc -l)" \
            "$(tail -1 "$work/chat.$d")" "$(echo "$(tail -1 "$work/chat.$d") / $b" | bc -l)" \
            "$(tail -1 "$work/plain.$d")" "$(echo "$(tail -1 "$work/plain.$d") / $b" | bc -l)" \
            "$(uptime | sed 's/.*load average: //')"
    done
done
echo "load after:  $(uptime)"
echo "model: $model, threads $threads, $rounds rounds, llama-bench OpenMP $openmp, CPU code $cpu"
for d in $depths; do
    a=$(med <"$work/lib.$d"); b=$(med <"$work/llb.$d"); c=$(med <"$work/chat.$d"); p=$(med <"$work/plain.$d")
    printf 'decode tok/s at depth %5d   stages %8.2f  llama-bench %8.2f  ratio %.3f\n' "$d" "$a" "$b" "$(echo "$a / $b" | bc -l)"
    printf '                              chat   %8.2f  llama-bench %8.2f  ratio %.3f  (plain context %.2f)\n' \
        "$c" "$b" "$(echo "$c / $b" | bc -l)" "$p"
done
