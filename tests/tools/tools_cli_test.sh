#!/usr/bin/env bash
# Every tool's command line keeps the same rules: --help prints the usage on
# standard output and exits 0; an unknown option prints "<program>: unknown
# option --bogus" and the usage on standard error and exits 2.
#   tools_cli_test.sh PROGRAM [PROGRAM...]
# (qor-train is given its command first: "qor-train init".)
set -uo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-tools-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

for program in "$@"; do
    name=$(basename "$program")
    run=("$program")
    [ "$name" != qor-train ] || { run+=(init); name="qor-train init"; }

    "${run[@]}" --help >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$name --help exits $rc"
    [ "$(head -c 6 "$work/out")" = "usage:" ] || fail "$name --help: no usage on standard output"
    [ ! -s "$work/err" ] || fail "$name --help writes to standard error: $(head -1 "$work/err")"

    "${run[@]}" --bogus >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" -eq 2 ] || fail "$name --bogus exits $rc"
    [ "$(head -1 "$work/err")" = "$name: unknown option --bogus" ] ||
        fail "$name --bogus says '$(head -1 "$work/err")'"
    grep -q '^usage:' "$work/err" || fail "$name --bogus: no usage on standard error"
    [ ! -s "$work/out" ] || fail "$name --bogus writes to standard output"
    [ "$status" -ne 0 ] || echo "$name: --help and --bogus as expected"
done
exit $status
