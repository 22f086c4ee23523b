# Other readers against the compatibility rules: the real readers from Debian's packages (and
# Wuffs from the peers folder beside the corpus) read every rule's fixture and every file
# `tgahost fix` made of it. A rule whose verdict a reader does not bear out fails the stage, and
# so does a fixed file that a reader still misreads without fix having said it cannot satisfy
# it. A reader that cannot be installed or built is skipped by name.
. scripts/lib.sh

build=build/compat-ci
readers="$build/readers"
wuffs="${TGA_WUFFS_DIR:-../shared/peers/wuffs}"
mkdir -p "$readers"

# The readers, each alone, so that one that cannot be installed leaves the others.
for pkg in python3-pil imagemagick libstb-dev python3-gi gir1.2-gdkpixbuf-2.0 openimageio-tools \
  libsdl2-image-dev libfreeimage-dev cargo librust-image-dev pkg-config libpng-dev; do
  ensure_packages "$pkg" || echo "could not install $pkg: the readers that need it are skipped"
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build "$build" -j "$(jobs)" --target tgahost tgahost_plugin compat_fixtures \
  >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

# The C readers; a missing library skips its reader (compat_check.py says so).
reader() {
  local name="$1" source="$2"
  shift 2
  [ "$readers/$name" -nt "tests/compat/$source" ] && return 0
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
# image-rs, built once from Debian's crates, offline.
if [ ! -x "$readers/read-image-rs" ] && [ -d /usr/share/cargo/registry ] && command -v cargo >/dev/null; then
  mkdir -p "$build/cargo"
  cat >"$build/cargo/config.toml" <<'TOML'
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "/usr/share/cargo/registry"
[net]
offline = true
TOML
  if CARGO_HOME="$build/cargo" cargo build --release -q --manifest-path tests/compat/image-rs/Cargo.toml \
    --target-dir "$build/cargo/target" >"$build/cargo.log" 2>&1; then
    cp "$build/cargo/target/release/read-image-rs" "$readers/"
  else
    echo "cannot build image-rs:"
    tail -n 5 "$build/cargo.log"
  fi
fi

rm -rf "$build/fixtures"
mkdir -p "$build/fixtures"
"$build/tests/compat/compat_fixtures" "$build/fixtures" || exit 1
/usr/bin/python3 tests/compat/compat_check.py --fix --tgahost "$build/host/tool/tgahost" \
  --readers "$readers" "$build/fixtures"/*.tga >"$build/compat.log" 2>&1
status=$?
grep -E '^(skipped|WRONG|STILL|FIX FAILED|Traceback)' "$build/compat.log"
sed -n '/^$/,$p' "$build/compat.log"

# The corpus: files that show several features at once, some of them broken. Verdicts the
# readers do not bear out are listed (a rule is measured on its fixture, not on every mixture),
# but every file fix makes of a corpus file must be read as meant.
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
if [ -d "$corpus" ]; then
  echo "corpus:"
  find "$corpus" -name '*.tga' | sort | xargs /usr/bin/python3 tests/compat/compat_check.py --fix \
    --rules-informational --tgahost "$build/host/tool/tgahost" --readers "$readers" \
    >"$build/corpus.log" 2>&1 || status=1
  grep -E '^(NOT BORNE OUT|STILL|FIX FAILED|Traceback)' "$build/corpus.log"
  sed -n '/^$/,$p' "$build/corpus.log"
else
  echo "corpus not found at $corpus: corpus checks skipped"
fi
exit $status
