# 32-bit build (-m32): the host's record layout is checked at compile time here.
. scripts/lib.sh
run_preset m32
