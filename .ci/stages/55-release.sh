# Release: the archives built from clean build folders (scripts/release), their contents
# checked, the installed SDK used by a separate C project through find_package and through
# pkg-config, whose results must match the release tree's, and the Windows zip used the same
# way under Wine (its example host built against its headers and import library with MinGW, by
# hand, with find_package and with pkg-config, run beside its DLLs; its tgahost.exe against the
# Linux tool; a host linked by lld-link against its hostkernel.lib, and the example host
# compiled by clang-cl as the README's cl line says and linked by lld-link against its
# hostkernel.lib and tgameaning.lib, against the Linux one). lintian checks the Debian
# packages. The guide's example host is built against the installed SDK and its pictures compared
# with the installed tgahost's.
. scripts/lib.sh
ensure_i386_architecture || exit 1
# lintian: Debian's package checker; python3-pil and pkg-config: the example host's check against
# the installed SDK; clang and lld: MSVC-format compiles (clang, clang-cl) and links, to try
# hostkernel.lib and tgameaning.lib without MSVC; python3-dev and pybind11-dev: the
# python3-tga-filter package.
ensure_packages unzip dpkg-dev python3 python3-pil pkg-config wine wine32:i386 lintian clang lld \
  python3-dev pybind11-dev ||
  { echo "package installation failed"; exit 1; }

scripts/release || exit 1
tests/consumer/check-archives.sh build/dist || exit 1

# The Debian packages as Debian's own checker sees them: any error fails the stage, and so do the
# warnings a package must not have (the rest are printed).
echo "lintian:"
lintian --display-info build/dist/*.deb 2>&1 | grep -v "running with root privileges" >build/dist/lintian.txt
status=${PIPESTATUS[0]}
sed 's/^/  /' build/dist/lintian.txt
# Exit status 1: errors; anything else but 0: lintian did not run.
[ "$status" -eq 0 ] || { echo "lintian: status $status (errors, or it could not run)"; exit 1; }
grep -q '^E: ' build/dist/lintian.txt && { echo "lintian reports errors"; exit 1; }
for tag in no-copyright-file no-changelog malformed-contact lacks-ldconfig-trigger \
  extended-description-is-empty shared-library-lacks-version package-name-doesnt-match-sonames \
  no-manual-page maintscript-calls-ldconfig binary-without-manpage; do
  grep -q " $tag" build/dist/lintian.txt && { echo "lintian reports $tag"; exit 1; }
done
tests/consumer/check-installed-sdk.sh || exit 1
# The guide's example host as the installed SDK ships it, against the tgahost it installs.
sdk=$(mktemp -d)
trap 'rm -rf "$sdk"' EXIT
cmake --install build/package --prefix "$sdk" >/dev/null || { echo "cmake --install failed"; exit 1; }
cmake --build --preset release --target example_pam_pictures -j "$(jobs)" >/dev/null ||
  { echo "building the example host's test pictures failed"; exit 1; }
TGA_SDK_PREFIX="$sdk" bash tests/consumer/example_pam_check.sh build/release || exit 1

export WINEPREFIX="$PWD/build/mingw/wineprefix"
export WINEDEBUG=-all
cmake/wine-run "$WINEPREFIX" cmd /c exit 0 >/dev/null 2>&1 || { echo "Wine does not start"; exit 1; }
wineserver -p
trap 'wineserver -k 2>/dev/null; rm -rf "$sdk"' EXIT
zip="$(ls build/dist/tga_filter-*-win32.zip)"
tests/consumer/compare-with-dll.sh --zip "$zip" || exit 1
tests/consumer/check-msvc-import.sh "$zip" || exit 1
tests/consumer/compare-tool-windows.sh --zip "$zip"
