#!/usr/bin/env bash
# cmake --install into a temporary prefix, then what a host build sees there:
# the file layout and SONAME, programs that run with no LD_LIBRARY_PATH, and
# a small C host built once with pkg-config and once with find_package, both
# run on a model (and, with qemu, on a CPU without AVX-512).
#   install_test.sh BUILD_DIR HOST_SOURCE_DIR MODEL VERSION NATIVE(ON|OFF)
set -euo pipefail
build=$1 host_src=$2 model=$3 version=$4 native=$5
major=${version%%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

for f in include/qor_trainer.h lib/libqor_trainer.so.$version lib/pkgconfig/qor_trainer.pc \
         lib/cmake/qor_trainer/qor_trainerConfig.cmake lib/cmake/qor_trainer/qor_trainerConfigVersion.cmake \
         bin/qor-stage-server bin/qor-pipeline bin/qor-chat bin/qor-train; do
    [ -f "$prefix/$f" ] || fail "missing $f"
done
[ "$(readlink "$prefix/lib/libqor_trainer.so.$major")" = "libqor_trainer.so.$version" ] || fail "no libqor_trainer.so.$major link"
[ -L "$prefix/lib/libqor_trainer.so" ] || fail "no libqor_trainer.so link"
grep -q "SONAME.*\[libqor_trainer.so.$major\]" <<<"$(readelf -d "$prefix/lib/libqor_trainer.so.$version")" || fail "SONAME is not libqor_trainer.so.$major"
if [ "$native" != ON ]; then
    ls "$prefix/lib/qor_trainer-$version"/libggml-cpu-sse42.so "$prefix/lib/qor_trainer-$version"/libqor_ggml-base.so >/dev/null \
        || fail "the CPU modules are not in lib/qor_trainer-$version"
fi
grep -q 'RUNPATH.*\$ORIGIN/../lib' <<<"$(readelf -d "$prefix/bin/qor-chat")" || fail "qor-chat has no RUNPATH \$ORIGIN/../lib"
for p in qor-chat qor-train qor-pipeline; do
    "$prefix/bin/$p" --help >/dev/null || fail "$p --help does not run from the prefix"
done

# the host, built two ways
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion qor_trainer)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -o "$work/host-pc" "$host_src/host.c" $(pkg-config --cflags --libs qor_trainer) -Wl,-rpath,"$prefix/lib" \
    || fail "building the host with pkg-config"
cmake -S "$host_src" -B "$work/host-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log"; fail "configuring the host with find_package"; }
cmake --build "$work/host-build" >"$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log"; fail "building the host with find_package"; }
{ read -r location; read -r linker_file; } <"$work/host-build/qor_trainer_files.txt"
[ "$location" = "$prefix/lib/libqor_trainer.so.$version" ] && [ "$linker_file" = "$location" ] \
    || fail "the imported target names $location and $linker_file"

"$work/host-pc" "$model" >"$work/pc.out" 2>"$work/pc.err" || { cat "$work/pc.err"; fail "the pkg-config host failed"; }
"$work/host-build/host" "$model" >"$work/cm.out" 2>"$work/cm.err" || { cat "$work/cm.err"; fail "the find_package host failed"; }
cat "$work/pc.out"
grep -q '^tokens: [0-9]' "$work/pc.out" || fail "no tokens"
grep -q 'backend log texts: routed' "$work/pc.out" || fail "the log callback got nothing"
[ ! -s "$work/pc.err" ] || { cat "$work/pc.err"; fail "the host wrote to standard error"; }
cmp -s "$work/pc.out" "$work/cm.out" || fail "the two hosts differ"
if [ "$native" != ON ] && ! command -v qemu-x86_64 >/dev/null 2>&1; then
    echo "qemu-x86_64 is missing (scripts/setup.sh installs qemu-user): the host on a CPU without AVX-512 is left out"
elif [ "$native" != ON ]; then
    qemu-x86_64 -cpu max "$work/host-pc" "$model" >"$work/qemu.out" 2>&1 || { cat "$work/qemu.out"; fail "the host under qemu -cpu max"; }
    cmp -s "$work/pc.out" "$work/qemu.out" || { cat "$work/qemu.out"; fail "qemu -cpu max gives other tokens"; }
    echo "qemu -cpu max: the same tokens"
fi
echo "installed tree, pkg-config and find_package hosts: fine"
