#!/usr/bin/env bash
# Builds the libFuzzer targets of the stage server's wire layer (frame reader,
# JSON reader) with clang, ASan and UBSan, and runs each for a bounded time
# on a scratch copy of its seed corpus.
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-20}

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ] || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
    cxx=$(command -v clang++-14)
fi

server="$root/stage-server"
fuzz="$root/tests/server/fuzz"
out="$build/fuzz"
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I "$server")

# target: sources beyond the fuzz entry point
declare -A sources=(
    [fuzz_frame_reader]="$server/frame.cpp $server/net_posix.cpp"
    [fuzz_json]="$server/json.cpp"
)
declare -A corpus=([fuzz_frame_reader]=corpus_frame [fuzz_json]=corpus_json)

for target in fuzz_frame_reader fuzz_json; do
    # shellcheck disable=SC2086
    "$cxx" "${flags[@]}" "$fuzz/$target.cpp" ${sources[$target]} -o "$out/$target"
    work="$out/$target-corpus"
    rm -rf "$work"
    cp -r "$fuzz/${corpus[$target]}" "$work"
    echo "fuzz: $target for ${seconds}s"
    "$out/$target" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>"$out/$target.log" ||
        { tail -40 "$out/$target.log"; echo "fuzz: $target FAILED"; exit 1; }
    grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -2
done
echo "fuzz: both targets ran clean"
