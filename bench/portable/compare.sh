#!/usr/bin/env bash
# Portable CPU kernels against a native build, side by side: each
# measurement (the kernels' decode and prompt, then a LoRA step) runs for
# both builds back to back, in the order A B for the kernels and B A for the
# step, and the next round starts with the other build (A B B A, B A A B, ...),
# so a load that drifts during the run weighs on both alike. Prints each
# round's figures with the load and its ratios portable / native, then the
# medians of the figures and the median of the rounds' ratios (decode and
# prompt tok/s, LoRA step time; by the wall clock and by CPU time).
#   bench/portable/compare.sh PORTABLE_BUILD NATIVE_BUILD MODEL.gguf [ROUNDS] [THREADS]
# Build the native one with: scripts/build.sh NATIVE_BUILD -DQOR_NATIVE=ON
# Run it on a core of its own (taskset -c N bench/portable/compare.sh ...,
# THREADS=1); on a busy machine take the CPU-time ratios: a one-thread run
# that waits for its core loses wall-clock time, not CPU time. Short runs in
# many rounds beat long ones in few: neighbours on a shared host move a
# run's speed by a quarter within minutes, two runs back to back alike.
# N_CTX (default 128) is the trainer's window, STEPS (1) the timed steps per
# run, PROMPT (128) and DECODE (32) the kernels' tokens; KERNELS_ONLY=1 skips
# the step.
set -euo pipefail
portable=${1:?usage: compare.sh PORTABLE_BUILD NATIVE_BUILD MODEL [ROUNDS] [THREADS]}
native=${2:?}
model=${3:?}
rounds=${4:-10}
threads=${5:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A build=([portable]=$portable [native]=$native)

# one line per run: decode tok/s, decode tok/cpu-s, prompt tok/s, prompt tok/cpu-s
kernels() {
    "${build[$1]}/bench/portable/bench_kernels" --model "$model" --threads "$threads" --prompt "${PROMPT:-128}" \
        --decode "${DECODE:-32}" --reps 1 | awk '/^prompt/ { p = $3; pc = $5 } /^decode/ { d = $6; dc = $8 } END { print d, dc, p, pc }' \
        >>"$work/$1.kernels"
}
# one line per run: step s, step cpu-s
step() {
    "${build[$1]}/bench/trainer/bench_trainer" --model "$model" --threads "$threads" --n-ctx "${N_CTX:-128}" \
        --steps "${STEPS:-1}" 2>/dev/null | awk '/^step \(median\)/ { print $3, $10 }' >>"$work/$1.step"
}
load() { uptime | sed 's/.*load average: //'; }

med() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v f="$2" '{ print $f }' "$1"; }
# ratio of field F of line R in two files, portable / native (or native /
# portable for a time, so that every ratio reads as speed)
ratio_at() { # file_suffix field line invert
    local a b
    a=$(sed -n "${3}p" "$work/portable.$1" | awk -v f="$2" '{ print $f }')
    b=$(sed -n "${3}p" "$work/native.$1" | awk -v f="$2" '{ print $f }')
    if [ "$a" = 0 ] || [ "$b" = 0 ]; then echo 0; return; fi
    if [ "$4" = 1 ]; then echo "$b / $a" | bc -l; else echo "$a / $b" | bc -l; fi
}

echo "model: $model, threads $threads, $rounds rounds, cpus $(taskset -pc $$ | sed 's/.*: //')"
echo "load before: $(uptime)"
printf '%-5s %-10s %-22s %s\n' round order "ratios: decode prompt step (cpu)" load
for ((r = 1; r <= rounds; ++r)); do
    if ((r % 2)); then first=portable second=native; else first=native second=portable; fi
    kernels $first; kernels $second
    if [ "${KERNELS_ONLY:-0}" = 1 ]; then echo "0 0" >>"$work/portable.step"; echo "0 0" >>"$work/native.step"
    else step $second; step $first; fi
    printf '%-5d %-10s decode %.3f (%.3f)  prompt %.3f (%.3f)  step %.3f (%.3f)  load %s\n' "$r" "${first:0:1}${second:0:1}${second:0:1}${first:0:1}" \
        "$(ratio_at kernels 1 "$r" 0)" "$(ratio_at kernels 2 "$r" 0)" "$(ratio_at kernels 3 "$r" 0)" \
        "$(ratio_at kernels 4 "$r" 0)" "$(ratio_at step 1 "$r" 1)" "$(ratio_at step 2 "$r" 1)" "$(load)"
done
echo "load after:  $(uptime)"

median_ratio() { # file_suffix field invert
    for ((r = 1; r <= rounds; ++r)); do ratio_at "$1" "$2" "$r" "$3"; done | med
}
line() { # label file_suffix field invert format
    local p n
    p=$(col "$work/portable.$2" "$3" | med); n=$(col "$work/native.$2" "$3" | med)
    printf "%-18s portable $5  native $5  median of round ratios %.3f\n" "$1" "$p" "$n" "$(median_ratio "$2" "$3" "$4")"
}
line 'decode tok/s' kernels 1 0 '%8.2f'
line 'decode tok/cpu-s' kernels 2 0 '%8.2f'
line 'prompt tok/s' kernels 3 0 '%8.1f'
line 'prompt tok/cpu-s' kernels 4 0 '%8.1f'
line 'LoRA step s' step 1 1 '%8.3f'
line 'LoRA step cpu-s' step 2 1 '%8.3f'
echo "(step ratios are native / portable time: speed, as the others)"
