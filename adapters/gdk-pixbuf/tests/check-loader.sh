#!/usr/bin/env bash
# The gdk-pixbuf loader as gdk-pixbuf uses it, with a loader cache made by
# gdk-pixbuf-query-loaders that holds only this loader: pixbuf_check over the corpus against the
# pictures tgahost decodes (one tgahost run, one pixbuf_check run), and gdk-pixbuf-thumbnailer
# making a thumbnail through it, and a GTK 3 window showing a file through it
# (viewer_check.py). Then, installed beside gdk-pixbuf's own TGA loader as a package
# installs it (the cache made by scanning the folder, as gdk-pixbuf's trigger does), it must be
# the one gdk-pixbuf picks for a .tga file.
#
#   check-loader.sh LOADER PIXBUF_CHECK TGAHOST [CORPUS]
#
# The corpus is $TGA_CORPUS_DIR, else CORPUS; without one the check is skipped (exit 77). With
# $TGA_SANITIZER_PRELOAD (the sanitizers' run-time libraries, for a loader built with them), the
# tools of gdk-pixbuf that load it run with them preloaded, their own leaks not reported.
set -u
host_tool() {
  if [ -n "${TGA_SANITIZER_PRELOAD:-}" ]; then
    LD_PRELOAD=$TGA_SANITIZER_PRELOAD ASAN_OPTIONS=detect_leaks=0 "$@"
  else
    "$@"
  fi
}
loader=$1 check=$2 tgahost=$3
corpus=${TGA_CORPUS_DIR:-${4:-}}
if [ -z "$corpus" ] || [ ! -d "$corpus" ]; then
  echo "no corpus (set TGA_CORPUS_DIR): gdk-pixbuf loader check skipped"
  exit 77
fi
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 2>/dev/null)
[ -x "$query" ] || query=$(command -v gdk-pixbuf-query-loaders ||
  ls /usr/lib/*/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders 2>/dev/null | head -n 1)
[ -x "$query" ] || { echo "gdk-pixbuf-query-loaders not found (libgdk-pixbuf2.0-bin)"; exit 1; }
command -v gdk-pixbuf-thumbnailer >/dev/null ||
  { echo "gdk-pixbuf-thumbnailer not found (libgdk-pixbuf2.0-bin)"; exit 1; }

work=$(mktemp -d /tmp/gdkpixbuf-check-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/saves"

host_tool "$query" "$loader" >"$work/loaders.cache" || { echo "gdk-pixbuf-query-loaders failed"; exit 1; }
grep -q '"tga-filter"' "$work/loaders.cache" ||
  { echo "the loader cache does not name tga-filter:"; cat "$work/loaders.cache"; exit 1; }
export GDK_PIXBUF_MODULE_FILE=$work/loaders.cache

# What tgahost makes of every file; the files it refuses have no PNG (exit 1 says some failed).
"$tgahost" decode "$corpus" --rgba --out-dir "$work/ref" >"$work/decode.txt" 2>&1
status=$?
[ "$status" -le 1 ] || { cat "$work/decode.txt"; exit 1; }
tail -n 1 "$work/decode.txt"

# A thumbnail as a file manager asks for it, of a top-right file (the origin readers get wrong
# most), whose picture is far from itself flipped either way.
source=$corpus/image-rs/testsuite/top_right.tga
thumb=()
if [ -f "$source" ]; then
  host_tool gdk-pixbuf-thumbnailer -s 64 "$source" "$work/thumbnail.png" ||
    { echo "gdk-pixbuf-thumbnailer failed on $source"; exit 1; }
  thumb=("$work/thumbnail.png" "$work/ref/image-rs/testsuite/top_right.png" 64)
fi

"$check" "$corpus" "$work/ref" "$work/saves" "${thumb[@]}"
status=$?
[ "$status" -eq 0 ] || exit "$status"

# A real GTK 3 program showing the same file on a virtual X server, as a screenshot.
if [ -f "$source" ]; then
  host_tool /usr/bin/python3 "$(dirname "$0")/viewer_check.py" "$source" \
    "$work/ref/image-rs/testsuite/top_right.png"
  status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit 1
fi

stock=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)/libpixbufloader-tga.so
if [ -f "$stock" ] && [ -f "$source" ]; then
  mkdir "$work/loaders"
  ln -s "$stock" "$work/loaders/"
  ln -s "$(readlink -f "$loader")" "$work/loaders/$(basename "$loader")"
  GDK_PIXBUF_MODULEDIR=$work/loaders host_tool "$query" >"$work/both.cache" 2>/dev/null
  picked=$(GDK_PIXBUF_MODULE_FILE=$work/both.cache "$check" --format "$source")
  [ "$picked" = tga-filter ] ||
    { echo "beside gdk-pixbuf's own TGA loader, gdk-pixbuf picks $picked for $source"; exit 1; }
  echo "beside gdk-pixbuf's own TGA loader ($stock), gdk-pixbuf picks tga-filter"
else
  echo "gdk-pixbuf's own TGA loader or $source missing: which loader wins is not checked"
fi
