#!/usr/bin/env bash
# The installed pkg-config file names the prefix's own library and header
# folders whatever the depth of the library folder: lib, lib64, and
# lib/x86_64-linux-gnu (GNUInstallDirs' library folder on Debian for the
# prefix /usr). The file is written as the install writes it.
#   pkgconfig_paths_test.sh VERSION
set -euo pipefail
version=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
failures=0
n=0
for libdir in lib lib64 lib/x86_64-linux-gnu; do
    n=$((n + 1))
    prefix=$work/prefix$n
    pcdir=$prefix/$libdir/pkgconfig
    mkdir -p "$pcdir" "$prefix/include"
    cmake -DOUT="$pcdir/qor_trainer.pc" -DLIBDIR="$libdir" -DVERSION="$version" -P "$here/configure_pkgconfig.cmake"
    got_lib=$(realpath -m "$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --variable=libdir qor_trainer)")
    got_include=$(realpath -m "$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --variable=includedir qor_trainer)")
    got_version=$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --modversion qor_trainer)
    if [ "$got_lib" = "$prefix/$libdir" ] && [ "$got_include" = "$prefix/include" ] && [ "$got_version" = "$version" ]; then
        echo "ok: $libdir"
    else
        echo "FAILED: $libdir: libdir $got_lib, includedir $got_include, version $got_version"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
