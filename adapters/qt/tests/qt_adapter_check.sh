#!/bin/sh
# The Qt plug-in against tgahost: tgahost decodes the corpus once (one process, --rgba), then one
# Qt program reads every file through QImageReader with only our plug-in on QT_PLUGIN_PATH.
#   qt_adapter_check.sh TGAHOST QT_ADAPTER_CHECK PLUGIN_FOLDER FILTER
# Exit 77 (skipped) when the corpus is absent.
set -u
tgahost=$1 check=$2 plugins=$3 filter=$4
root=$(cd "$(dirname "$0")/../../.." && pwd)
corpus=${TGA_CORPUS_DIR:-$root/../shared/corpus}
if [ ! -d "$corpus" ]; then
  echo "qt: no corpus at $corpus (set TGA_CORPUS_DIR): skipped"
  exit 77
fi
work=$(mktemp -d /tmp/qt-adapter-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/reference" "$work/scratch"
# Refused and truncated files get no PNG: the check expects the plug-in to refuse them too.
"$tgahost" decode --rgba --out-dir "$work/reference" "$corpus" >/dev/null 2>&1
QT_PLUGIN_PATH=$plugins QT_QPA_PLATFORM=offscreen TGA_FILTER_PLUGIN=$filter \
  "$check" "$corpus" "$work/reference" "$work/scratch" || exit 1
QT_PLUGIN_PATH=$plugins QT_QPA_PLATFORM=offscreen TGA_FILTER_PLUGIN=$filter \
  "$check" --scaled-read "$work/scratch" || exit 1
rm -f "$work/scratch/big.tga"
# What our plug-in wrote, through the TGA plug-in Qt has without ours (when it has one).
env -u QT_PLUGIN_PATH QT_QPA_PLATFORM=offscreen "$check" --read-by-others "$work/scratch"
