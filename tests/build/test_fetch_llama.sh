#!/usr/bin/env bash
# The dependency fetch: a configured tree is reused as it is (also when the
# patches' folder has a space in its path), and a tarball whose integrity
# does not match the pin is refused and removed.
#   test_fetch_llama.sh FETCH_SCRIPT DEPS_DIR PATCH_DIR
set -euo pipefail
fetch=$1 deps=$2 patches=$3
failures=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi; }

# 1. the build's own tree: nothing fetched, cloned or patched again
before=$(stat -c %Y "$deps/llama.cpp/.qor-patches")
out=$(bash "$fetch" "$deps" "$patches" 2>&1)
check "a second run does nothing" '[ -z "$out" ]'
check "the stamp is untouched" '[ "$(stat -c %Y "$deps/llama.cpp/.qor-patches")" = "$before" ]'

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 2. the same patches read from a folder whose path holds a space and a
# non-ASCII letter: the same patch set, so again nothing to do
spaced="$tmp/third party ö"
mkdir -p "$spaced"
cp "$patches"/*.patch "$spaced/"
if out=$(bash "$fetch" "$deps" "$spaced" 2>&1); then rc=0; else rc=$?; fi
check "a patch folder with a space in its path is the same patch set" '[ "$rc" -eq 0 ] && [ -z "$out" ]'
[ "$rc" -eq 0 ] && [ -z "$out" ] || echo "$out"

# 3. a tampered tarball in a fresh deps folder
mkdir -p "$tmp/npm"
echo "not the package" > "$tmp/npm/node-llama-cpp-3.21.1.tgz"
if out=$(bash "$fetch" "$tmp" "$patches" 2>&1); then rc=0; else rc=$?; fi
check "a tampered tarball fails the fetch" '[ "$rc" -ne 0 ]'
check "the failure names the mismatch" 'grep -q "integrity mismatch" <<<"$out"'
check "the tampered tarball is removed" '[ ! -e "$tmp/npm/node-llama-cpp-3.21.1.tgz" ]'
check "nothing is cloned from it" '[ ! -e "$tmp/llama.cpp" ]'

echo "$((7 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
