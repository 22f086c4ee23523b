# The Qt 6 image plug-in: every corpus file through QImageReader against tgahost decode --rgba,
# scaled reads, writes read back and refusals, first from the build tree, then from an
# installation moved elsewhere, where the plug-in finds the filter and the kernel by itself.
# Qt's stock TGA plug-in is installed too, so the check shows ours is the one Qt uses, and that
# the stock one reads the uncompressed files ours writes (it takes none without a TGA 2.0 footer).
. scripts/lib.sh
# qt6-image-formats-plugins: Qt's own TGA plug-in, which ours must win over.
ensure_packages qt6-base-dev qt6-image-formats-plugins libpng-dev libdeflate-dev ||
  { echo "package installation failed"; exit 1; }

build=build/qt-ci
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
grep -q "Qt 6 not found" "$build/configure.log" && { cat "$build/configure.log"; exit 1; }
targets="tgahost tgahost_plugin qtga_filter qt_adapter_check"
# The tool's component holds the manual page, where help2man makes one.
ninja -C "$build" -t targets all | grep -q '^tgahost_man:' && targets="$targets tgahost_man"
cmake --build "$build" -j "$(jobs)" --target $targets >"$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }

check() {
  # Only the failures and the summary: the plug-in's own messages for refused files are expected.
  adapters/qt/tests/qt_adapter_check.sh "$@" 2>&1 | grep -v '^tga\.filter: '
  return "${PIPESTATUS[0]}"
}
echo "build tree:"
check "$build/host/tool/tgahost" "$build/adapters/qt/qt_adapter_check" \
  "$build/adapters/qt/plugins" "$build/host/tool/libtga.so" || exit 1

prefix=$(mktemp -d /tmp/qt-ci-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
for component in kernel tool qt; do
  cmake --install "$build" --component "$component" --prefix "$prefix/installed" >/dev/null ||
    { echo "installing $component failed"; exit 1; }
done
mv "$prefix/installed" "$prefix/moved"
plugins=$(dirname "$(dirname "$(find "$prefix/moved" -name libqtga_filter.so)")")
echo "installed, then moved:"
check "$prefix/moved/bin/tgahost" "$build/adapters/qt/qt_adapter_check" "$plugins" "" || exit 1

# The same check with the plug-in, the filter, the kernel and tgahost under AddressSanitizer and
# UndefinedBehaviorSanitizer (Qt's own libraries as Debian builds them).
asan=build/qt-asan-ci
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined >"$build/asan-configure.log" 2>&1 ||
  { cat "$build/asan-configure.log"; exit 1; }
cmake --build "$asan" -j "$(jobs)" --target tgahost tgahost_plugin qtga_filter qt_adapter_check \
  >"$build/asan-build.log" 2>&1 || { cat "$build/asan-build.log"; exit 1; }
echo "AddressSanitizer and UndefinedBehaviorSanitizer:"
check "$asan/host/tool/tgahost" "$asan/adapters/qt/qt_adapter_check" \
  "$asan/adapters/qt/plugins" "$asan/host/tool/libtga.so" || exit 1
