# Coverage-guided fuzzing (libFuzzer, clang, ASan + UBSan): the regression inputs are replayed,
# then every target runs for FUZZ_SECONDS seconds (default 50), FUZZ_JOBS targets at a time
# (default 2), from seeds made at run time: generated files and the shared corpus. The host
# library's targets (host_load: a TGA through tgahostlib's load, check and conversions;
# host_save: a PNG through readPng and saveTga's callbacks; host_facts: the footer, extension
# area and pixel data extent that info reads; host_extras: the areas convert and fix keep, read
# from a file and written into a new one) run HOST_FUZZ_SECONDS each (default 30). Any crash, leak, timeout or failed check fails the stage; the input that caused it is kept
# in build/fuzz/run/findings/, and fuzz/fuzz_main.cpp's replay_<target> replays it (a host
# target's own binary replays its findings given as arguments).
. scripts/lib.sh
ensure_packages clang libclang-rt-dev libpng-dev libdeflate-dev || { echo "package installation failed"; exit 1; }

seconds="${FUZZ_SECONDS:-50}"
parallel="${FUZZ_JOBS:-2}"
targets="info load save codec"
host_targets="host_load host_save host_facts host_extras"
host_seconds="${HOST_FUZZ_SECONDS:-30}"
cmake --preset fuzz -DTGA_BUILD_HOST=ON >/dev/null || exit 1
cmake --build --preset fuzz -j "$(jobs)" || exit 1

bin=build/fuzz/fuzz
work=build/fuzz/run
rm -rf "$work"
mkdir -p "$work/findings"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for target in $targets; do
  "$bin/replay_$target" --table tests/regressions/expected.txt || exit 1
done

corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
if [ -d "$corpus" ]; then
  "$bin/make_seeds" "$work/seeds" "$corpus" || exit 1
else
  echo "shared corpus not found: seeding from generated inputs only"
  "$bin/make_seeds" "$work/seeds" || exit 1
fi
# host_load starts from the filter's load seeds (their parameter tails are trailing bytes to a
# TGA reader); host_save from generated PNGs of every colour type and depth, and the corpus's.
cp -r "$work/seeds/load" "$work/seeds/host_load"
# host_facts (what info reads beside the rows) from the same files.
cp -r "$work/seeds/load" "$work/seeds/host_facts"
# host_extras from the same, and from files whose TGA 2.0 areas lie as hostile ones do.
cp -r "$work/seeds/load" "$work/seeds/host_extras"
"$bin/make_extras_seeds" "$work/seeds/host_extras" || exit 1
mkdir -p "$work/seeds/host_save"
"$bin/make_host_seeds" "$work/seeds/host_save" || exit 1
if [ -d "$corpus" ]; then
  find "$corpus" -name '*.png' -size -64k -exec cp {} "$work/seeds/host_save/" \;
fi

run_target() {
  local target="$1"
  mkdir -p "$work/corpus/$target"
  "$bin/fuzz_$target" "$work/corpus/$target" "$work/seeds/$target" \
    -max_total_time="${2:-$seconds}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/$target-" >"$work/$target.log" 2>&1
  echo $? >"$work/$target.status"
}

running=0
for target in $targets $host_targets; do
  case "$target" in host_*) run_target "$target" "$host_seconds" & ;; *) run_target "$target" & ;; esac
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for target in $targets $host_targets; do
  status=$(cat "$work/$target.status" 2>/dev/null || echo missing)
  done_line=$(grep -a 'DONE' "$work/$target.log" | tail -1)
  echo "fuzz_$target: exit $status; ${done_line:-no final line}"
  if [ "$status" != 0 ]; then
    failed=1
    grep -a -E 'check failed|ERROR|SUMMARY|runtime error' -A4 "$work/$target.log" | head -20
  fi
done
if [ -n "$(ls -A "$work/findings")" ]; then
  echo "findings:"
  ls -l "$work/findings"
  failed=1
fi
[ "$failed" -eq 0 ]
