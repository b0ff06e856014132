#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine, when it is missing.
#   scripts/setup.sh [windows] [fuzz]
# Always what the build, its tests and its Debian package need; `windows`
# adds the cross compiler, wine and NSIS of the Windows build, `fuzz` clang with
# the sanitizer and libFuzzer runtimes of scripts/fuzz.sh.
#
# Each row: what must be there (a command, a file, or an installed package),
# and the Debian packages that bring it. Node.js from another source often
# carries npm itself, so commands are checked rather than package names.
set -euo pipefail

needs=(
    "cmd:cmake        cmake"
    "cmd:ninja        ninja-build"
    "cmd:g++          g++"
    "cmd:git          git"            # scripts/fetch-llama.sh clones llama.cpp
    "cmd:nm           binutils"       # the export check of tests/stage
    "cmd:node         nodejs"         # npm fetches llama.cpp
    "cmd:npm          npm"
    "cmd:pkg-config   pkg-config"     # tests/install builds a host with it
    "cmd:qemu-x86_64  qemu-user"      # the portable build on other CPUs (tests/stage, tests/install)
    "cmd:dpkg-shlibdeps dpkg-dev"     # cpack -G DEB
    "cmd:bc           bc"             # the ratios of the benchmarks in bench/portable
    # GoogleTest; it brings /usr/src/googletest, which the Windows build compiles
    "file:/usr/include/gtest/gtest.h  libgtest-dev"
)
for group in "$@"; do
    case "$group" in
        windows) needs+=("cmd:x86_64-w64-mingw32-g++-posix mingw-w64"
                         "cmd:wine         wine64 wine"
                         "cmd:makensis     nsis") ;;   # the installer, cpack -G NSIS
        fuzz)    needs+=("cmd:clang++-14   clang-14"
                         "pkg:libclang-rt-14-dev  libclang-rt-14-dev") ;;
        *)       echo "usage: setup.sh [windows] [fuzz]" >&2; exit 2 ;;
    esac
done

missing=()
for row in "${needs[@]}"; do
    read -r what packages <<<"$row"
    case "$what" in
        cmd:*)  command -v "${what#cmd:}" >/dev/null 2>&1 && continue ;;
        file:*) [ -e "${what#file:}" ] && continue ;;
        # installed, not merely known to dpkg (a removed package keeps its entry)
        pkg:*)  [ "$(dpkg-query -W -f='${Status}' "${what#pkg:}" 2>/dev/null)" = "install ok installed" ] && continue ;;
    esac
    read -r -a row_packages <<<"$packages"
    missing+=("${row_packages[@]}")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
