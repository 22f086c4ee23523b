# MemorySanitizer: the regression inputs, the generated fuzz seeds and the shared corpus loaded,
# saved back raw and run-length and loaded again by the filter alone, built with clang
# -fsanitize=memory together with tests/msan/msan_replay.cpp (a kernel of its own over plain
# files and malloc, and a host that checks every row handed over and every byte written). The
# C++ run-time is not instrumented, so nothing of it is linked into the replay.
. scripts/lib.sh
ensure_packages clang libclang-rt-dev || { echo "package installation failed"; exit 1; }

out=build/msan
mkdir -p "$out"
flags="-std=c++20 -O1 -g -fsanitize=memory -fsanitize-memory-track-origins -fno-omit-frame-pointer"
flags="$flags -fno-exceptions -fno-rtti -DTGA_FILTER_BUILD -I."
clang++ $flags -o "$out/msan_replay" tests/msan/msan_replay.cpp api/filters/tga/common/*.cpp ||
  exit 1

# The seeds come from make_seeds, built without the sanitizer (it uses the C++ run-time).
cmake -S . -B "$out/seeds-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTGA_BUILD_TESTS=OFF -DTGA_BUILD_HOST=OFF -DTGA_BUILD_FUZZ=ON \
  >/dev/null || exit 1
cmake --build "$out/seeds-build" --target make_seeds -j "$(jobs)" >/dev/null || exit 1
rm -rf "$out/seeds"
corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
if [ -d "$corpus" ]; then
  "$out/seeds-build/fuzz/make_seeds" "$out/seeds" "$corpus" >/dev/null || exit 1
else
  echo "shared corpus not found: generated seeds and regression inputs only"
  "$out/seeds-build/fuzz/make_seeds" "$out/seeds" >/dev/null || exit 1
fi

export MSAN_OPTIONS="halt_on_error=1:exitcode=66"
find tests/regressions "$out/seeds" -type f ! -name '*.txt' ! -name '*.cmake' -print0 | sort -z |
  xargs -0 -r -n 200 "$out/msan_replay"
