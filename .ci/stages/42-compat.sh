# Other readers against the compatibility rules: the real readers from Debian's packages (and
# Wuffs from the peers folder beside the corpus) each run once over the compatibility matrix
# (files that combine the features readers take differently, made by tests/compat/make_matrix.py,
# and every corpus file) and once over the files `tgahost fix` made of them. A claim of
# `tgahost compat` that a reader does not bear out fails the stage, and so does a fixed file
# that a reader still misreads without fix having said it cannot satisfy it, and so does a file
# whose `info --explain` says nothing where compat names readers. A reader that
# cannot be installed or built is skipped by name.
. scripts/lib.sh

build=build/compat-ci
readers="$build/readers"
wuffs="${TGA_WUFFS_DIR:-../shared/peers/wuffs}"
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
mkdir -p "$readers"

# The readers, each alone, so that one that cannot be installed leaves the others.
for pkg in python3-pil imagemagick libmagickwand-6.q16-6 libstb-dev python3-gi gir1.2-gdkpixbuf-2.0 \
  python3-openimageio libsdl2-image-dev libfreeimage-dev cargo librust-image-dev pkg-config \
  libpng-dev; do
  ensure_packages "$pkg" || echo "could not install $pkg: the readers that need it are skipped"
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$build" -j "$(jobs)" --target tgahost tgahost_plugin compat_fixtures \
  >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

# The C readers; a missing library skips its reader (compat_check.py says so).
reader() {
  local name="$1" source="$2"
  shift 2
  [ "$readers/$name" -nt "tests/compat/$source" ] && [ "$readers/$name" -nt tests/compat/dump.h ] &&
    return 0
  gcc -O1 -o "$readers/$name" "tests/compat/$source" "$@" 2>"$readers/$name.log" ||
    { echo "cannot build $name:"; tail -n 3 "$readers/$name.log"; rm -f "$readers/$name"; }
}
reader read_stb read_stb.c -lstb -lm
if pkg-config --exists SDL2_image 2>/dev/null; then
  # shellcheck disable=SC2046
  reader read_sdl read_sdl.c $(pkg-config --cflags --libs SDL2_image)
fi
reader read_freeimage read_freeimage.c -lfreeimage
if [ -f "$wuffs/wuffs-v0.4.c" ]; then
  reader read_wuffs read_wuffs.c -I"$wuffs"
else
  echo "Wuffs not found at $wuffs"
fi
# image-rs, built from Debian's crates, offline.
if [ -d /usr/share/cargo/registry ] && command -v cargo >/dev/null &&
  { [ ! -x "$readers/read-image-rs" ] || [ tests/compat/image-rs/src/main.rs -nt "$readers/read-image-rs" ]; }; then
  mkdir -p "$build/cargo"
  cp tests/compat/image-rs/cargo-config.toml "$build/cargo/config.toml"
  if CARGO_HOME="$build/cargo" cargo build --release -q --manifest-path tests/compat/image-rs/Cargo.toml \
    --target-dir "$build/cargo/target" >"$build/cargo.log" 2>&1; then
    cp "$build/cargo/target/release/read-image-rs" "$readers/"
  else
    echo "cannot build image-rs:"
    tail -n 5 "$build/cargo.log"
  fi
fi

rm -rf "$build/matrix"
if [ -d "$corpus" ]; then
  /usr/bin/python3 tests/compat/make_matrix.py "$build/matrix" "$corpus" || exit 1
else
  echo "corpus not found at $corpus: the matrix is made without it"
  /usr/bin/python3 tests/compat/make_matrix.py "$build/matrix" || exit 1
fi
# The rules' own fixtures join the matrix.
rm -rf "$build/fixtures"
mkdir -p "$build/fixtures"
"$build/tests/compat/compat_fixtures" "$build/fixtures" || exit 1
for f in "$build/fixtures"/*.tga; do cp "$f" "$build/matrix/fixture-${f##*/}"; done
/usr/bin/python3 tests/compat/compat_check.py --fix --own-outputs --tgahost "$build/host/tool/tgahost" \
  --readers "$readers" --work "$build/work" --known tests/compat/known-disagreements.txt \
  "$build/matrix"/*.tga >"$build/compat.log" 2>&1
status=$?
grep -E '^(skipped|WRONG|STILL|FIX FAILED|Traceback|KNOWN|EXPLAIN|OWN OUTPUT)' "$build/compat.log" | head -n 200
sed -n '/^$/,$p' "$build/compat.log"
exit $status
