#!/usr/bin/env bash
# The consumer check: installs the package build (build/package, made by scripts/release) into
# a staging prefix, moves it, builds the example host the SDK ships as a project of its own, once with
# find_package(TgaFilter) and once with pkg-config, runs both on the corpus and the generated
# pictures, and compares every line (probe results, row checksums, saved files' checksums) and
# every saved file with the same host built in the release tree. Also runs the installed
# tgahost, which must find its plug-in in the installation.
#
# Usage: tests/consumer/check-installed-sdk.sh
set -u
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. tests/consumer/inputs.sh
root=$PWD
[ -f build/package/CMakeCache.txt ] || { echo "no build/package: run scripts/release first"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
fail() {
  echo "FAIL: $*"
  exit 1
}

# Installed in one place and used from another: nothing may depend on where it was installed.
cmake --install build/package --prefix "$work/installed" >/dev/null || fail "cmake --install"
mv "$work/installed" "$stage"
leaks=$(grep -rlF "$root/" "$stage" | grep -v '/share/doc/' || true)
[ -z "$leaks" ] || fail "installed files hold paths of the build tree: $leaks"
example="$stage/share/doc/tga-filter/examples/host_example.c"
[ -f "$example" ] || fail "the SDK ships no example host"

# The reference: the example host of the release tree, linked against that tree's kernel.
cmake --preset release >/dev/null || fail "configuring the release tree"
cmake --build --preset release --target host_example -j "$(jobs)" >/dev/null ||
  fail "building the release tree's example host"

echo "consumer: find_package(TgaFilter)"
cmake -S tests/consumer/project -B "$work/with-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$stage" -DHOST_EXAMPLE_SOURCE="$example" \
  -DMEANING_CONSUMER_SOURCE="$root/tests/consumer/meaning_consumer.c" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "configuring the consumer project"; }
grep "TgaFilter" "$work/cmake.log" | sed 's/^/  /'
cmake --build "$work/with-cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "building the consumer project"; }

echo "consumer: pkg-config tga_filter"
export PKG_CONFIG_PATH="$stage/lib/pkgconfig"
version=$(pkg-config --modversion tga_filter) || fail "pkg-config does not find tga_filter"
echo "  version $version, cflags $(pkg-config --cflags tga_filter), libs $(pkg-config --libs tga_filter)"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags tga_filter) \
  -DTGA_EXAMPLE_PLUGIN="\"$(pkg-config --variable=plugin tga_filter)\"" "$example" \
  -o "$work/with-pkg-config" $(pkg-config --libs tga_filter) -ldl \
  -Wl,-rpath,"$(pkg-config --variable=libdir tga_filter)" || fail "building with pkg-config"

# Inputs: the generated pictures and the corpus, when there is one.
consumer_inputs "$work" consumer

run() {
  local name="$1" program="$2"
  mkdir -p "$work/saved-$name"
  "$program" --save-dir "$work/saved-$name" "${inputs[@]}" >"$work/$name.txt" 2>"$work/$name.err" ||
    { cat "$work/$name.err"; fail "$name: the example host failed"; }
}
run reference build/release/tests/consumer/host_example
run cmake "$work/with-cmake/host_example"
run pkg-config "$work/with-pkg-config"
for name in cmake pkg-config; do
  grep -qx "built against tga_filter $version" "$work/$name.err" ||
    fail "$name: built against $(cat "$work/$name.err"), the package says $version"
  diff -q "$work/reference.txt" "$work/$name.txt" >/dev/null ||
    { diff "$work/reference.txt" "$work/$name.txt" | head -20; fail "$name: output differs"; }
  diff -r -q "$work/saved-reference" "$work/saved-$name" || fail "$name: saved files differ"
done
echo "consumer: $(grep -c '^file ' "$work/reference.txt") files, $(grep -c '^row ' "$work/reference.txt") rows," \
  "$(grep -c '^save .* 1 bytes' "$work/reference.txt") saves: both builds match the release tree line for line" \
  "and byte for byte ($(tail -1 "$work/reference.txt"))"

# The meaning library as installed, both ways: the same verdict for every file.
if [ -f "$stage/include/tga_filter/tga_meaning.h" ]; then
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags tga_filter) \
    tests/consumer/meaning_consumer.c -o "$work/meaning-pkg-config" $(pkg-config --libs tga_filter) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tga_filter)" || fail "building the meaning consumer with pkg-config"
  [ -x "$work/with-cmake/meaning_consumer" ] || fail "find_package(TgaFilter) has no TgaFilter::meaning"
  "$work/with-cmake/meaning_consumer" "${inputs[@]}" >"$work/meaning-cmake.txt" || fail "meaning consumer (CMake)"
  "$work/meaning-pkg-config" "${inputs[@]}" >"$work/meaning-pkg-config.txt" || fail "meaning consumer (pkg-config)"
  cmp -s "$work/meaning-cmake.txt" "$work/meaning-pkg-config.txt" || fail "the meaning consumers differ"
  [ "$(wc -l <"$work/meaning-cmake.txt")" -eq "${#inputs[@]}" ] || fail "the meaning consumer skipped files"
  echo "consumer: the installed meaning library, through find_package and pkg-config:" \
    "$(grep -c ' complete$' "$work/meaning-cmake.txt") of ${#inputs[@]} files complete"
fi

# The installed tool finds the plug-in where the installation put it.
"$stage/bin/tgahost" info "$work/pictures/true24-raw-top.tga" >/dev/null ||
  fail "the installed tgahost cannot probe a file"
echo "consumer: the installed tgahost finds its plug-in"
