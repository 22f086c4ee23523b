# ThreadSanitizer: the whole test suite, the robustness folder's many-thread test of probes, loads
# and saves included, stopping at the first data race. Then tgahost itself, built with TSan:
# check --jobs 16 over a folder that mixes good, broken, truncated and bomb files and a FIFO, so
# sixteen jobs share the kernel, its per-thread end-of-file count and the plug-in.
. scripts/lib.sh
run_preset tsan || exit 1

ensure_packages libpng-dev libdeflate-dev || { echo "package installation failed"; exit 1; }
build=build/tsan-host
cmake --preset tsan -B "$build" -DTGA_BUILD_HOST=ON -DTGA_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j "$(jobs)" --target tgahost tgahost_plugin >/dev/null || exit 1

folder="$build/mixed"
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
rm -rf "$folder"
mkdir -p "$folder"
[ -d "$corpus" ] && cp -r "$corpus" "$folder/corpus"
/usr/bin/python3 - "$folder" <<'PY' || exit 1
import os, struct, sys
out = sys.argv[1]
def header(image_type, width, height, depth):
    return struct.pack('<BBBHHBHHHHBB', 0, 0, image_type, 0, 0, 0, 0, 0, width, height, depth, 0x20)
for i in range(24):
    w = 64 + i
    open(os.path.join(out, 'raw%02d.tga' % i), 'wb').write(header(2, w, 48, 24) + bytes(range(256)) * (w * 48 * 3 // 256) + bytes(w * 48 * 3 % 256))
    row = (bytes([0x80 + 31]) + bytes([i, 2 * i, 3 * i, 255])) * ((w + 31) // 32)
    open(os.path.join(out, 'rle%02d.tga' % i), 'wb').write(header(10, 32 * ((w + 31) // 32), 48, 32) + row * 48)
    open(os.path.join(out, 'cut%02d.tga' % i), 'wb').write(header(10, 32 * ((w + 31) // 32), 48, 32) + row * (i + 1))
    open(os.path.join(out, 'bomb%02d.tga' % i), 'wb').write(header(10, 16384, 16384, 32) + bytes([0xFF, 1, 2, 3, 4]))
PY
mkfifo "$folder/pipe.tga"

export TSAN_OPTIONS="halt_on_error=1:exitcode=66"
"$build/host/tool/tgahost" check "$folder" --jobs 16 >"$build/check.log" 2>&1
status=$?
tail -n 1 "$build/check.log"
if [ "$status" -gt 1 ] || grep -q 'ThreadSanitizer' "$build/check.log"; then
  grep -A30 'ThreadSanitizer' "$build/check.log" | head -40
  echo "tgahost check under TSan exited with $status"
  exit 1
fi
