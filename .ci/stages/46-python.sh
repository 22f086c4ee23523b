# The Python module tga_filter and its Pillow plug-in: built for Debian's /usr/bin/python3 in
# build/python-ci, its tests run on the build tree (every corpus file through tga_filter.load and
# PIL.Image.open against tgahost decode --rgba, saves read back by it and by Pillow's own reader,
# NumPy on its buffer), then again on the package as installed, where the extension finds the
# kernel and the plug-in relative to itself.
. scripts/lib.sh
# python3-dev and pybind11-dev: the extension; python3-pil and python3-numpy: what it plugs into
# and what the tests compare with.
ensure_packages cmake ninja-build g++ libpng-dev libdeflate-dev python3 python3-dev pybind11-dev \
  python3-pil python3-numpy || { echo "package installation failed"; exit 1; }
build=build/python-ci
log=$(mktemp)
installed=$(mktemp -d)
trap 'rm -rf "$log" "$installed"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTGA_BUILD_TESTS=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -q "Python adapter: tga_filter" "$log" || { cat "$log"; echo "the Python adapter was left out"; exit 1; }
# What the kernel, tool and python components install (the manual page where help2man is there).
targets=(_tga_filter tgahost tgahost_plugin tga_debian_changelog)
command -v help2man >/dev/null && targets+=(tgahost_man)
cmake --build "$build" -j "$(jobs)" --target "${targets[@]}" >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
tests=adapters/python/tests/test_tga_filter.py
echo "build tree:"
PYTHONPATH="$PWD/$build/adapters/python" TGAHOST="$PWD/$build/host/tool/tgahost" \
  /usr/bin/python3 -W error::ResourceWarning "$tests" || exit 1

echo "installed:"
for component in kernel tool python; do
  cmake --install "$build" --prefix "$installed" --component "$component" >/dev/null || exit 1
done
env -u TGA_FILTER_PLUGIN -u LD_LIBRARY_PATH PYTHONPATH="$installed/lib/python3/dist-packages" \
  TGAHOST="$installed/bin/tgahost" TGA_FILTER_EXPECTED_PLUGIN="$installed/lib/tga_filter/libtga.so" \
  /usr/bin/python3 -W error::ResourceWarning "$tests" || exit 1

# The same tests with the extension, the plug-in, the kernel and the meaning library under
# AddressSanitizer and UndefinedBehaviorSanitizer, their run-times preloaded into Debian's Python
# (its own allocations leak by design, so leaks are not looked for); tgahost stays the release one.
echo "ASan+UBSan:"
asan=build/python-asan
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGA_BUILD_TESTS=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$asan" -j "$(jobs)" --target _tga_filter >"$log" 2>&1 || { cat "$log"; exit 1; }
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  PYTHONPATH="$PWD/$asan/adapters/python" TGAHOST="$PWD/$build/host/tool/tgahost" \
  /usr/bin/python3 "$tests" || exit 1
