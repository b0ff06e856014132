#!/usr/bin/env bash
# The Windows form of check_exports.sh: lists the names a DLL exports (its
# export table, read with mingw-w64's objdump); fails unless they are all
# qor_* and the stage family is among them.
set -euo pipefail
dll=$1
symbols=$(x86_64-w64-mingw32-objdump -p "$dll" |
          sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[\s*[0-9]*\] //p')
[ -n "$symbols" ] || { echo "no exports found in $dll"; exit 1; }
others=$(printf '%s\n' "$symbols" | grep -v '^qor_' || true)
if [ -n "$others" ]; then
    echo "exports outside qor_*:"
    printf '%s\n' "$others" | head -20
    exit 1
fi
for want in qor_stage_create qor_stage_feed_hidden qor_stage_sample qor_stage_destroy; do
    grep -qx "$want" <<<"$symbols" || { echo "missing export: $want"; exit 1; }
done
echo "exports: $(printf '%s\n' "$symbols" | wc -l) symbols, all qor_*"
