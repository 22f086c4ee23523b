#!/usr/bin/env bash
# Lists the release archives of scripts/release and checks them: each holds every file the
# README's release section promises, carries the project's version in its name (and the .deb
# packages in their control fields), and holds no path of the tree it was built in. The zip's
# DLLs get the export/import table check and the version resource check.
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
  kernel_host.h kernel_control.h tga_meaning.h"
doc=share/doc/tga-filter
common="lib/cmake/TgaFilter/TgaFilterConfig.cmake lib/cmake/TgaFilter/TgaFilterConfigVersion.cmake
  lib/cmake/TgaFilter/TgaFilterTargets.cmake lib/pkgconfig/tga_filter.pc
  $doc/host-guide.md $doc/examples/host_example.c $doc/examples/picture_band.c lib/libtgameaning.a"
for h in $headers; do common="$common include/tga_filter/$h"; done
linux="$common bin/tgahost lib/tga_filter/libtga.so lib/libhostkernel.so lib/libhostkernel.so.1
  $doc/README.md $doc/tgahost.md share/man/man1/tgahost.1.gz share/thumbnailers/tgahost.thumbnailer"
windows="$common LICENSE README.txt $doc/tgahost.txt bin/tga.dll bin/hostkernel.dll bin/tgahost.exe
  lib/libhostkernel.dll.a lib/hostkernel.lib lib/hostkernel.def
  bin/tgameaning.dll lib/tgameaning.lib lib/tgameaning.def lib/pkgconfig/tga_filter_dll.pc"
# The Debian packages: each with its machine-readable copyright and changelog.
debs="libhostkernel1 tga-filter tga-filter-dev"
# The Python module, built where Debian's python3-dev and pybind11-dev are, with its own package.
python_suffix=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))' 2>/dev/null)
python_include=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])' 2>/dev/null)
if [ -n "$python_suffix" ] && [ -f "$python_include/Python.h" ] && [ -d /usr/include/pybind11 ]; then
  for file in __init__.py pillow.py "_tga_filter$python_suffix"; do
    linux="$linux lib/python3/dist-packages/tga_filter/$file"
  done
  debs="$debs python3-tga-filter"
fi
# The gdk-pixbuf loader, in gdk-pixbuf's loader folder below the prefix, with its own package.
pixbuf_loaders=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0 2>/dev/null)
if [ -n "$pixbuf_loaders" ]; then
  linux="$linux ${pixbuf_loaders#/usr/}/libpixbufloader-tga_filter.so"
  debs="$debs tga-filter-gdk-pixbuf"
fi
debian="$linux"
for pkg in $debs; do debian="$debian share/doc/$pkg/copyright share/doc/$pkg/changelog.Debian.gz"; done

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
  local size=""
  [ -f "$dist/$name" ] && size=", $(stat -c %s "$dist/$name") bytes"
  echo "$name: $(find "$folder" -type f | wc -l) files$size"
  (cd "$folder" && find . -type f -printf '  %P  %s\n' | sort)
}

tgz="$dist/tga_filter-$version-linux-x86_64.tar.gz"
zip="$dist/tga_filter-$version-win32.zip"

if [ -f "$tgz" ]; then
  mkdir "$work/tgz" && tar xzf "$tgz" -C "$work/tgz"
  check "$(basename "$tgz")" "$work/tgz/tga_filter-$version-linux-x86_64" "$linux LICENSE"
  cmp -s LICENSE "$work/tgz/tga_filter-$version-linux-x86_64/LICENSE" || fail "$tgz: LICENSE differs"
  # tgahost(1) holds every command the tool lists, with its options, and points to the guide.
  tool_dir="$work/tgz/tga_filter-$version-linux-x86_64"
  page=$(zcat "$tool_dir/share/man/man1/tgahost.1.gz" 2>/dev/null)
  for command in $("$tool_dir/bin/tgahost" --help | sed -n 's/^  \([a-z][a-z]*\).*/\1/p'); do
    printf '%s\n' "$page" | grep -qx "\.SS $command" || fail "tgahost(1) lacks the command $command"
  done
  for section in EXAMPLES "SEE ALSO"; do
    printf '%s\n' "$page" | grep -q "^\.SH \"\?$section" || fail "tgahost(1) lacks $section"
  done
  printf '%s\n' "$page" | grep -q "host-guide" || fail "tgahost(1) does not name the guide"
else
  fail "no $tgz"
fi

# The three packages unpacked into one tree hold the tar.gz's files, LICENSE aside.
mkdir "$work/deb"
for pkg in $debs; do
  deb="$dist/${pkg}_${version}-1_amd64.deb"
  if [ -f "$deb" ]; then
    dpkg-deb -x "$deb" "$work/deb"
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "$deb: package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version)"
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, Depends: $(dpkg-deb -f "$deb" Depends)"
  else
    fail "no $deb"
  fi
done
check "the .deb packages" "$work/deb/usr" "$debian"
[ ! -e "$work/deb/usr/LICENSE" ] || fail "the .deb packages install /usr/LICENSE"

if [ -f "$zip" ]; then
  mkdir "$work/zip" && (cd "$work/zip" && unzip -q "$root/$zip")
  folder="$work/zip/tga_filter-$version-win32"
  check "$(basename "$zip")" "$folder" "$windows"
  if [ -f "$folder/bin/tga.dll" ] && [ -f "$folder/bin/hostkernel.dll" ]; then
    scripts/check-dll-tables "$folder/bin/tga.dll" "$folder/bin/hostkernel.dll" \
      "$folder/bin/tgameaning.dll" || fail "DLL tables"
    scripts/check-dll-version "$version" "$folder/bin/tga.dll" "$folder/bin/hostkernel.dll" \
      "$folder/bin/tgameaning.dll" ||
      fail "DLL version resources"
  fi
  # tgahost.exe runs from the unpacked zip alone: libpng, zlib and the C++ run-time linked in.
  if [ -f "$folder/bin/tgahost.exe" ]; then
    dlls=$(i686-w64-mingw32-objdump -p "$folder/bin/tgahost.exe" | sed -n 's/.*DLL Name: //p' | sort | tr '\n' ' ')
    echo "  tgahost.exe imports: $dlls"
    [ "$dlls" = "KERNEL32.dll hostkernel.dll msvcrt.dll " ] || fail "tgahost.exe needs $dlls"
  fi
else
  fail "no $zip"
fi

if [ "$failures" -gt 0 ]; then
  echo "check-archives: $failures check(s) failed"
  exit 1
fi
echo "check-archives: every promised file is there, version $version, no build paths"
