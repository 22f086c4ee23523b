# AddressSanitizer + UndefinedBehaviorSanitizer, stopping at the first finding.
. scripts/lib.sh
run_preset asan-ubsan
