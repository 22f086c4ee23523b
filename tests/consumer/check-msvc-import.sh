#!/usr/bin/env bash
# The zip's import libraries in Microsoft's format, as an MSVC host uses them, without MSVC:
# clang for the i686 MSVC target and lld-link (Microsoft's object and library formats), run under
# Wine beside the zip's DLLs.
#
#   1. tests/consumer/msvc_host.c linked against hostkernel.lib alone (no C run-time): the
#      services must be imported by ordinal, as the plug-in imports them, and must work.
#   2. The guide's example host (host_example.c, which uses the kernel and the meaning library)
#      compiled by clang-cl as the zip's README compiles it with cl, TGA_MEANING_DLL defined,
#      and linked against hostkernel.lib and tgameaning.lib and the Universal C Run-time MSVC
#      builds use: it must import the meaning library's functions from tgameaning.dll and, on
#      the generated pictures and the corpus, print what the Linux example host prints and save
#      the same bytes.
#
# Usage: tests/consumer/check-msvc-import.sh ZIP   (the Wine prefix is $WINEPREFIX, default
#        build/mingw/wineprefix)
set -u
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. tests/consumer/inputs.sh
. tests/consumer/wine-check.sh

(cd "$work" && unzip -q "$root/$1") || fail "cannot unpack $1"
sdk=$(echo "$work"/*/)
mingw=/usr/i686-w64-mingw32
# The MinGW headers stand in for the Windows SDK's: this host needs only stdint.h and uchar.h.
clang --target=i686-pc-windows-msvc -ffreestanding -O1 -Wall -Werror -I"$sdk/include" \
  -isystem "$mingw/include" -c tests/consumer/msvc_host.c -o "$work/msvc_host.obj" ||
  fail "compiling for the MSVC target"
# kernel32 only for ExitProcess; the MinGW import library has no SafeSEH tables.
lld-link /nologo /safeseh:no /entry:start /subsystem:console /nodefaultlib \
  /out:"$work/msvc_host.exe" "$work/msvc_host.obj" "$sdk/lib/hostkernel.lib" \
  "$mingw/lib/libkernel32.a" || fail "lld-link cannot link against hostkernel.lib"
# "DLL" imports: ordinal:name per import from that DLL.
imports_from() {
  i686-w64-mingw32-objdump -p "$2" | sed -n "/DLL Name: $1/,/^\$/p" |
    awk 'NR > 2 && NF >= 3 { print $2 ":" $3 }' | tr '\n' ' '
}
imports=$(imports_from hostkernel.dll "$work/msvc_host.exe")
[ "$imports" = "135:<none> 137:<none> 0:kernelLiveBlocks " ] ||
  fail "msvc_host.exe imports from hostkernel.dll: $imports"
cp "$sdk/bin/hostkernel.dll" "$work/"
cmake/wine-run "$prefix" "$work/msvc_host.exe" || fail "msvc_host.exe failed under Wine ($?)"
echo "msvc: a host linked by lld-link against hostkernel.lib imports hostAlloc and hostFree by" \
  "ordinal (135, 137) and kernelLiveBlocks by name, and runs beside the zip's hostkernel.dll"

# --- 2. the example host, as the README's cl line builds it
clang_cl=$(command -v clang-cl clang-cl-14 | head -1)
[ -n "$clang_cl" ] || fail "no clang-cl (Debian package clang)"
# The MinGW headers again stand in for the Windows SDK's and the C run-time's: they need the
# compiler taken for GCC (-fgnuc-version) on x86 (_X86_), and declare the Universal C Run-time's
# functions with _UCRT. MinGW's libucrt.a stands in for ucrt.lib, and msvc_start.c for the
# start-up code of MSVC's own static libraries.
msvc_env=(--target=i686-pc-windows-msvc -fgnuc-version=4.2.1 /D_X86_ /D_UCRT
  /D__USE_MINGW_ANSI_STDIO=0 -imsvc "$mingw/include")
mkdir "$work/msvc"
# The README's line: cl /nologo /std:c11 /W4 /I include /DTGA_MEANING_DLL
#   /DTGA_EXAMPLE_PLUGIN=\"tga.dll\" host_example.c lib\hostkernel.lib lib\tgameaning.lib version.lib
"$clang_cl" "${msvc_env[@]}" /nologo /std:c11 /W4 /WX /O2 /I "$sdk/include" /DTGA_MEANING_DLL \
  '/DTGA_EXAMPLE_PLUGIN="tga.dll"' /c "$sdk/share/doc/tga-filter/examples/host_example.c" \
  /Fo"$work/msvc/host_example.obj" || fail "clang-cl cannot compile host_example.c"
"$clang_cl" "${msvc_env[@]}" /nologo /W4 /WX /O2 /c tests/consumer/msvc_start.c \
  /Fo"$work/msvc/msvc_start.obj" || fail "clang-cl cannot compile msvc_start.c"
lld-link /nologo /safeseh:no /entry:start /subsystem:console /nodefaultlib \
  /out:"$work/msvc/host_example.exe" "$work/msvc/host_example.obj" "$work/msvc/msvc_start.obj" \
  "$sdk/lib/hostkernel.lib" "$sdk/lib/tgameaning.lib" "$mingw/lib/libversion.a" \
  "$mingw/lib/libucrt.a" "$mingw/lib/libkernel32.a" ||
  fail "lld-link cannot link host_example.c against hostkernel.lib and tgameaning.lib"
exe="$work/msvc/host_example.exe"
meaning_imports=$(imports_from tgameaning.dll "$exe")
[[ "$meaning_imports" == *":tgaMeaningReadPath "* ]] ||
  fail "host_example.exe imports from tgameaning.dll: [$meaning_imports]"
dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' |
  grep -v '^api-ms-win-crt-' | sort | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll VERSION.dll hostkernel.dll tgameaning.dll " ] ||
  fail "host_example.exe needs $dlls (and the C run-time)"
cp "$sdk"/bin/tga.dll "$sdk"/bin/hostkernel.dll "$sdk"/bin/tgameaning.dll "$work/msvc/"

cmake --preset release >/dev/null || fail "configuring the release tree"
cmake --build --preset release --target host_example -j "$(jobs)" >/dev/null ||
  fail "building the native example host"
consumer_inputs "$work" msvc
mkdir "$work/saved-linux" "$work/saved-msvc"
build/release/tests/consumer/host_example --save-dir "$work/saved-linux" "${inputs[@]}" \
  >"$work/linux.txt" 2>/dev/null || fail "the native example host failed"
cmake/wine-run "$prefix" "$exe" --save-dir "$work/saved-msvc" "${inputs[@]}" 2>"$work/msvc.err" |
  tr -d '\r' >"$work/msvc.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] || { cat "$work/msvc.err"; fail "host_example.exe failed under Wine"; }
diff -q "$work/linux.txt" "$work/msvc.txt" >/dev/null ||
  { diff "$work/linux.txt" "$work/msvc.txt" | head -20; fail "host_example.exe reports other results"; }
diff -r -q "$work/saved-linux" "$work/saved-msvc" || fail "host_example.exe saved other bytes"
echo "msvc: host_example.c compiled by clang-cl and linked by lld-link against hostkernel.lib and" \
  "tgameaning.lib imports $(wc -w <<<"$meaning_imports") functions from tgameaning.dll and gives" \
  "the Linux example host's results under Wine: $(grep -c '^file ' "$work/linux.txt") files," \
  "$(grep -c '^row ' "$work/linux.txt") rows, $(find "$work/saved-msvc" -type f | wc -l) saved files"
