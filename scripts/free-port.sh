#!/usr/bin/env bash
# Prints a TCP port on loopback that nothing listens on (20000-49999), for
# the scripts and tests that start stage servers.
set -euo pipefail
while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; exit 0; }
done
