#!/usr/bin/env bash
# scripts/setup.sh installs a package that dpkg still knows but that is not
# installed (removed, its configuration kept: state "rc"). apt-get, sudo and
# dpkg are stand-ins here that record what would be installed; nothing is.
#   setup_test.sh SETUP_SCRIPT
set -euo pipefail
setup=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
# dpkg knows every package asked about, as removed with its configuration kept
cat >"$fake/dpkg" <<'FAKE'
#!/bin/sh
[ "$1" = -s ] && { printf 'Package: %s\nStatus: deinstall ok config-files\n' "$2"; exit 0; }
exit 2
FAKE
printf '#!/bin/sh\n[ "$1" = -W ] && printf "deinstall ok config-files"\n' >"$fake/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
printf '#!/bin/sh\necho "$@" >>"%s/apt-get.log"\n' "$fake" >"$fake/apt-get"
chmod +x "$fake"/*
PATH="$fake:$PATH" bash "$setup" fuzz >/dev/null
grep -qw libclang-rt-14-dev "$fake/apt-get.log" 2>/dev/null || { echo "FAIL: a removed libclang-rt-14-dev is not installed (apt-get: $(cat "$fake/apt-get.log" 2>/dev/null))"; exit 1; }
echo "ok: a removed package is installed again"
