# The reference host against the world: a release build of tgahost in a folder of its own, its
# demo, Pillow (an independent reader) decoding the corpus and everything tgahost writes, and
# the corpus decoded by Pillow and ImageMagick against tgahost.
. scripts/lib.sh
ensure_packages python3-pil imagemagick libpng-dev libdeflate-dev python3-gi gir1.2-gdkpixbuf-2.0 strace ||
  { echo "package installation failed"; exit 1; }

build=build/host-ci
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTGA_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j "$(jobs)" --target tgahost tgahost_plugin >"$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }

tool="$build/host/tool/tgahost"
rm -rf "$build/demo"
"$tool" demo --out "$build/demo" >"$build/demo.log" 2>&1 || { cat "$build/demo.log"; exit 1; }
tail -n 1 "$build/demo.log"

# The examples of README.md and host/README.md run as they stand on a clone after scripts/demo.
if [ -d "$corpus" ]; then
  /usr/bin/python3 tests/host/readme_examples.py --readme README.md --tool-dir "$build/host/tool" \
    --demo "$build/demo" --corpus "$corpus" >"$build/readme.log" 2>&1 ||
    { cat "$build/readme.log"; exit 1; }
  tail -n 1 "$build/readme.log"
  /usr/bin/python3 tests/host/readme_examples.py --readme host/README.md \
    --section "## Building and running" --section "### info" \
    --section "### decode, encode, convert" --section "### batch work" --section "### check" --section "### thumbnail" \
    --tool-dir "$build/host/tool" --demo "$build/demo" --corpus "$corpus" \
    >"$build/host-readme.log" 2>&1 || { cat "$build/host-readme.log"; exit 1; }
  tail -n 1 "$build/host-readme.log"
fi

# Bad input never crashes: check goes through every corpus file and exits 1 for the broken ones.
if [ -d "$corpus" ]; then
  "$tool" check "$corpus" --jobs 4 >"$build/check.log" 2>&1
  status=$?
  [ $status -le 1 ] || { cat "$build/check.log"; echo "check exited with $status"; exit 1; }
  grep '^checked' "$build/check.log"
else
  echo "corpus not found at $corpus: corpus checks skipped"
fi

# How often one convert asks the system about its output, and that an image ID costs no shifting
# of the pixel body, counted under strace.
/usr/bin/python3 tests/host/syscall_counts.py --tgahost "$tool" >"$build/syscalls.log" 2>&1 ||
  { cat "$build/syscalls.log"; exit 1; }
tail -n 1 "$build/syscalls.log"

/usr/bin/python3 tests/host/pillow_check.py --tgahost "$tool" --corpus "$corpus" >"$build/pillow.log" 2>&1
status=$?
grep -E '^(FAILED|skipped)' "$build/pillow.log"
tail -n 1 "$build/pillow.log"

# Every corpus file on which Pillow and ImageMagick agree must decode as they do; the table
# counts the files by how they compare, and the files where the peers disagree are listed.
/usr/bin/python3 tests/host/peer_check.py --tgahost "$tool" --corpus "$corpus" >"$build/peers.log" 2>&1
peers=$?
grep -E '^(DIFFERS|peer wrong|peers differ|peers refuse [^ ])' "$build/peers.log"
sed -n '/^$/,$p' "$build/peers.log"
[ $peers -eq 0 ] || status=1

# What tgahost's options promise (origin, grey output, metadata), read by the same peers.
/usr/bin/python3 tests/host/expectations_peers.py --tgahost "$tool" >"$build/expectations.log" 2>&1 ||
  status=1
grep -E '^FAILED' "$build/expectations.log"
tail -n 1 "$build/expectations.log"
exit $status
