# Release: the archives built from clean build folders (scripts/release), their contents
# checked, the installed SDK used by a separate C project through find_package and through
# pkg-config, whose results must match the release tree's, and the Windows zip used the same
# way under Wine (its example host compiled against its headers and import library, run beside
# its DLLs).
. scripts/lib.sh
ensure_i386_architecture || exit 1
ensure_packages unzip dpkg-dev python3 wine wine32:i386 || { echo "package installation failed"; exit 1; }

scripts/release || exit 1
tests/consumer/check-archives.sh build/dist || exit 1
tests/consumer/check-installed-sdk.sh || exit 1

export WINEPREFIX="$PWD/build/mingw/wineprefix"
export WINEDEBUG=-all
cmake/wine-run "$WINEPREFIX" cmd /c exit 0 >/dev/null 2>&1 || { echo "Wine does not start"; exit 1; }
wineserver -p
trap 'wineserver -k 2>/dev/null' EXIT
tests/consumer/compare-with-dll.sh --zip "$(ls build/dist/tga_filter-*-win32.zip)"
