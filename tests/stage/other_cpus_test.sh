#!/usr/bin/env bash
# The portable build runs on CPUs other than the build machine's and picks
# the CPU module that fits each: the split demo on the smallest model gives
# the same tokens under qemu's emulated CPUs as on this machine.
#   other_cpus_test.sh SPLIT_DEMO MODEL
# qemu "max" has AVX2 but no AVX-512; "Nehalem" has SSE4.2 and nothing newer.
set -euo pipefail
demo=$1
model=$2
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
    echo "qemu-x86_64 is missing (scripts/setup.sh installs qemu-user)"
    exit 77
fi

tokens_of() {
    # the tokens line, and the CPU module the run loaded
    local out
    out=$("$@" --model "$model" --tokens 6 --threads 2 --verbose 2>&1) || { echo "$out" | tail -5 >&2; return 1; }
    printf '%s\n' "$out" | grep '^two windows:'
    printf '%s\n' "$out" | grep -o 'libggml-cpu-[a-z0-9]*' | head -1
}

native=$(tokens_of "$demo")
echo "this machine: $native"
status=0
for cpu in max Nehalem; do
    got=$(tokens_of qemu-x86_64 -cpu "$cpu" "$demo") || { echo "qemu -cpu $cpu: the run failed"; status=1; continue; }
    echo "qemu -cpu $cpu: $got"
    if [ "$(head -1 <<<"$got")" != "$(head -1 <<<"$native")" ]; then
        echo "qemu -cpu $cpu: tokens differ from this machine's"
        status=1
    fi
    module=$(sed -n 2p <<<"$got")
    case "$cpu:$module" in
        max:libggml-cpu-skylakex|max:libggml-cpu-icelake|max:libggml-cpu-cannonlake|max:libggml-cpu-cascadelake|\
        max:libggml-cpu-cooperlake|max:libggml-cpu-zen4|max:libggml-cpu-sapphirerapids|max:libggml-cpu-x64|max:libggml-cpu-sse42)
            echo "qemu -cpu max has AVX2 and no AVX-512, yet $module was loaded"; status=1 ;;
        Nehalem:libggml-cpu-sse42) ;;
        Nehalem:*) echo "qemu -cpu Nehalem should load libggml-cpu-sse42, got '$module'"; status=1 ;;
        max:) echo "qemu -cpu max: no CPU module named in the log"; status=1 ;;
    esac
done
exit $status
