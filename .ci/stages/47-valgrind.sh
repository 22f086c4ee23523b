# Valgrind memcheck over the whole test suite: a debug build of its own (build/valgrind) whose
# ctest starts every test program under valgrind. Invalid reads and writes, uses of
# uninitialised values and definite leaks fail the test they happen in.
. scripts/lib.sh
ensure_packages valgrind || { echo "package installation failed"; exit 1; }

mkdir -p build/valgrind
memcheck="$(command -v valgrind);--error-exitcode=1;--leak-check=full;--errors-for-leak-kinds=definite"
memcheck="$memcheck;--quiet"
cmake -S . -B build/valgrind -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$memcheck" >/dev/null || exit 1
cmake --build build/valgrind -j "$(jobs)" || exit 1
# The many-thread test runs one second: under valgrind the threads take turns, so a longer run
# adds time and no coverage.
TGA_STRESS_SECONDS=1 ctest --test-dir build/valgrind -j "$(jobs)" --timeout 600 --output-on-failure
