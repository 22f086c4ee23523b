#!/usr/bin/env bash
# Lists the release archives of scripts/release and checks them: each holds every file the
# README's release section promises, carries the project's version in its name (and the .deb in
# its control fields), and holds no path of the tree it was built in. The zip's DLLs get the
# export/import table check and the version resource check.
#
# Usage: tests/consumer/check-archives.sh [DIST]     (default build/dist)
set -u
cd "$(dirname "$0")/../.."
root=$PWD
dist="${1:-build/dist}"
version=$(sed -n 's/^project(tga_filter VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt"; exit 1; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

headers="flt_codes.h flt_exports.h flt_platform.h flt_records.h flt_version.h host_services.h
  kernel_host.h kernel_control.h"
common="lib/cmake/TgaFilter/TgaFilterConfig.cmake lib/cmake/TgaFilter/TgaFilterConfigVersion.cmake
  lib/cmake/TgaFilter/TgaFilterTargets.cmake lib/pkgconfig/tga_filter.pc
  share/doc/tga_filter/README.md share/doc/tga_filter/host-guide.md
  share/doc/tga_filter/examples/host_example.c"
for h in $headers; do common="$common include/tga_filter/$h"; done
linux="$common bin/tgahost lib/tga_filter/libtga.so lib/libhostkernel.so share/doc/tga_filter/tgahost.md"
windows="$common bin/tga.dll bin/hostkernel.dll lib/libhostkernel.dll.a lib/hostkernel.def"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check NAME FOLDER WANTED: the unpacked archive in FOLDER holds the WANTED files.
check() {
  local name="$1" folder="$2" wanted="$3" file
  for file in $wanted; do
    [ -f "$folder/$file" ] || fail "$name lacks $file"
  done
  # Paths of this tree, in any file; the docs' sample output may quote other trees.
  local leaks
  leaks=$(grep -rlF -e "$root/" "$folder" 2>/dev/null | grep -v '/share/doc/' || true)
  leaks="$leaks$(grep -rlF -e "$root/build/" "$folder" 2>/dev/null || true)"
  [ -z "$leaks" ] || fail "$name holds paths of the build tree: $leaks"
  echo "$name: $(find "$folder" -type f | wc -l) files, $(stat -c %s "$dist/$name") bytes"
  (cd "$folder" && find . -type f -printf '  %P  %s\n' | sort)
}

tgz="$dist/tga_filter-$version-linux-x86_64.tar.gz"
deb="$dist/tga-filter_${version}_amd64.deb"
zip="$dist/tga_filter-$version-win32.zip"

if [ -f "$tgz" ]; then
  mkdir "$work/tgz" && tar xzf "$tgz" -C "$work/tgz"
  check "$(basename "$tgz")" "$work/tgz/tga_filter-$version-linux-x86_64" "$linux"
else
  fail "no $tgz"
fi

if [ -f "$deb" ]; then
  dpkg-deb -x "$deb" "$work/deb"
  check "$(basename "$deb")" "$work/deb/usr" "$linux"
  [ "$(dpkg-deb -f "$deb" Package)" = tga-filter ] || fail "$deb: package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version)"
  echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
else
  fail "no $deb"
fi

if [ -f "$zip" ]; then
  mkdir "$work/zip" && (cd "$work/zip" && unzip -q "$root/$zip")
  folder="$work/zip/tga_filter-$version-win32"
  check "$(basename "$zip")" "$folder" "$windows"
  if [ -f "$folder/bin/tga.dll" ] && [ -f "$folder/bin/hostkernel.dll" ]; then
    scripts/check-dll-tables "$folder/bin/tga.dll" "$folder/bin/hostkernel.dll" || fail "DLL tables"
    scripts/check-dll-version "$version" "$folder/bin/tga.dll" "$folder/bin/hostkernel.dll" ||
      fail "DLL version resources"
  fi
else
  fail "no $zip"
fi

if [ "$failures" -gt 0 ]; then
  echo "check-archives: $failures check(s) failed"
  exit 1
fi
echo "check-archives: every promised file is there, version $version, no build paths"
