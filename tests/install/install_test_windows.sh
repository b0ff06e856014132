#!/usr/bin/env bash
# The Windows build installed and packed, as a Windows host sees it:
# cmake --install into a temporary prefix, then the layout, the DLLs' and
# programs' imports (Windows' own DLLs and ours only), the version in the
# files' properties, the CMake package's target, and the small C host of
# tests/install built with mingw once through pkg-config and once through
# find_package, both run under wine on a model from a folder elsewhere with
# the prefix's bin on PATH (nothing copied by hand). Then cpack -G ZIP: the
# package holds the same tree, and an installed program runs from the
# unpacked folder; and cpack -G NSIS: the installer, run silently under
# wine, installs the same tree, and its uninstaller removes it.
#   install_test_windows.sh BUILD_DIR HOST_SOURCE_DIR MODEL CHAT_MODEL VERSION NATIVE(ON|OFF)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 host_src=$2 model=$3 chat_model=$4 version=$5 native=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-wininst.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }
wine_run() { bash "$root/scripts/wine-run.sh" "$build/wine-prefix" "$@"; }
# a Unix path as wine's Z: drive sees it
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# standard output of a Windows program, without the CR of its line ends
no_cr() { tr -d '\r' <"$1"; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

# --- the layout
modules=bin/qor_trainer-$version
for f in include/qor_trainer.h bin/libqor_trainer.dll lib/libqor_trainer.dll.a \
         lib/pkgconfig/qor_trainer.pc lib/cmake/qor_trainer/qor_trainerConfig.cmake \
         lib/cmake/qor_trainer/qor_trainerConfigVersion.cmake \
         bin/qor-stage-server.exe bin/qor-pipeline.exe bin/qor-chat.exe bin/qor-train.exe; do
    [ -f "$prefix/$f" ] || fail "missing $f"
done
if [ "$native" != ON ]; then
    [ -f "$prefix/bin/qor_ggml-base.dll" ] || fail "missing bin/qor_ggml-base.dll"
    [ -f "$prefix/$modules/ggml-cpu-sse42.dll" ] || fail "the CPU modules are not in $modules"
fi
# the build-tree tools stay out, and no import library but the one a host links
for f in bin/qor-make-model.exe bin/qor-split-demo.exe lib/libqor_ggml-base.dll.a; do
    [ ! -e "$prefix/$f" ] || fail "$f should not be installed"
done
echo "installed:"
(cd "$prefix" && find . -type f | sed 's|^\./|  |' | sort | sed -E "s|^(  $modules/).*|\1...|" | uniq -c |
    sed -E 's/^ *1 //; s/^ *([0-9]+) (.*)/\2 (\1 files)/')

# --- imports: Windows' own DLLs, and ours from the same prefix
windows_dlls='^(kernel32|msvcrt|ws2_32|advapi32|shell32|user32|ntdll|bcrypt|ole32|api-ms-win-.*)\.dll$'
checked=0
while IFS= read -r -d '' file; do
    # every DLL and program imports something (kernel32 at least): an empty
    # list means objdump failed, not that the file is clean
    dlls=$(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p') || fail "objdump -p ${file#"$prefix/"}"
    [ -n "$dlls" ] || fail "objdump lists no imports of ${file#"$prefix/"}"
    checked=$((checked + 1))
    while read -r dll; do
        lower=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
        if [[ $lower =~ $windows_dlls ]]; then
            continue
        fi
        case $dll in
            libqor_trainer.dll | qor_ggml-base.dll) [ -f "$prefix/bin/$dll" ] || fail "${file#"$prefix/"} imports $dll, not installed" ;;
            *) fail "${file#"$prefix/"} imports $dll, neither Windows' own nor ours" ;;
        esac
    done <<<"$dlls"
done < <(find "$prefix" -type f \( -name '*.dll' -o -name '*.exe' \) -print0)
[ "$checked" -gt 0 ] || fail "no DLL or program found to check the imports of"
echo "imports of $checked files: Windows' own DLLs and ours only"

# --- the version in the files' properties
for f in libqor_trainer.dll qor-stage-server.exe qor-pipeline.exe qor-chat.exe qor-train.exe; do
    resources=$(x86_64-w64-mingw32-windres --input-format=coff -O rc -i "$prefix/bin/$f")
    for want in "FILEVERSION ${version//./, }, 0" "VALUE \"ProductVersion\", \"$version\"" \
                "VALUE \"OriginalFilename\", \"$f\""; do
        grep -qF "$want" <<<"$resources" || { echo "$resources"; fail "$f: no $want in its version resource"; }
    done
done
echo "version resources: $version"

# --- the host, built two ways against the prefix
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig # the prefix alone, none of the build machine's .pc files
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
[ "$(pkg-config --modversion qor_trainer)" = "$version" ] || fail "pkg-config version"
mkdir -p "$work/host-pc"
# shellcheck disable=SC2046
x86_64-w64-mingw32-gcc -o "$work/host-pc/host.exe" "$host_src/host.c" $(pkg-config --cflags --libs qor_trainer) \
    || fail "building the host with pkg-config"

cat >"$work/toolchain.cmake" <<EOF
include("$root/cmake/mingw-w64-x86_64.cmake")
list(APPEND CMAKE_FIND_ROOT_PATH "$prefix")
EOF
cmake -S "$host_src" -B "$work/host-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log"; fail "configuring the host with find_package"; }
cmake --build "$work/host-build" >"$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log"; fail "building the host with find_package"; }
# the imported target: the DLL to run, the import library to link
{ read -r location; read -r linker_file; } <"$work/host-build/qor_trainer_files.txt"
[ "$location" = "$prefix/bin/libqor_trainer.dll" ] || fail "the imported target's location is $location"
[ "$linker_file" = "$prefix/lib/libqor_trainer.dll.a" ] || fail "the imported target's import library is $linker_file"

# run from a folder of its own, the prefix's bin on PATH: Windows finds the
# DLL and ggml-base there, and the DLL its modules beside its own file
mkdir -p "$work/elsewhere"
cd "$work/elsewhere"
export WINEPATH
WINEPATH=$(windows_path "$prefix/bin")
# the model from a folder named with a letter the ANSI code page holds as a
# byte that is no UTF-8: the host passes its path on as UTF-8
mkdir -p "$work/modèles ö"
cp "$model" "$work/modèles ö/"
model_here="$work/modèles ö/$(basename "$model")"
wine_run "$work/host-pc/host.exe" "$model_here" >"$work/pc.out" 2>"$work/pc.err" || { cat "$work/pc.err"; fail "the pkg-config host failed"; }
wine_run "$work/host-build/host.exe" "$model_here" >"$work/cm.out" 2>"$work/cm.err" || { cat "$work/cm.err"; fail "the find_package host failed"; }
no_cr "$work/pc.out"
grep -q '^tokens: [0-9]' "$work/pc.out" || fail "no tokens"
grep -q 'backend log texts: routed' "$work/pc.out" || fail "the log callback got nothing"
[ ! -s "$work/pc.err" ] || { cat "$work/pc.err"; fail "the host wrote to standard error"; }
cmp -s "$work/pc.out" "$work/cm.out" || fail "the two hosts differ"
# the same tokens as the build tree's own split demo (two windows cut at layer 1)
expected=$(wine_run "$build/bin/qor-split-demo.exe" --model "$model" --cut 1 --tokens 6 --threads 2 --prompt "Once upon a time" |
           tr -d '\r' | sed -n 's/^two windows: //p') || fail "qor-split-demo.exe"
[ -n "$expected" ] || fail "qor-split-demo.exe printed no tokens"
[ "$(no_cr "$work/pc.out" | sed -n 's/^tokens: //p')" = "$expected" ] || fail "the host's tokens are not the split demo's ($expected)"
echo "pkg-config and find_package hosts: the split demo's tokens"

# without the modules folder beside the DLL, the host fails and says so
if [ "$native" != ON ]; then
    mv "$prefix/$modules" "$work/modules-away"
    status=0
    wine_run "$work/host-pc/host.exe" "$model" >"$work/none.out" 2>"$work/none.err" || status=$?
    mv "$work/modules-away" "$prefix/$modules"
    [ "$status" -ne 0 ] || fail "the host ran without its modules folder"
    grep -q '^host: .' "$work/none.err" || { cat "$work/none.err"; fail "no error message without the modules folder"; }
    echo "without $modules: $(no_cr "$work/none.err" | head -n 1)"
fi

# --- the package: the installed tree in one folder, which runs once unpacked
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack -G ZIP"; }
zip_file=$work/package/qor-trainer-$version-win64.zip
[ -f "$zip_file" ] || { ls "$work/package"; fail "no qor-trainer-$version-win64.zip"; }
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip_file") || fail "unpacking $zip_file"
unpacked=$work/unpacked/qor-trainer-$version-win64
diff <(cd "$prefix" && find . -type f | sort) <(cd "$unpacked" && find . -type f | sort) \
    || fail "the package and the installed tree hold different files"
echo "package: $(basename "$zip_file"), the installed tree"

unset WINEPATH
printf 'Hello there\n' | wine_run "$unpacked/bin/qor-chat.exe" --model "$chat_model" --threads 1 --max-tokens 4 \
    >"$work/chat.out" 2>"$work/chat.err" || { cat "$work/chat.out" "$work/chat.err"; fail "qor-chat.exe from the unpacked package"; }
grep -q '^layers: all [0-9]* on the CPU' <<<"$(no_cr "$work/chat.out")" || { cat "$work/chat.out"; fail "qor-chat.exe did not load the model"; }
echo "qor-chat.exe from the unpacked package: $(no_cr "$work/chat.out" | head -n 1)"

# --- the installer: a silent install into a folder of the test's own holds
# the same tree and its uninstaller; a silent uninstall takes the tree away
command -v makensis >/dev/null 2>&1 || fail "no makensis (scripts/build-windows.sh installs nsis)"
cpack -G NSIS --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/nsis.log" 2>&1 \
    || { cat "$work/nsis.log"; fail "cpack -G NSIS"; }
installer=$work/package/qor-trainer-$version-win64.exe
[ -f "$installer" ] || { ls "$work/package"; fail "no qor-trainer-$version-win64.exe"; }
target=$work/installed/qor
wine_run "$installer" /S "/D=$(windows_path "$target")" 2>"$work/installer.err" \
    || { cat "$work/installer.err"; fail "the installer failed"; }
diff <( (cd "$prefix" && find . -type f; echo ./Uninstall.exe) | sort) <(cd "$target" && find . -type f | sort) \
    || fail "the installer's tree and the installed tree hold different files"
wine_run "$target/bin/qor-chat.exe" --help >"$work/help.out" 2>&1 || { cat "$work/help.out"; fail "qor-chat.exe --help"; }
grep -q '^usage: qor-chat --model' <<<"$(no_cr "$work/help.out")" || { cat "$work/help.out"; fail "qor-chat.exe --help gave no usage"; }
# _?= runs the uninstaller in place and waits for it; it leaves itself behind
wine_run "$target/Uninstall.exe" /S "_?=$(windows_path "$target")" 2>"$work/uninstall.err" \
    || { cat "$work/uninstall.err"; fail "the uninstaller failed"; }
left=$(cd "$target" && find . -type f | sort)
[ "$left" = "./Uninstall.exe" ] || fail "the uninstaller left: $left"
echo "installer: $(basename "$installer"), the installed tree; qor-chat.exe --help runs; the uninstaller removes it"
echo "installed tree, packages and hosts: fine"
