# 32-bit Windows: tga.dll, the stand-in hostkernel.dll and tgahost.exe cross-built with MinGW-w64
# (libpng cross-built once from Debian's source package, kept in build/mingw-deps), the DLLs'
# export and import tables and version resources checked, the unit tests run under Wine, the
# example host run through tga.dll against the Linux build, and tgahost.exe run on the corpus
# against the Linux tgahost (headless, in a Wine prefix of the build's own:
# build/mingw/wineprefix).
. scripts/lib.sh

ensure_i386_architecture || exit 1
ensure_packages g++-mingw-w64-i686 g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 \
  python3 python3-pil libz-mingw-w64-dev llvm ||
  { echo "package installation failed"; exit 1; }

export WINEPREFIX="$PWD/build/mingw/wineprefix"
export WINEDEBUG=-all
# The corpus tests look here first; Wine hands Unix paths like this one to the tests as they are.
if [ -z "${TGA_CORPUS_DIR:-}" ] && [ -d ../shared/corpus ]; then
  TGA_CORPUS_DIR="$(cd ../shared/corpus && pwd)"
  export TGA_CORPUS_DIR
fi

cmake/mingw-libpng.sh || exit 1
cmake --preset mingw >/dev/null || exit 1
cmake --build --preset mingw -j "$(jobs)" || exit 1
scripts/check-dll-tables build/mingw/bin || exit 1

# Creates the prefix on first use and keeps one Wine server up for all the test processes,
# instead of one starting and stopping per test; it is stopped again whatever the result.
cmake/wine-run "$WINEPREFIX" cmd /c exit 0 >/dev/null 2>&1 || { echo "Wine does not start"; exit 1; }
wineserver -p
trap 'wineserver -k 2>/dev/null' EXIT

# A test that fails is run once more on its own before it fails the stage: this machine's Wine
# now and then drops a test's connection to its server ("wine client error: recvmsg: Connection
# reset by peer"), which has nothing to do with the test. A real fault fails both times.
ctest --preset mingw -j "$(jobs)" --timeout 600 ||
  ctest --preset mingw --rerun-failed --output-on-failure --timeout 600 || exit 1

# The DLL as it ships, through LoadLibrary/GetProcAddress: the corpus and generated pictures
# probed, loaded and saved back under Wine must give the Linux build's rows and bytes.
tests/consumer/compare-with-dll.sh || exit 1

# tgahost.exe against the Linux tgahost: the same PNGs, TGA files and messages.
tests/consumer/compare-tool-windows.sh
