#!/usr/bin/env bash
# Portable CPU kernels against a native build, side by side: the same
# benchmarks of both builds in turn, ROUNDS times, then the medians and the
# ratio portable / native (decode and prompt tok/s, LoRA step time, each by
# the wall clock and by the process's CPU time).
#   bench/portable/compare.sh PORTABLE_BUILD NATIVE_BUILD MODEL.gguf [ROUNDS] [THREADS]
# Build the native one with: scripts/build.sh NATIVE_BUILD -DQOR_NATIVE=ON
# On a busy machine take THREADS=1 and the CPU-time ratios: a one-thread run
# that waits for its core loses wall-clock time, not CPU time. N_CTX (default
# 128) is the trainer's window.
set -euo pipefail
portable=${1:?usage: compare.sh PORTABLE_BUILD NATIVE_BUILD MODEL [ROUNDS] [THREADS]}
native=${2:?}
model=${3:?}
rounds=${4:-3}
threads=${5:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_round() {
    local name=$1 build=$2
    "$build/bench/portable/bench_kernels" --model "$model" --threads "$threads" --prompt 256 --decode 32 --reps 3 \
        >>"$work/$name.kernels"
    "$build/bench/trainer/bench_trainer" --model "$model" --threads "$threads" --n-ctx "${N_CTX:-128}" --steps 3 2>/dev/null \
        | grep '^step (median)' >>"$work/$name.trainer"
}

echo "load before: $(uptime)"
for ((r = 0; r < rounds; ++r)); do
    run_round portable "$portable"
    run_round native "$native"
done
echo "load after:  $(uptime)"

med() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
figure() { # name pattern field
    grep "$2" "$work/$1.kernels" | awk -v f="$3" '{ print $f }' | med
}
step() { awk '{ print $3 }' "$work/$1.trainer" | med; }
step_cpu() { awk '{ print $10 }' "$work/$1.trainer" | med; }

ratio() { echo "$1 / $2" | bc -l; }
pd=$(figure portable '^decode' 6); nd=$(figure native '^decode' 6)
pdc=$(figure portable '^decode' 8); ndc=$(figure native '^decode' 8)
pp=$(figure portable '^prompt' 3); np=$(figure native '^prompt' 3)
ppc=$(figure portable '^prompt' 5); npc=$(figure native '^prompt' 5)
ps=$(step portable); ns=$(step native)
psc=$(step_cpu portable); nsc=$(step_cpu native)
echo "model: $model, threads $threads, $rounds rounds"
printf 'decode tok/s       portable %8.2f  native %8.2f  ratio %.3f\n' "$pd" "$nd" "$(ratio "$pd" "$nd")"
printf 'decode tok/cpu-s   portable %8.2f  native %8.2f  ratio %.3f\n' "$pdc" "$ndc" "$(ratio "$pdc" "$ndc")"
printf 'prompt tok/s       portable %8.1f  native %8.1f  ratio %.3f\n' "$pp" "$np" "$(ratio "$pp" "$np")"
printf 'prompt tok/cpu-s   portable %8.1f  native %8.1f  ratio %.3f\n' "$ppc" "$npc" "$(ratio "$ppc" "$npc")"
printf 'LoRA step s        portable %8.3f  native %8.3f  ratio %.3f (native / portable: speed)\n' "$ps" "$ns" "$(ratio "$ns" "$ps")"
printf 'LoRA step cpu-s    portable %8.3f  native %8.3f  ratio %.3f (native / portable: speed)\n' "$psc" "$nsc" "$(ratio "$nsc" "$psc")"
