#!/usr/bin/env bash
# The DLL check: the example host built for Windows loads build/mingw/bin/tga.dll with
# LoadLibrary and GetProcAddress (nothing of the filter linked in) and, under Wine, probes,
# loads and saves back the corpus and the generated pictures; every line it prints (probe
# results, each row's checksum, each saved file's size and checksum) and every saved file must
# be what the Linux build's plug-in gives through the same host.
#
# With --zip, the same through the release zip instead: the example host the zip ships is
# built against the zip's SDK with MinGW three ways (by hand with the import library, with the
# host guide's CMake snippet and find_package(TgaFilter), with pkg-config) and run beside the
# zip's DLLs; and twice more with the meaning library as tgameaning.dll (find_package's
# TgaFilter::meaning_dll, tga_filter_dll.pc).
#
# Usage: tests/consumer/compare-with-dll.sh [--zip ZIP]   (without --zip, after the mingw preset
#        is built; the Wine prefix is $WINEPREFIX, default build/mingw/wineprefix)
set -u
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. tests/consumer/inputs.sh
. tests/consumer/wine-check.sh

# The Windows hosts to compare: build/mingw's, or the zip's example built three ways.
windows_hosts=()
if [ "${1:-}" = --zip ]; then
  zip="$2"
  what="$(basename "$zip")"
  mkdir "$work/zip" "$work/windows"
  (cd "$work/zip" && unzip -q "$OLDPWD/$zip") || fail "cannot unpack $zip"
  sdk=$(echo "$work"/zip/*/)
  example="$sdk/share/doc/tga-filter/examples/host_example.c"
  cp "$sdk"/bin/tga.dll "$sdk"/bin/hostkernel.dll "$work/windows/"
  # By hand, as the zip's README shows for MinGW without CMake or pkg-config.
  i686-w64-mingw32-gcc -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror -I"$sdk/include" \
    -DTGA_EXAMPLE_PLUGIN='"tga.dll"' "$example" \
    -o "$work/windows/host_example.exe" "$sdk/lib/libtgameaning.a" "$sdk/lib/libhostkernel.dll.a" -lversion -static ||
    fail "building the zip's example host against the zip's SDK"
  windows_hosts+=("$work/windows/host_example.exe")
  # The host guide's CMake snippet (tests/consumer/project), with find_package(TgaFilter), into
  # WORK/NAME; more options for the project after NAME.
  with_cmake() {
    local name="$1"
    shift
    cmake -S tests/consumer/project -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$sdk" \
      -DCMAKE_FIND_ROOT_PATH="$sdk" -DHOST_EXAMPLE_SOURCE="$example" "$@" >"$work/$name.log" 2>&1 ||
      { cat "$work/$name.log"; fail "configuring the consumer project with MinGW ($*)"; }
    cmake --build "$work/$name" >"$work/$name.log" 2>&1 ||
      { cat "$work/$name.log"; fail "building the consumer project with MinGW against the zip ($*)"; }
    windows_hosts+=("$work/$name/host_example.exe")
  }
  # pkg-config with the zip's PC file (tga_filter or tga_filter_dll), into WORK/NAME beside
  # copies of the DLLs named after it.
  with_pkg_config() {
    local name="$1" pc="$2" dll
    shift 2
    mkdir "$work/$name"
    for dll in "$@"; do cp "$sdk/bin/$dll" "$work/$name/"; done
    # shellcheck disable=SC2016
    PKG_CONFIG_PATH="$sdk/lib/pkgconfig" PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" sh -c '
      i686-w64-mingw32-gcc -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags "$3") \
        -DTGA_EXAMPLE_PLUGIN="\"tga.dll\"" "$1" -o "$2" $(pkg-config --libs "$3") -static' \
      sh "$example" "$work/$name/host_example.exe" "$pc" ||
      fail "building with MinGW and $pc.pc against the zip"
    windows_hosts+=("$work/$name/host_example.exe")
  }
  with_cmake with-cmake
  with_pkg_config with-pkg-config tga_filter tga.dll hostkernel.dll
  # The meaning library as tgameaning.dll (through tgameaning.lib, which MinGW's ld reads too):
  # with find_package's TgaFilter::meaning_dll, and with tga_filter_dll.pc.
  with_cmake with-cmake-dll -DMEANING_DLL=ON
  with_pkg_config with-pkg-config-dll tga_filter_dll tga.dll hostkernel.dll tgameaning.dll
  for host in "$work/with-cmake-dll/host_example.exe" "$work/with-pkg-config-dll/host_example.exe"; do
    i686-w64-mingw32-objdump -p "$host" | grep -q "DLL Name: tgameaning.dll" ||
      fail "$host does not import from tgameaning.dll"
  done
else
  what="build/mingw/bin/tga.dll"
  windows_hosts+=(build/mingw/bin/host_example.exe)
  [ -f "${windows_hosts[0]}" ] && [ -f build/mingw/bin/tga.dll ] || fail "build the mingw preset first"
fi

cmake --preset release >/dev/null || fail "configuring the release tree"
cmake --build --preset release --target host_example -j "$(jobs)" >/dev/null ||
  fail "building the native example host"

consumer_inputs "$work" dll

mkdir -p "$work/saved-linux"
build/release/tests/consumer/host_example --save-dir "$work/saved-linux" "${inputs[@]}" \
  >"$work/linux.txt" 2>/dev/null || fail "the native example host failed"
for windows_host in "${windows_hosts[@]}"; do
  rm -rf "$work/saved-windows" && mkdir "$work/saved-windows"
  cmake/wine-run "$prefix" "$windows_host" --save-dir "$work/saved-windows" "${inputs[@]}" \
    2>"$work/windows.err" | tr -d '\r' >"$work/windows.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { cat "$work/windows.err"; fail "$windows_host failed"; }
  diff -q "$work/linux.txt" "$work/windows.txt" >/dev/null ||
    { diff "$work/linux.txt" "$work/windows.txt" | head -20; fail "$windows_host: tga.dll reports other results"; }
  diff -r -q "$work/saved-linux" "$work/saved-windows" || fail "$windows_host: tga.dll saved other bytes"
done
echo "dll: $what through LoadLibrary under Wine (example host builds: ${#windows_hosts[@]}):" \
  "$(grep -c '^file ' "$work/linux.txt") files," \
  "$(grep -c '^row ' "$work/linux.txt") rows, $(find "$work/saved-windows" -type f | wc -l) saved files" \
  "($(du -cb "$work"/saved-windows/* | tail -1 | cut -f1) bytes), identical to the Linux build" \
  "($(tail -1 "$work/linux.txt"))"
