#!/usr/bin/env bash
# Lists the names a shared library exports and fails unless they are all
# qor_* and the stage family is among them.
#   check_exports.sh nm|objdump LIBRARY
# nm: a Linux .so, its defined dynamic symbols; objdump: a Windows DLL, its
# export table (read with mingw-w64's objdump).
set -euo pipefail
lister=$1
lib=$2
case "$lister" in
    nm)      symbols=$(nm -D --defined-only "$lib" | awk '{print $3}') ;;
    objdump) symbols=$(x86_64-w64-mingw32-objdump -p "$lib" |
                       sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[\s*[0-9]*\] //p') ;;
    *)       echo "usage: check_exports.sh nm|objdump LIBRARY" >&2; exit 2 ;;
esac
[ -n "$symbols" ] || { echo "no exports found in $lib"; exit 1; }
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
