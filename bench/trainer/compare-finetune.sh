#!/usr/bin/env bash
# LoRA training with qor-train against llama.cpp's own full fine-tuning
# (llama-finetune, built from the pinned source in BUILD/_deps/llama.cpp) on
# the ~0.5B benchmark models: step time, tokens/s, evaluation time, peak RSS.
#
#   bench/trainer/compare-finetune.sh BUILD_DIR [THREADS]
#
# Both train on the same sentences with 512-token windows (our shard: rows of
# at most 64 tokens, 8 per step; llama-finetune: -c 512 -b 512 -ub 512, one
# step per window). Step time is the median gap between consecutive step
# reports (the first step, which sizes the graphs, is left out); peak RSS is
# /usr/bin/time's maximum resident set. Env: QOR_CMP_STEPS (default 5);
# QOR_CMP_UPSTREAM=1 builds llama-finetune from the pinned commit without our
# patches (BUILD/finetune-build-upstream) instead of the patched tree (its F32
# run aborts: the training graph overflows its node budget);
# QOR_CMP_UPSTREAM=2 builds it with llama.cpp's own kernels and only the two
# training mends an F32 run needs, the node budget (0004) and the thread count
# (0008, without which it computes on 4 threads whatever is asked)
# (BUILD/finetune-build-upstream-mends); the patched tree's llama-finetune
# also gets our faster backward kernels;
# QOR_CMP_PAIR=1 runs only the pair of the time goal (LoRA on F16, full on
# F32); QOR_CMP_ROUNDS=N (default 1) repeats the runs N times, the programs
# alternating, and the ratios take the median over the rounds.
set -euo pipefail
build=$(cd "${1:?usage: compare-finetune.sh BUILD_DIR [THREADS]}" && pwd)
threads=${2:-8}
steps=${QOR_CMP_STEPS:-5}
src=$build/_deps/llama.cpp
ftb=$build/finetune-build
work=$build/compare-finetune
models=$build/bench-models
mk=$build/tools/make_model/qor-make-model
quant=$build/tools/quantize_model/qor-quantize-model
train=$build/tools/train/qor-train
mkdir -p "$work" "$models"

if [ ! -x /usr/bin/time ]; then  # Debian's time, for the peak resident set
    sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq && $sudo apt-get install -y -qq time >/dev/null
fi
[ -d "$src/examples/training" ] || { echo "no llama.cpp source in $src (configure $build first)" >&2; exit 1; }
for t in qor-make-model qor-quantize-model qor-train; do
    [ -n "$(find "$build/tools" -name "$t" -type f)" ] || ninja -C "$build" "$t" >/dev/null
done

# llama-finetune in its own build tree: CPU only, nothing fetched.
ftsrc=$src
upstream=${QOR_CMP_UPSTREAM:-0}
if [ "$upstream" = 1 ] || [ "$upstream" = 2 ]; then
    ftsrc=$build/finetune-src-upstream ftb=$build/finetune-build-upstream mends=()
    if [ "$upstream" = 2 ]; then
        patches=$(cd "$(dirname "$0")/../../third_party" && pwd)
        ftsrc+=-mends ftb+=-mends mends=("$patches"/0004-train-graphs.patch "$patches"/0008-train-threads.patch)
    fi
    if [ ! -d "$ftsrc" ]; then
        rm -rf "$ftsrc.tmp" && mkdir -p "$ftsrc.tmp" && git -C "$src" archive HEAD | tar -x -C "$ftsrc.tmp"
        # a repository of its own, so that git apply patches it and not the enclosing one
        [ ${#mends[@]} = 0 ] || git -C "$ftsrc.tmp" init -q
        for p in "${mends[@]}"; do git -C "$ftsrc.tmp" apply --whitespace=nowarn "$p"; done
        mv "$ftsrc.tmp" "$ftsrc"
    fi
elif [ "$upstream" != 0 ]; then
    echo "QOR_CMP_UPSTREAM is 0, 1 or 2, not $upstream" >&2; exit 2
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -x "$ftb/bin/llama-finetune" ]; then
    echo "building llama-finetune in $ftb ..."
    cmake -S "$ftsrc" -B "$ftb" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
        -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_EXAMPLES=ON \
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF \
        -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DGGML_CUDA=OFF -DGGML_VULKAN=OFF \
        -DGGML_METAL=OFF -DGGML_BLAS=OFF -DGGML_RPC=OFF >"$work/finetune-cmake.log" 2>&1
    ninja -C "$ftb" llama-finetune >"$work/finetune-build.log" 2>&1
fi
finetune=$ftb/bin/llama-finetune

# The models of run-bench.sh (same arguments, so they are shared).
mkmodel() { [ -f "$models/$1" ] || "$mk" --out "$models/$1" "${@:2}" >/dev/null; }
shape=(--arch qwen2 --layers 24 --embd 896 --heads 14 --kv-heads 2 --ff 4864 --seed 1)
mkmodel q05b-f16.gguf "${shape[@]}" --type f16
mkmodel q05b-f32.gguf "${shape[@]}"
[ -f "$models/q05b-q8_0.gguf" ] || "$quant" "$models/q05b-f32.gguf" "$models/q05b-q8_0.gguf" q8_0 >/dev/null 2>&1

# The same sentences for both: JSONL for our shard (every line is also one
# evaluation row), plain lines for llama-finetune. A line is about 40 tokens;
# llama-finetune needs n_ctx + 1 tokens and n_ctx/2 more for each further
# window, one of which it keeps for validation.
lines=$(( (512 + (steps + 1) * 256 + 200) / 38 ))
perl -e '
    srand(7);
    my @a = qw(quiet bright old small heavy green distant careful);
    my @n = qw(river teacher garden engine letter window market sailor);
    my @v = qw(follows watches repairs paints carries finds visits remembers);
    for my $i (1 .. $ARGV[0]) {
        my @s = map { sprintf "The %s %s %s the %s %s near the %s every morning.",
            $a[rand @a], $n[rand @n], $v[rand @v], $a[rand @a], $n[rand @n], $n[rand @n] } 1 .. 3;
        print "@s\n";
    }' "$lines" >"$work/texts.txt"
sed 's/.*/{"text": "&"}/' "$work/texts.txt" >"$work/texts.jsonl"

# "seconds line" for every \r- or \n-ended line the command prints.
stamp() { perl -MTime::HiRes=time -e '$t0 = time; $l = "";
    while (defined($c = getc STDIN)) {
        if ($c eq "\r" || $c eq "\n") { printf "%.3f %s\n", time - $t0, $l if length $l; $l = "" } else { $l .= $c }
    }'; }
# median gap between consecutive lines matching $2 in log $1, first gap after the first match
median_gap() {
    awk -v re="$2" '$0 ~ re { if (n++) print $1 - p; p = $1 }' "$1" | sort -g |
        awk '{ g[NR] = $1 } END { if (!NR) { print "-"; exit }
                                  printf "%.3f", (NR % 2) ? g[(NR+1)/2] : (g[NR/2] + g[NR/2+1]) / 2 }'
}
first_at() { awk -v re="$2" '$0 ~ re { print $1; exit }' "$1"; }
last_at()  { awk -v re="$2" '$0 ~ re { t = $1 } END { print t }' "$1"; }
peak_mib() { awk -F: '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$1"; }
rows=()
# the machine's load before the run goes with it: other work skews the times
row() { rows+=("$(printf '%-22s %-6s %9s %8s %9s %10s %6s  %s' "$@")"); }
load() { cut -d' ' -f1 /proc/loadavg; }

run_lora() {  # type
    local m=$models/q05b-$1.gguf log=$work/lora-$1.log
    local before; before=$(load)
    "$train" init --model "$m" --out "$work/lora-$1-in.gguf" >/dev/null
    "$train" prepare --model "$m" --texts "$work/texts.jsonl" --out "$work/shard-$1.json" --steps "$steps" \
        --batch-size 8 >"$work/prepare-$1.log" 2>&1
    local seq; seq=$(grep -o '"seq_len": *[0-9]*' "$work/shard-$1.json" | grep -o '[0-9]*$')
    if [ "$seq" -le 32 ] || [ "$seq" -gt 64 ]; then echo "shard rows of $seq tokens do not make a 512 window" >&2; exit 1; fi
    local rc=0
    /usr/bin/time -v -o "$work/lora-$1.time" "$train" run --model "$m" --adapter "$work/lora-$1-in.gguf" \
        --shard "$work/shard-$1.json" --out "$work/lora-$1-out.gguf" --threads "$threads" --eval-every "$steps" \
        --log "$work/lora-$1.backend.log" 2>&1 | stamp >"$log" || rc=$?
    local step; step=$(median_gap "$log" '^[0-9.]+ step [0-9]+/')
    local ev; ev=$(awk -v a="$(last_at "$log" ' step [0-9]+/')" -v b="$(first_at "$log" ' eval after')" \
        'BEGIN { if (a != "" && b != "") printf "%.2f", b - a; else print "-" }')
    local status="ok, per-token loss $(awk '/eval before/ { b = $6 } /eval after/ { a = $6 } END { print b " -> " a }' "$log" | tr -d ,)"
    [ "$rc" = 0 ] || status="failed (exit $rc): $(tail -1 "$log" | cut -d' ' -f2-)"
    row "qor-train LoRA r8" "$1" "$step" "$(tok_s "$step")" "$ev" "$(peak_mib "$work/lora-$1.time")" "$before" "$status"
    eval "lora_steps_$1+=\" $step\" lora_rsss_$1+=\" $(peak_mib "$work/lora-$1.time")\""
    rm -f "$work/lora-$1-in.gguf" "$work/lora-$1-out.gguf"
}

run_full() {  # type
    local m=$models/q05b-$1.gguf log=$work/full-$1.log rc=0
    local before; before=$(load)
    /usr/bin/time -v -o "$work/full-$1.time" "$finetune" -m "$m" -f "$work/texts.txt" -c 512 -b 512 -ub 512 \
        -t "$threads" -tb "$threads" -ngl 0 --epochs 1 -val-split "$(awk -v s="$steps" 'BEGIN { print 0.5 / (s + 1) }')" \
        -o "$work/full-$1-out.gguf" 2>&1 | stamp >"$log" || rc=$?
    local n; n=$(grep -c '^[0-9.]* train: \[' "$log" || true)
    local step; step=$(median_gap "$log" '^[0-9.]+ train: \[')
    local ev; ev=$(awk -v a="$(last_at "$log" ' train: \[')" -v b="$(last_at "$log" ' val: ')" \
        'BEGIN { if (a != "" && b != "") printf "%.2f", b - a; else print "-" }')
    local status="ok, $n steps, $(awk '/ train: \[/ { t = $0 } /val: / { v = $0 } END {
        sub(/.*loss=/, "", t); sub(/±.*/, "", t); sub(/.*loss=/, "", v); sub(/±.*/, "", v); print "train loss " t ", val loss " v }' "$log")"
    if [ "$rc" != 0 ] || [ "$n" = 0 ]; then
        local why; why=$(grep -m1 'GGML_ASSERT\|GGML_ABORT' "$log" || grep -v ' train: \[\| val: ' "$log" | grep -i 'error\|abort\|fail' | tail -1 || true)
        status="failed (exit $rc): $(echo "$why" | cut -d' ' -f2- | sed 's|^.*/ggml/src/||' | cut -c1-120)"
        step=-
    fi
    row "llama-finetune full" "$1" "$step" "$(tok_s "$step")" "$ev" "$(peak_mib "$work/full-$1.time")" "$before" "$status"
    eval "full_steps_$1+=\" $step\" full_rsss_$1+=\" $(peak_mib "$work/full-$1.time")\""
    rm -f "$work/full-$1-out.gguf"
}

tok_s() { [ "$1" = - ] && echo - || awk -v s="$1" 'BEGIN { printf "%.0f", 512 / s }'; }
ratio() { [ "$1" = - ] || [ "$2" = - ] || [ -z "$1" ] || [ -z "$2" ] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

lora_types=(f16 q8_0) full_types=(f16 q8_0 f32)
[ "${QOR_CMP_PAIR:-0}" = 1 ] && lora_types=(f16) full_types=(f32)
for round in $(seq "${QOR_CMP_ROUNDS:-1}"); do
    for t in "${lora_types[@]}"; do run_lora "$t"; done
    for t in "${full_types[@]}"; do run_full "$t"; done
done
# median of a list of figures ("-" when none is a number)
median() { printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -g |
    awk '{ g[NR] = $1 } END { if (!NR) { print "-"; exit }
                              printf "%.3f", (NR % 2) ? g[(NR+1)/2] : (g[NR/2] + g[NR/2+1]) / 2 }'; }

echo
echo "models: $models/q05b-{f16,q8_0,f32}.gguf (qwen2, 24 layers, width 896, ff 4864)"
echo "n_ctx 512, threads $threads, $steps steps, ${QOR_CMP_ROUNDS:-1} round(s); llama-finetune from $ftsrc; logs in $work"
echo "eval s: qor-train = per-token and window loss of all $lines rows after training (one evaluation:"
echo "        --eval-every $steps, so that no evaluation falls between the timed steps);"
echo "        llama-finetune = its validation window(s)"
printf '%-22s %-6s %9s %8s %9s %10s %6s  %s\n' run base "step s" "tok/s" "eval s" "peak MiB" load status
printf '%s\n' "${rows[@]}"
echo

# llama.cpp makes only F32 tensors trainable: on an F16 or quantised base its
# "full" fine-tune trains the norms and biases alone, while the F32 run
# trains every matrix but the token embedding.
if grep -q 'tensor->type != GGML_TYPE_F32' "$ftsrc/src/llama-context.cpp"; then
    echo "note: llama-finetune trains F32 tensors only; on the F16 and Q8_0 bases that is the norms and"
    echo "      biases (every matrix frozen), on the F32 base every tensor except token_embd"
fi
for t in "${lora_types[@]}"; do
    for ref in $(printf '%s\n' "$t" f16 f32 | awk '!seen[$0]++'); do
        printf '%s\n' "${full_types[@]}" | grep -qx "$ref" || continue
        eval "ls=\$(median \$lora_steps_$t) lr=\$(median \$lora_rsss_$t) fs=\$(median \${full_steps_$ref:-}) fr=\$(median \${full_rsss_$ref:-})"
        if [ -z "$fs" ] || [ "$fs" = - ]; then
            echo "LoRA ${t^^} / full ${ref^^}: llama-finetune did not run on the ${ref^^} base"
            continue
        fi
        printf 'LoRA %-4s / full %-4s  time %s (goal <= 0.7)  memory %s (goal <= 0.4%s)\n' "${t^^}" "${ref^^}" \
            "$(ratio "$ls" "$fs")" "$(ratio "$lr" "$fr")" "$([ "$t" = f16 ] || echo ", less on a quantised base")"
    done
done
