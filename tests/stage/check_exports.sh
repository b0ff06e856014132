#!/usr/bin/env bash
# Lists the dynamic symbols a library defines; fails unless they are all qor_*
# and the stage family is among them.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
others=$(printf '%s\n' "$symbols" | grep -v '^qor_' || true)
if [ -n "$others" ]; then
    echo "symbols outside qor_*:"
    printf '%s\n' "$others" | head -20
    exit 1
fi
for want in qor_stage_create qor_stage_feed_hidden qor_stage_sample qor_stage_destroy; do
    grep -qx "$want" <<<"$symbols" || { echo "missing export: $want"; exit 1; }
done
echo "exports: $(printf '%s\n' "$symbols" | wc -l) symbols, all qor_*"
