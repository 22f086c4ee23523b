#!/usr/bin/env bash
# The DLL check: the example host built for Windows loads build/mingw/bin/tga.dll with
# LoadLibrary and GetProcAddress (nothing of the filter linked in) and, under Wine, probes,
# loads and saves back the corpus and the generated pictures; every line it prints (probe
# results, each row's checksum, each saved file's size and checksum) and every saved file must
# be what the Linux build's plug-in gives through the same host.
#
# With --zip, the same through the release zip instead: the example host the zip ships is
# compiled against the zip's headers and import library and run beside the zip's DLLs.
#
# Usage: tests/consumer/compare-with-dll.sh [--zip ZIP]   (without --zip, after the mingw preset
#        is built; the Wine prefix is $WINEPREFIX, default build/mingw/wineprefix)
set -u
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. tests/consumer/inputs.sh
prefix="${WINEPREFIX:-$PWD/build/mingw/wineprefix}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

if [ "${1:-}" = --zip ]; then
  zip="$2"
  what="$(basename "$zip")"
  mkdir "$work/zip" "$work/windows"
  (cd "$work/zip" && unzip -q "$OLDPWD/$zip") || fail "cannot unpack $zip"
  sdk=$(echo "$work"/zip/*/)
  cp "$sdk"/bin/tga.dll "$sdk"/bin/hostkernel.dll "$work/windows/"
  i686-w64-mingw32-gcc -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror -I"$sdk/include" \
    -DTGA_EXAMPLE_PLUGIN='"tga.dll"' "$sdk/share/doc/tga-filter/examples/host_example.c" \
    -o "$work/windows/host_example.exe" "$sdk/lib/libhostkernel.dll.a" -lversion -static ||
    fail "building the zip's example host against the zip's SDK"
  windows_host="$work/windows/host_example.exe"
else
  what="build/mingw/bin/tga.dll"
  windows_host=build/mingw/bin/host_example.exe
  [ -f "$windows_host" ] && [ -f build/mingw/bin/tga.dll ] || fail "build the mingw preset first"
fi

cmake --preset release >/dev/null || fail "configuring the release tree"
cmake --build --preset release --target host_example -j "$(jobs)" >/dev/null ||
  fail "building the native example host"

consumer_inputs "$work" dll

mkdir -p "$work/saved-linux" "$work/saved-windows"
build/release/tests/consumer/host_example --save-dir "$work/saved-linux" "${inputs[@]}" \
  >"$work/linux.txt" 2>/dev/null || fail "the native example host failed"
cmake/wine-run "$prefix" "$windows_host" --save-dir "$work/saved-windows" "${inputs[@]}" \
  2>"$work/windows.err" | tr -d '\r' >"$work/windows.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || { cat "$work/windows.err"; fail "the Windows example host failed"; }

diff -q "$work/linux.txt" "$work/windows.txt" >/dev/null ||
  { diff "$work/linux.txt" "$work/windows.txt" | head -20; fail "tga.dll reports other results"; }
diff -r -q "$work/saved-linux" "$work/saved-windows" || fail "tga.dll saved other bytes"
echo "dll: $what through LoadLibrary under Wine: $(grep -c '^file ' "$work/linux.txt") files," \
  "$(grep -c '^row ' "$work/linux.txt") rows, $(find "$work/saved-windows" -type f | wc -l) saved files" \
  "($(du -cb "$work"/saved-windows/* | tail -1 | cut -f1) bytes), identical to the Linux build" \
  "($(tail -1 "$work/linux.txt"))"
