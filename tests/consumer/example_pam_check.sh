#!/usr/bin/env bash
# The example host's pictures against tgahost's: runs host_example --pam-dir on every corpus file
# and on generated files of every origin and kind a host must turn into its picture, decodes the
# same files with `tgahost decode --rgba`, and compares the two pixel for pixel. Every file must
# have a picture from both or from neither, and every picture must be equal.
#
# Usage: tests/consumer/example_pam_check.sh [BUILD]
#   BUILD            a build tree with host_example, tgahost and example_pam_pictures
#                    (default build/release)
#   TGA_SDK_PREFIX   an installed SDK: the example host it ships is built against it both ways
#                    an integrator would (pkg-config, find_package) and each is compared with
#                    the tgahost it installs
#   TGA_CORPUS_DIR   the corpus (default ../shared/corpus); without one, generated files only
set -u
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

generator="$build/tests/consumer/example_pam_pictures"
[ -x "$generator" ] || fail "$generator is not built"
if [ -n "${TGA_SDK_PREFIX:-}" ]; then
  prefix=$(cd "$TGA_SDK_PREFIX" && pwd) || fail "no SDK at $TGA_SDK_PREFIX"
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  source=$(find "$prefix/share/doc" -name host_example.c | head -n 1)
  [ -n "$source" ] || fail "the SDK at $prefix ships no example host"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags tga_filter) \
    -DTGA_EXAMPLE_PLUGIN="\"$(pkg-config --variable=plugin tga_filter)\"" "$source" \
    -o "$work/host_example" $(pkg-config --libs tga_filter) -ldl \
    -Wl,-rpath,"$(pkg-config --variable=libdir tga_filter)" ||
    fail "building the SDK's example host with pkg-config"
  cmake -S tests/consumer/project -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DHOST_EXAMPLE_SOURCE="$source" >/dev/null && cmake --build "$work/with-cmake" >/dev/null ||
    fail "building the SDK's example host with find_package"
  examples=("$work/host_example" "$work/with-cmake/host_example")
  tool="$prefix/bin/tgahost"
  echo "example host: built against the SDK installed at $TGA_SDK_PREFIX, with pkg-config and with find_package"
else
  examples=("$build/tests/consumer/host_example")
  tool="$build/host/tool/tgahost"
  echo "example host: built in $build"
fi
for example in "${examples[@]}"; do [ -x "$example" ] || fail "$example is not built"; done
[ -x "$tool" ] || fail "$tool is not built"

mkdir -p "$work/generated" "$work/png"
"$generator" "$work/generated" >/dev/null || fail "generating the files"
inputs=("$work"/generated/*.tga)
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
if [ -d "$corpus" ]; then
  mapfile -t found < <(find "$corpus" -name '*.tga' | sort)
  inputs+=("${found[@]}")
else
  echo "no corpus at $corpus: generated files only"
fi

# The PAMs are named after the files: the inputs' names must differ.
duplicates=$(for f in "${inputs[@]}"; do basename "$f"; done | sort | uniq -d)
[ -z "$duplicates" ] || fail "inputs of the same name: $duplicates"

for f in "${inputs[@]}"; do
  # A file tgahost refuses (or finds truncated) gets no PNG; the example host must agree.
  "$tool" decode "$f" "$work/png/$(basename "$f" .tga).png" --rgba >>"$work/tgahost.txt" 2>&1
done

for i in "${!examples[@]}"; do
  example="${examples[$i]}"
  mkdir -p "$work/pam$i"
  "$example" --pam-dir "$work/pam$i" "${inputs[@]}" >"$work/example$i.txt" 2>"$work/example$i.err" ||
    { cat "$work/example$i.err"; tail -n 20 "$work/example$i.txt"; fail "the example host $example failed"; }
  echo "$(grep -c '^file ' "$work/example$i.txt") files ($(ls "$work/generated" | wc -l) generated)," \
    "$(grep -c '^pam .* written ' "$work/example$i.txt") pictures from the example host," \
    "$(ls "$work/png" | wc -l) from tgahost"
  /usr/bin/python3 tests/consumer/example_pam_compare.py "$work/pam$i" "$work/png" ||
    fail "the example host's pictures differ from tgahost's ($example)"
done
