#!/usr/bin/env bash
# The DLL check: the example host built for Windows loads build/mingw/bin/tga.dll with
# LoadLibrary and GetProcAddress (nothing of the filter linked in) and, under Wine, probes,
# loads and saves back the corpus and the generated pictures; every line it prints (probe
# results, each row's checksum, each saved file's size and checksum) and every saved file must
# be what the Linux build's plug-in gives through the same host.
#
# Usage: tests/consumer/compare-with-dll.sh     (after the mingw preset is built; Wine prefix
#        from $WINEPREFIX, default build/mingw/wineprefix)
set -u
cd "$(dirname "$0")/../.."
. scripts/lib.sh
windows_host=build/mingw/bin/host_example.exe
[ -f "$windows_host" ] && [ -f build/mingw/bin/tga.dll ] || { echo "build the mingw preset first"; exit 1; }
prefix="${WINEPREFIX:-$PWD/build/mingw/wineprefix}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

cmake --preset release >/dev/null || fail "configuring the release tree"
cmake --build --preset release --target host_example -j "$(jobs)" >/dev/null ||
  fail "building the native example host"

/usr/bin/python3 tests/consumer/make_pictures.py "$work/pictures" || fail "generating pictures"
inputs=("$work"/pictures/*.tga)
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
if [ -d "$corpus" ]; then
  corpus=$(cd "$corpus" && pwd)
  mapfile -t found < <(find "$corpus" -name '*.tga' | sort)
  inputs+=("${found[@]}")
else
  echo "dll: no corpus at $corpus; generated pictures only"
fi

mkdir -p "$work/saved-linux" "$work/saved-windows"
build/release/tests/consumer/host_example --save-dir "$work/saved-linux" "${inputs[@]}" \
  >"$work/linux.txt" 2>/dev/null || fail "the native example host failed"
cmake/wine-run "$prefix" "$windows_host" --save-dir "$work/saved-windows" "${inputs[@]}" \
  2>"$work/windows.err" | tr -d '\r' >"$work/windows.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || { cat "$work/windows.err"; fail "the Windows example host failed"; }

diff -q "$work/linux.txt" "$work/windows.txt" >/dev/null ||
  { diff "$work/linux.txt" "$work/windows.txt" | head -20; fail "tga.dll reports other results"; }
diff -r -q "$work/saved-linux" "$work/saved-windows" || fail "tga.dll saved other bytes"
echo "dll: tga.dll through LoadLibrary under Wine: $(grep -c '^file ' "$work/linux.txt") files," \
  "$(grep -c '^row ' "$work/linux.txt") rows, $(find "$work/saved-windows" -type f | wc -l) saved files" \
  "($(du -cb "$work"/saved-windows/* | tail -1 | cut -f1) bytes), identical to the Linux build" \
  "($(tail -1 "$work/linux.txt"))"
