# tgahost itself under AddressSanitizer + UndefinedBehaviorSanitizer, on a few hundred mutated
# and zero-size files: info, decode (with and without --allow-truncated), convert at every depth,
# encode of mutated PNGs, and check over the whole folder. The sanitizers exit with codes of their
# own (86 ASan, 87 UBSan) so a report cannot pass for "operation failed" (1); any report, or any
# status other than 0, 1 and 2, fails the stage. The files are made from a fixed seed, so a
# failure repeats; they are kept in build/host-sanitize/inputs. HOST_SANITIZE_TOOL runs another
# sanitized tgahost over the same files (to see the stage catch a known fault).
. scripts/lib.sh
ensure_packages libpng-dev libdeflate-dev || { echo "package installation failed"; exit 1; }

cmake --preset asan-ubsan >/dev/null || exit 1
cmake --build --preset asan-ubsan -j "$(jobs)" --target tgahost tgahost_plugin >/dev/null || exit 1
tool="${HOST_SANITIZE_TOOL:-build/asan-ubsan/host/tool/tgahost}"
work=build/host-sanitize
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
rm -rf "$work"
mkdir -p "$work/inputs" "$work/out" "$work/logs"

/usr/bin/python3 - "$work/inputs" "$corpus" <<'EOF' || exit 1
import os, random, struct, sys
out, corpus = sys.argv[1], sys.argv[2]
rng = random.Random(11)

def header(image_type, width, height, depth, descriptor=0x20, map_type=0, map_length=0, map_size=0):
    return struct.pack('<BBBHHBHHHHBB', 0, map_type, image_type, 0, map_length, map_size, 0, 0,
                       width, height, depth, descriptor)

# Seeds: every layout the host reads, raw and run-length, and the corpus.
seeds = []
for image_type, depth in ((2, 16), (2, 24), (2, 32), (3, 8), (3, 16), (2, 15)):
    bpp = (depth + 7) // 8
    pixels = bytes(rng.randrange(256) for _ in range(5 * 4 * bpp))
    seeds.append(('tga', header(image_type, 5, 4, depth, rng.choice((0, 0x20, 0x08))) + pixels))
    packets = b''.join(bytes([0x84]) + pixels[:bpp] + bytes([0x04]) + pixels[:5 * bpp]
                       for _ in range(2))
    seeds.append(('tga', header(image_type + 8, 5, 4, depth) + packets))
palette = bytes(rng.randrange(256) for _ in range(16 * 3))
seeds.append(('tga', header(1, 5, 4, 8, 0x20, 1, 16, 24) + palette + bytes(rng.randrange(16) for _ in range(20))))
seeds.append(('tga', header(9, 5, 4, 8, 0x20, 1, 16, 24) + palette + bytes([0x93, 3])))
if os.path.isdir(corpus):
    for root, _, files in os.walk(corpus):
        for name in sorted(files):
            kind = name.rsplit('.', 1)[-1].lower()
            path = os.path.join(root, name)
            if kind in ('tga', 'png') and os.path.getsize(path) <= 256 * 1024:
                seeds.append((kind, open(path, 'rb').read()))

def mutate(data):
    data = bytearray(data)
    for _ in range(rng.randrange(1, 6)):
        move = rng.randrange(5)
        if not data:
            break
        if move == 0:  # a header field
            data[rng.randrange(min(18, len(data)))] = rng.choice((0, 1, 2, 8, 9, 10, 11, 15, 16, 24, 32, 0x80, 0xFF))
        elif move == 1:  # any byte
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif move == 2:  # cut short
            del data[rng.randrange(len(data)):]
        elif move == 3 and len(data) >= 16:  # a large size (width, height or a PNG's IHDR)
            at = rng.choice((12, 14, 16, 20)) if len(data) > 24 else 12
            data[at:at + 2] = struct.pack('<H', rng.choice((0, 1, 255, 4096, 65535)))
        else:  # a run of junk
            at = rng.randrange(len(data))
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
    return bytes(data)

count = 0
for i in range(360):
    kind, data = seeds[i % len(seeds)]
    with open(os.path.join(out, 'm%03d.%s' % (i, kind)), 'wb') as f:
        f.write(mutate(data))
    count += 1
# Pictures without pixels, as they are: 0 x 3 at 24 bits and 4 x 0 grey.
open(os.path.join(out, 'no-width.tga'), 'wb').write(header(2, 0, 3, 24, 0))
open(os.path.join(out, 'no-height.tga'), 'wb').write(header(3, 4, 0, 8, 0))
count += 2
for i in range(4):  # zero-size files of each kind
    open(os.path.join(out, 'empty%d.tga' % i), 'wb').close()
    open(os.path.join(out, 'empty%d.png' % i), 'wb').close()
    count += 2
print('%d mutated and zero-size files' % count)
EOF

export ASAN_OPTIONS="exitcode=86:abort_on_error=0:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="exitcode=87:halt_on_error=1:print_stacktrace=1"
export TOOL="$tool" WORK="$work"

# One input: every command that takes it, with the picture limit low enough that a mutated
# header claiming 65535 x 65535 is refused rather than decoded under the sanitizers.
run_one() {
  local in="$1" name status log
  name=$(basename "$in")
  log="$WORK/logs/$name.log"
  : >"$log"
  run() {
    "$TOOL" "$@" >>"$log" 2>&1
    status=$?
    echo "exit $status: $*" >>"$log"
    if [ "$status" -gt 2 ]; then echo "$name: exit $status from $*"; fi
  }
  case "$name" in
    *.png)
      for depth in 8 16 24 32; do run encode "$in" "$WORK/out/$name.$depth.tga" --depth "$depth"; done
      ;;
    *)
      run info "$in"
      run decode "$in" "$WORK/out/$name.png" --max-pixels 4000000
      run decode "$in" "$WORK/out/$name.t.png" --max-pixels 4000000 --allow-truncated
      for depth in 8 16 24 32; do
        run convert "$in" "$WORK/out/$name.$depth.tga" --depth "$depth" --max-pixels 4000000 --rle
      done
      ;;
  esac
}
export -f run_one
find "$work/inputs" -type f | sort | xargs -P "$(jobs)" -I{} bash -c 'run_one "$1"' _ {} \
  >"$work/bad-status.txt"
"$tool" check "$work/inputs" --jobs 8 >"$work/logs/check.log" 2>&1
status=$?
[ "$status" -le 2 ] || echo "check: exit $status" >>"$work/bad-status.txt"

reports=$(grep -l -E 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$work"/logs/*.log)
runs=$(grep -h -c '^exit ' "$work"/logs/*.log | awk '{ n += $1 } END { print n }')
echo "$runs runs of tgahost on $(ls "$work/inputs" | wc -l) files"
tail -n 1 "$work/logs/check.log"
if [ -n "$reports" ] || [ -s "$work/bad-status.txt" ]; then
  cat "$work/bad-status.txt"
  for log in $reports; do
    echo "== $log"
    grep -E -A8 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$log" | head -20
  done
  exit 1
fi
echo "no sanitizer reports"
