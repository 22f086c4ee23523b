#!/usr/bin/env bash
# Cross-builds libpng for 32-bit Windows (MinGW-w64 i686) from Debian's own source package, over
# Debian's zlib for MinGW (libz-mingw-w64-dev), for tgahost.exe. Debian ships no MinGW libpng.
#
# The result is a static libpng in build/mingw-deps/ (include/, lib/), which cmake/mingw-i686.cmake
# adds to the search path. It is kept between runs: a second run with the same Debian source
# version does nothing. Adds a deb-src line for the system's Debian release when apt has none.
#
# Usage: cmake/mingw-libpng.sh            (from the repository root)
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

deps="$PWD/build/mingw-deps"
ensure_packages g++-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev cmake ninja-build \
  dpkg-dev xz-utils || { echo "package installation failed"; exit 1; }

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if ! apt-cache showsrc libpng1.6 >/dev/null 2>&1 || [ -z "$(apt-cache showsrc libpng1.6 2>/dev/null)" ]; then
  . /etc/os-release
  echo "mingw-libpng: adding Debian's source packages for $VERSION_CODENAME to apt"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' \
    http://deb.debian.org/debian "$VERSION_CODENAME $VERSION_CODENAME-updates" "$keyring" \
    http://deb.debian.org/debian-security "$VERSION_CODENAME-security" "$keyring" |
    $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
fi

# The newest source version this machine can fetch (a mirror may lack the security pool); the
# cached build is reused when it is that version.
work="$PWD/build/mingw-deps-work"
rm -rf "$work"
mkdir -p "$work"
version=""
for candidate in $(apt-cache showsrc libpng1.6 | sed -n 's/^Version: //p' | sort -rV); do
  if [ -f "$deps/.libpng-$candidate" ] && [ -f "$deps/lib/libpng.a" ]; then
    echo "mingw-libpng: libpng $candidate for MinGW already built in $deps"
    rm -rf "$work"
    exit 0
  fi
  # apt checks the files against the signed source index; dpkg-source, without Debian's keyring,
  # warns that it cannot check the .dsc's own signature.
  if (cd "$work" && apt-get source -q --download-only "libpng1.6=$candidate" >/dev/null 2>&1); then
    version=$candidate
    break
  fi
  rm -rf "${work:?}"/*
done
[ -n "$version" ] || { echo "mingw-libpng: cannot fetch Debian's source package libpng1.6"; exit 1; }
echo "mingw-libpng: cross-building libpng $version from Debian's source package"
(cd "$work" && dpkg-source -x ./*.dsc source >/dev/null 2>&1) || { echo "mingw-libpng: cannot unpack"; exit 1; }
rm -rf "$deps"
mkdir -p "$deps"
cmake -S "$work/source" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$deps" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON \
  -DZLIB_LIBRARY=/usr/i686-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/i686-w64-mingw32/include \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$(jobs)" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
cmake --install "$work/build" >/dev/null
touch "$deps/.libpng-$version"
rm -rf "$work"
echo "mingw-libpng: libpng $version in $deps"
