#!/usr/bin/env bash
# The zip's hostkernel.lib as an MSVC host uses it: tests/consumer/msvc_host.c compiled by clang
# for the i686 MSVC target and linked by lld-link (Microsoft's library and object formats)
# against hostkernel.lib, then run under Wine beside the zip's hostkernel.dll. The services must
# be imported by ordinal, as the plug-in imports them, and must work.
#
# Usage: tests/consumer/check-msvc-import.sh ZIP   (the Wine prefix is $WINEPREFIX, default
#        build/mingw/wineprefix)
set -u
cd "$(dirname "$0")/../.."
. tests/consumer/wine-check.sh

(cd "$work" && unzip -q "$root/$1") || fail "cannot unpack $1"
sdk=$(echo "$work"/*/)
# The MinGW headers stand in for the Windows SDK's: the host needs only stdint.h and uchar.h.
clang --target=i686-pc-windows-msvc -ffreestanding -O1 -Wall -Werror -I"$sdk/include" \
  -isystem /usr/i686-w64-mingw32/include -c tests/consumer/msvc_host.c -o "$work/msvc_host.obj" ||
  fail "compiling for the MSVC target"
# kernel32 only for ExitProcess; the MinGW import library has no SafeSEH tables.
lld-link /nologo /safeseh:no /entry:start /subsystem:console /nodefaultlib \
  /out:"$work/msvc_host.exe" "$work/msvc_host.obj" "$sdk/lib/hostkernel.lib" \
  /usr/i686-w64-mingw32/lib/libkernel32.a || fail "lld-link cannot link against hostkernel.lib"
imports=$(i686-w64-mingw32-objdump -p "$work/msvc_host.exe" |
  sed -n '/DLL Name: hostkernel.dll/,/^$/p' | awk 'NR > 2 && NF >= 3 { print $2 ":" $3 }' | tr '\n' ' ')
[ "$imports" = "135:<none> 137:<none> 0:kernelLiveBlocks " ] ||
  fail "msvc_host.exe imports from hostkernel.dll: $imports"
cp "$sdk/bin/hostkernel.dll" "$work/"
cmake/wine-run "$prefix" "$work/msvc_host.exe" || fail "msvc_host.exe failed under Wine ($?)"
echo "msvc: a host linked by lld-link against hostkernel.lib imports hostAlloc and hostFree by" \
  "ordinal (135, 137) and kernelLiveBlocks by name, and runs beside the zip's hostkernel.dll"
