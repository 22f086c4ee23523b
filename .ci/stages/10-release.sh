# Native 64-bit release build and tests.
. scripts/lib.sh
run_preset release
