#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine, when it is missing.
# Each row: what must be there (a command, or a file), and the Debian package
# that brings it. Node.js from another source often carries npm itself, so
# commands are checked rather than package names.
set -euo pipefail

needs=(
    "cmd:cmake        cmake"
    "cmd:ninja        ninja-build"
    "cmd:g++          g++"
    "cmd:git          git"
    "cmd:nm           binutils"
    "cmd:node         nodejs"
    "cmd:npm          npm"
    "cmd:pkg-config   pkg-config"
    "cmd:qemu-x86_64  qemu-user"
    "cmd:dpkg-shlibdeps dpkg-dev"
    "file:/usr/include/gtest/gtest.h          libgtest-dev"
    "file:/usr/include/gmock/gmock.h          libgmock-dev"
    "file:/usr/include/benchmark/benchmark.h  libbenchmark-dev"
)

missing=()
for row in "${needs[@]}"; do
    read -r what package <<<"$row"
    case "$what" in
        cmd:*)  command -v "${what#cmd:}" >/dev/null 2>&1 || missing+=("$package") ;;
        file:*) [ -e "${what#file:}" ] || missing+=("$package") ;;
    esac
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
