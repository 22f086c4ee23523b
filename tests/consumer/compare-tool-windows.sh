#!/usr/bin/env bash
# The Windows tool check: tgahost.exe (the MinGW build, under Wine) and the Linux tgahost run the
# same commands on the generated pictures and the corpus, and must give the same files and the same
# messages and exit statuses: TGA files byte for byte, PNGs chunk for chunk and pixel for pixel
# (tests/consumer/same_png.py: the Linux tool deflates with libdeflate, the Windows tool with zlib):
#
#   decode FILES --out-dir DIR           every file to PNG (libpng frames them on both sides)
#   decode FILES --out-dir DIR --rgba    the same, four channels
#   encode PNGS --out-dir DIR --rle      the Linux PNGs back to run-length TGA (the extension
#                                        areas' time stamps aside), and with --no-footer
#   info FILES --json                    what the filter reports
#   decode - -  (a pipe in, a pipe out)  standard input and output in binary mode
#   decode IN OUT, twice                 an existing output replaced, the only file left beside it
#   decode - OUT, stopped by Ctrl+C      the copy of standard input removed, no output
#   decode WRAP OUT --max-pixels N       a picture whose bytes would wrap the 32-bit size_t:
#                                        refused (the Windows tool's own check)
#   refusals and a conversion in place   the output is the input, a folder, a missing input, an
#                                        unknown output format; convert through a hard link
#   café.tga, 日本.tga                   check, decode and convert of a folder of them into a
#                                        folder named beyond ASCII, one named directly, compat
#
# Messages are compared with Windows' line ends and (but for info --json) path separators made
# Linux's: tgahost.exe names a file below a folder given on the command line with Windows' '\'.
#
# Usage: tests/consumer/compare-tool-windows.sh [--zip ZIP]   (without --zip, after the mingw
#        preset is built; with it, the tgahost.exe of the release zip, run beside its DLLs)
set -u
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. tests/consumer/inputs.sh
. tests/consumer/wine-check.sh

if [ "${1:-}" = --zip ]; then
  mkdir "$work/zip"
  (cd "$work/zip" && unzip -q "$root/$2") || fail "cannot unpack $2"
  windows_tool=$(echo "$work"/zip/*/bin/tgahost.exe)
  what="$(basename "$2")"
else
  windows_tool="$root/build/mingw/bin/tgahost.exe"
  what="build/mingw/bin/tgahost.exe"
fi
[ -f "$windows_tool" ] || fail "no $windows_tool: build the mingw preset first"
linux_tool="$root/build/release/host/tool/tgahost"
cmake --preset release >/dev/null || fail "configuring the release tree"
cmake --build --preset release --target tgahost tgahost_plugin -j "$(jobs)" >/dev/null ||
  fail "building the Linux tgahost"

consumer_inputs "$work" windows-tool

# run SIDE NAME ARGS...: the tool of SIDE (linux, windows) run in $work/SIDE, its messages in
# NAME.out and NAME.err there with the exit status appended, made comparable.
run() {
  local side="$1" name="$2"
  shift 2
  mkdir -p "$work/$side"
  if [ "$side" = linux ]; then
    (cd "$work/$side" && "$linux_tool" "$@" >"$name.out" 2>"$name.err"; echo "exit $?" >>"$name.err")
  else
    (cd "$work/$side" && "$root/cmake/wine-run" "$prefix" "$windows_tool" "$@" >"$name.out" 2>"$name.err"
      echo "exit $?" >>"$name.err")
    # JSON keeps its own backslashes (its inputs are named with '/' on both sides).
    local f
    for f in "$work/$side/$name.out" "$work/$side/$name.err"; do
      if [ "$name" = info ]; then
        tr -d '\r' <"$f" >"$f.unix"
      else
        tr -d '\r' <"$f" | tr '\\' / >"$f.unix"
      fi
      mv "$f.unix" "$f"
    done
  fi
}
# same NAME: both sides' messages of NAME are equal.
same() {
  local name="$1" stream
  for stream in out err; do
    diff -q "$work/linux/$name.$stream" "$work/windows/$name.$stream" >/dev/null ||
      { diff "$work/linux/$name.$stream" "$work/windows/$name.$stream" | head -20
        fail "$name: the messages on std$stream differ"; }
  done
}

for side in linux windows; do
  run $side decode decode "${inputs[@]}" --out-dir png --jobs 2
  run $side rgba decode "${inputs[@]}" --out-dir rgba --rgba --jobs 2
  run $side info info "${inputs[@]}" --json
done
same decode
same rgba
same info
/usr/bin/python3 tests/consumer/same_png.py "$work/linux/png" "$work/windows/png" ||
  fail "decode: the PNGs differ"
/usr/bin/python3 tests/consumer/same_png.py "$work/linux/rgba" "$work/windows/rgba" ||
  fail "decode --rgba: the PNGs differ"
pngs=$(find "$work/linux/png" -name '*.png' | wc -l)
[ "$pngs" -gt 0 ] || fail "decode wrote no PNG"

# The Linux PNGs encoded back by both tools.
mapfile -t decoded < <(cd "$work/linux" && find png -name '*.png' | sort)
cp -r "$work/linux/png" "$work/windows/png-in"
mv "$work/linux/png" "$work/linux/png-in"
for side in linux windows; do
  run $side encode encode "${decoded[@]/#png/png-in}" --out-dir tga --rle --jobs 2
  run $side plain encode "${decoded[@]/#png/png-in}" --out-dir plain --no-footer --jobs 2
done
same encode
same plain
diff -r -q "$work/linux/plain" "$work/windows/plain" || fail "encode --no-footer: the TGA files differ"
# The extension areas carry the moment each file was written: those 12 bytes aside, the same.
/usr/bin/python3 tests/consumer/same_tga.py "$work/linux/tga" "$work/windows/tga" ||
  fail "encode: the TGA files differ"

# Refusals, which rest on the Windows ways of telling files apart: the same messages and statuses.
refusals=(
  "decode same.tga same.tga"      # the output is the input
  "convert same.tga link.tga"     # convert may: in place, through a hard link, so both names change
  "decode same.tga folder"        # a folder as the output
  "decode missing.tga out.png"    # no such input
  "decode same.tga out.jpg"       # an output format it cannot tell
)
for side in linux windows; do
  cp "${inputs[0]}" "$work/$side/same.tga"
  ln "$work/$side/same.tga" "$work/$side/link.tga"
  mkdir "$work/$side/folder"
  for i in "${!refusals[@]}"; do
    # shellcheck disable=SC2086  # the command's words
    run $side "refusal$i" ${refusals[$i]}
  done
done
for i in "${!refusals[@]}"; do
  same "refusal$i"
done
# (convert writes the moment into the extension area.)
/usr/bin/python3 tests/consumer/same_tga.py "$work/linux/same.tga" "$work/windows/same.tga" &&
  cmp -s "$work/windows/same.tga" "$work/windows/link.tga" ||
  fail "converting through a hard link left other files than on Linux"

# Pipes: standard input read to its end, standard output written in binary mode.
sample="${inputs[0]}"
"$linux_tool" decode - - <"$sample" >"$work/linux/piped.png" 2>/dev/null || fail "the Linux tool cannot decode a pipe"
# shellcheck disable=SC2002  # a pipe on standard input, not the file
cat "$sample" | "$root/cmake/wine-run" "$prefix" "$windows_tool" decode - - 2>"$work/windows/piped.err" |
  cat >"$work/windows/piped.png"
/usr/bin/python3 tests/consumer/same_png.py "$work/linux/piped.png" "$work/windows/piped.png" ||
  { cat "$work/windows/piped.err"; fail "decode - -: the PNG through pipes differs"; }

# An existing output is replaced, and nothing is left beside it.
mkdir "$work/windows/replace"
for round in 1 2; do
  run windows "replace$round" decode "$sample" replace/out.png
  grep -qx "exit 0" "$work/windows/replace$round.err" ||
    { cat "$work/windows/replace$round.err"; fail "round $round: the output was not written"; }
done
[ "$(ls -A "$work/windows/replace")" = out.png ] ||
  fail "replacing an output left $(ls -A "$work/windows/replace" | tr '\n' ' ')"
/usr/bin/python3 tests/consumer/same_png.py "$work/windows/replace/out.png" "$work/linux/piped.png" ||
  fail "the replaced output differs"

# Ctrl+C (Wine turns SIGINT into the console's event) while standard input is being copied: the
# copy and its hidden folder in the temporary folder go, and no output appears.
temp=$(find "$prefix/drive_c/users" -mindepth 2 -maxdepth 2 -name Temp | head -n 1)
[ -d "$temp" ] || fail "no temporary folder in the Wine prefix"
scratch() { find "$temp" -maxdepth 1 -name '.tgahost-input.tmp-*' | head -n 1; }
# What an earlier, failed run of this check left in the build's own prefix goes first.
find "$temp" -maxdepth 1 -name '.tgahost-input.tmp-*' -exec rm -rf {} +
mkfifo "$work/windows/feed"
(cd "$work/windows" && exec "$root/cmake/wine-run" "$prefix" "$windows_tool" decode - stopped.png \
  <feed >stopped.out 2>stopped.err) &
stopped=$!
exec 7>"$work/windows/feed"
printf 'TGA' >&7  # a start, and then nothing: the copy waits for the rest
for _ in $(seq 100); do
  [ -n "$(scratch)" ] && break
  sleep 0.2
done
[ -n "$(scratch)" ] || fail "no copy of standard input appeared in $temp"
kill -INT "$stopped"
for _ in $(seq 100); do
  kill -0 "$stopped" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$stopped" 2>/dev/null; then
  kill -KILL "$stopped"
  fail "tgahost.exe did not stop on Ctrl+C"
fi
exec 7>&-
[ -z "$(scratch)" ] || fail "Ctrl+C left $(scratch)"
[ ! -e "$work/windows/stopped.png" ] || fail "Ctrl+C left an output"

# The 32-bit tool's own bound: 32768 x 32769 at 32 bits (82 bytes, most of its pixel data
# missing) takes more bytes as a picture than its size_t holds. --max-pixels cannot be raised
# past what the build holds (a usage error naming the bound), and at that bound the file is
# refused by its pixel count; neither run may fault or leave an output.
{ printf '\0\0\2\0\0\0\0\0\0\0\0\0\0\200\1\200\40\10'; head -c 64 /dev/zero; } >"$work/windows/wrap.tga"
run windows wrap decode wrap.tga wrap.png --allow-truncated --max-pixels 4294836225
grep -qx "exit 2" "$work/windows/wrap.err" &&
  grep -q "max-pixels needs a whole number from 1 to 536870911, not '4294836225'" "$work/windows/wrap.err" ||
  { cat "$work/windows/wrap.err"; fail "--max-pixels past the 32-bit bound was not a usage error"; }
run windows bound decode wrap.tga wrap.png --allow-truncated --max-pixels 536870911
grep -qx "exit 1" "$work/windows/bound.err" &&
  grep -q "declares 32768 x 32769 (1074 M pixels), more than the limit of 537 M pixels" "$work/windows/bound.err" ||
  { cat "$work/windows/bound.err"; fail "a picture past the 32-bit bound was not refused by its size"; }
[ ! -e "$work/windows/wrap.png" ] || fail "a refused picture left an output"

# Names beyond the legacy code page, in UTF-8 on both sides (the manifest's code page and the
# host's UTF-8 paths): named directly, walked in a folder, written into a folder of such a name.
names=(check "check names"
  decode "decode names --out-dir sortie-é --jobs 2"
  convert "convert names --out-dir 変換 --depth 24 --jobs 2"
  direct "decode names/日本.tga 日本.png"
  compat "compat names/café.tga --for pillow")
for side in linux windows; do
  mkdir "$work/$side/names"
  cp "${inputs[0]}" "$work/$side/names/café.tga"
  cp "${inputs[0]}" "$work/$side/names/日本.tga"
  for ((i = 0; i < ${#names[@]}; i += 2)); do
    # shellcheck disable=SC2086  # the command's words
    run $side "name-${names[i]}" ${names[i + 1]}
  done
done
for ((i = 0; i < ${#names[@]}; i += 2)); do
  same "name-${names[i]}"
  # (compat's status says what Pillow makes of the file; the messages above compare it.)
  [ "${names[i]}" = compat ] || grep -qx "exit 0" "$work/windows/name-${names[i]}.err" ||
    fail "${names[i + 1]}: $(head -n 1 "$work/windows/name-${names[i]}.err")"
done
for file in "sortie-é/café.png" "sortie-é/日本.png" "変換/café.tga" "変換/日本.tga" "日本.png"; do
  [ -f "$work/windows/$file" ] || fail "no $file from tgahost.exe"
done

echo "windows-tool: $what under Wine: ${#inputs[@]} files, $pngs PNGs (and as many with --rgba)," \
  "${#decoded[@]} TGA files encoded back, info --json, ${#refusals[@]} refusals, pipes, a replaced output," \
  "non-ASCII names, a copy stopped by Ctrl+C and a picture past the 32-bit bound refused:" \
  "the same TGA bytes, PNG chunks and pixels, messages and exit statuses as the Linux tgahost" \
  "($(grep -c . "$work/linux/decode.err") message lines, $(tail -1 "$work/linux/decode.err"))"
