#!/usr/bin/env bash
# qor-split-demo: a short prompt matches through two windows and gives the
# whole model's text; a prompt its context cannot hold is a failure with its
# reason in both modes, never an empty text with status 0.
#   split_demo_test.sh QOR_SPLIT_DEMO MODEL
set -uo pipefail
demo=${1:?usage: split_demo_test.sh QOR_SPLIT_DEMO MODEL}
model=${2:?usage: split_demo_test.sh QOR_SPLIT_DEMO MODEL}
[ -f "$model" ] || { echo "SKIP: no model $model"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-split-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

long=$(for _ in $(seq 1 400); do printf 'the quick brown fox '; done) # over 1024 tokens
run() { "$demo" --model "$model" --threads 1 --tokens 4 "$@" >"$work/out" 2>"$work/err"; }

run --prompt "Once upon a time"
rc=$?
[ "$rc" -eq 0 ] || fail "a short prompt exits $rc: $(tail -1 "$work/err")"
grep -q '^match: ' "$work/out" || fail "a short prompt: no match line"

run --prompt "Once upon a time" --whole-text
rc=$?
[ "$rc" -eq 0 ] || fail "--whole-text exits $rc: $(tail -1 "$work/err")"
[ -s "$work/out" ] || fail "--whole-text printed no text"

for mode in split --whole-text; do
    if [ "$mode" = split ]; then run --prompt "$long"; else run --prompt "$long" --whole-text; fi
    rc=$?
    [ "$rc" -eq 1 ] || fail "$mode: a prompt over the context exits $rc"
    [ ! -s "$work/out" ] || fail "$mode: a prompt over the context printed: $(head -c 80 "$work/out")"
    grep -q "^qor-split-demo: the prompt's [0-9]* tokens and 4 more need more than the 1024 positions" "$work/err" ||
        fail "$mode: a prompt over the context says '$(tail -1 "$work/err")'"
done
[ "$status" -ne 0 ] || echo "PASS"
exit "$status"
