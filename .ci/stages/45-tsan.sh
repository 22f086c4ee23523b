# ThreadSanitizer: the whole test suite, the robustness folder's many-thread test of probes, loads
# and saves included, stopping at the first data race.
. scripts/lib.sh
run_preset tsan
