# The benchmark builds and its own checks pass (our loads give the picture back, our saves load
# back, stb reads every input, the ledger peaks stay within their bounds), on small pictures
# and single short repetitions: CI's timings would be noise, so no figure is judged here.
. scripts/lib.sh
scripts/bench --size=256 --benchmark_repetitions=1 --benchmark_min_time=0.01 >/dev/null
