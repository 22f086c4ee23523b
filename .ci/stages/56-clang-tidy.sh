# clang-tidy's bugprone and performance checks over the filter, the kernel and the host library
# and tool (their headers included): any finding fails the stage, but for those listed in
# .ci/clang-tidy-known.txt (file and check), each with the reason it stands. Checks that are off:
#   bugprone-easily-swappable-parameters   a judgement on function signatures (style), not a
#                                          fault; the services' and callbacks' signatures are
#                                          the host's anyway
#   bugprone-implicit-widening-of-multiplication-result, for host/lib, host/compat and host/tool only: their
#                                          pixel loops index with int products bounded by the
#                                          16-bit picture width (at most 4 x 65535), which cannot
#                                          wrap; in the filter and the kernel the check is on
. scripts/lib.sh
ensure_packages clang clang-tidy libpng-dev libdeflate-dev || { echo "package installation failed"; exit 1; }

build=build/tidy
# Only the compile commands are needed; clang's own flags, so no GCC-only option confuses it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTGA_BUILD_TESTS=OFF \
  >/dev/null || exit 1

checks='-*,bugprone-*,performance-*,-bugprone-easily-swappable-parameters'
host_checks="$checks,-bugprone-implicit-widening-of-multiplication-result"
headers='.*/(api/filters/tga/common|host/kernel|host/lib|host/compat|host/tool)/.*'
out="$build/findings.txt"
: >"$out"

# Every source file in these folders, found at run time; not the Windows ones (*_win.cpp), which
# this Linux build does not compile.
sources() {
  find "$@" -maxdepth 1 -name '*.cpp' ! -name '*_win.cpp' | sort
}

# Runs the checks on the files; a file clang-tidy cannot compile fails the stage.
tidy() {
  local checks="$1"
  shift
  printf '%s\n' "$@" | xargs -r -P "$(jobs)" -n 1 clang-tidy -p "$build" --quiet \
    --checks="$checks" --header-filter="$headers" >>"$out" 2>/dev/null
}

status=0
tidy "$checks" $(sources api/filters/tga/common host/kernel) || status=1
tidy "$host_checks" $(sources host/lib/* host/compat host/tool) || status=1

# Findings: "path:line:col: warning: text [check]"; the known ones (path and check) are dropped.
known=$(grep -v '^#' .ci/clang-tidy-known.txt | awk 'NF >= 2 { print $1 " " $2 }')
new=0
while IFS= read -r line; do
  path=$(printf '%s' "$line" | sed -E "s|^$PWD/||; s|:.*||")
  check=$(printf '%s' "$line" | sed -E 's/.*\[([^],]+)[],].*/\1/')
  if printf '%s\n' "$known" | grep -qxF "$path $check"; then
    echo "known: $line"
  else
    echo "$line"
    new=$((new + 1))
  fi
done < <(grep -E ': (warning|error): ' "$out" | sort -u)
if [ "$new" -gt 0 ]; then
  echo "clang-tidy: $new new findings (see $out for the context)"
  status=1
fi
[ "$status" -eq 0 ] && echo "clang-tidy: no new findings"
exit "$status"
