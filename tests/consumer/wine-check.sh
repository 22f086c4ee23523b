# What the consumer checks that run Windows programs share (sourced from the repository's root):
# `root`, the Wine prefix `prefix` ($WINEPREFIX, default build/mingw/wineprefix), a scratch folder
# `work` removed on exit, and `fail MESSAGE`, which ends the check.
root=$PWD
prefix="${WINEPREFIX:-$PWD/build/mingw/wineprefix}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
