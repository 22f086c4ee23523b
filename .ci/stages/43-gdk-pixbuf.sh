# The gdk-pixbuf loader as GTK programs and GNOME's thumbnails use it: a release build in a
# folder of its own, then the adapters' shared helper on its own (adapter_check) and
# adapters/gdk-pixbuf/tests/check-loader.sh (the corpus loaded whole and
# in pieces through gdk-pixbuf against tgahost, refusals, saves, a memory bound,
# gdk-pixbuf-thumbnailer, a GTK 3 window's screenshot, which loader gdk-pixbuf picks beside its
# own); the same loader built with AddressSanitizer and
# UndefinedBehaviorSanitizer through the same check; and the Debian package's loader in the
# folder whose files fire gdk-pixbuf's trigger.
. scripts/lib.sh
# xvfb, imagemagick (import), gir1.2-gtk-3.0, python3-gi, python3-pil: a GTK 3 window showing a
# file through the loader on a virtual X server, taken as a screenshot and compared.
ensure_packages libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin pkg-config libpng-dev libdeflate-dev \
  dpkg-dev xvfb imagemagick gir1.2-gtk-3.0 python3-gi python3-pil ||
  { echo "package installation failed"; exit 1; }

check=adapters/gdk-pixbuf/tests/check-loader.sh
mkdir -p build
build=build/gdk-pixbuf-ci
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.log" 2>&1 ||
  { cat "$build.log"; exit 1; }
cmake --build "$build" -j "$(jobs)" --target pixbufloader-tga_filter pixbuf_check tgahost tgahost_plugin \
  tga_adapter_check \
  >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
loader=$build/adapters/gdk-pixbuf/libpixbufloader-tga_filter.so
[ -f "$loader" ] || { echo "the gdk-pixbuf loader was not built:"; grep -i pixbuf "$build.log"; exit 1; }
tgahost=$build/host/tool/tgahost
echo "release:"
# The helper every adapter shares, on its own: bands, sources, stops, saves.
TGA_FILTER_PLUGIN=$build/api/filters/tga/common/libtga.so \
  "$build/adapters/common/tests/tga_adapter_check" ../shared/corpus
status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit 1
bash "$check" "$loader" "$build/adapters/gdk-pixbuf/tests/pixbuf_check" "$tgahost" ../shared/corpus
status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit 1

# The sanitizers: the loader and the check program built with them; the references still come
# from the release tgahost. gdk-pixbuf's own tools get the run-time libraries preloaded.
asan=build/gdk-pixbuf-asan-ci
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >"$asan.log" 2>&1 ||
  { cat "$asan.log"; exit 1; }
cmake --build "$asan" -j "$(jobs)" --target pixbufloader-tga_filter pixbuf_check tga_adapter_check tga \
  >"$asan/build.log" 2>&1 || { cat "$asan/build.log"; exit 1; }
echo "AddressSanitizer and UndefinedBehaviorSanitizer:"
TGA_FILTER_PLUGIN=$asan/api/filters/tga/common/libtga.so \
  "$asan/adapters/common/tests/tga_adapter_check" ../shared/corpus
status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit 1
TGA_SANITIZER_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  bash "$check" "$asan/adapters/gdk-pixbuf/libpixbufloader-tga_filter.so" \
  "$asan/adapters/gdk-pixbuf/tests/pixbuf_check" "$tgahost" ../shared/corpus
status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit 1

# Installed under /usr as the package installs it, the loader lands in the folder that
# gdk-pixbuf's own package watches with a dpkg file trigger, so installing the package rebuilds
# the loader cache with no maintainer script of its own.
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
root=$(mktemp -d /tmp/gdkpixbuf-install-XXXXXX)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --component gdk-pixbuf --prefix "$root/usr" >/dev/null || exit 1
[ -f "$root$moduledir/libpixbufloader-tga_filter.so" ] ||
  { echo "installed under /usr, the loader is not in $moduledir:"; find "$root" -type f; exit 1; }
grep -qE "^interest(-noawait)? $moduledir\$" /var/lib/dpkg/info/libgdk-pixbuf-2.0-0:*.triggers ||
  { echo "gdk-pixbuf's trigger does not watch $moduledir"; exit 1; }
echo "installed, the loader is in $moduledir, which fires gdk-pixbuf's trigger"
# Installed with the kernel and the plug-in, and nothing pointing at the build tree, the loader
# finds them relative to itself: a thumbnail through it.
# (The tool's component holds tgahost's manual page, made where help2man is.)
if cmake --build "$build" --target help | grep -q 'tgahost_man: phony'; then
  cmake --build "$build" --target tgahost_man >/dev/null || exit 1
fi
for component in kernel tool; do
  cmake --install "$build" --component "$component" --prefix "$root/usr" >/dev/null || exit 1
done
installed=$root$moduledir/libpixbufloader-tga_filter.so
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
"$query" "$installed" >"$root/loaders.cache" || exit 1
env -u TGA_FILTER_PLUGIN -u LD_LIBRARY_PATH GDK_PIXBUF_MODULE_FILE="$root/loaders.cache" \
  gdk-pixbuf-thumbnailer -s 32 "${TGA_CORPUS_DIR:-../shared/corpus}/image-rs/testsuite/utc32.tga" \
  "$root/thumbnail.png" || { echo "the installed loader made no thumbnail"; exit 1; }
echo "installed in $root/usr, the loader finds the plug-in and the kernel there"
