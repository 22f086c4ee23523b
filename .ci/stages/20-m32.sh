# 32-bit build (-m32): the host's record layout is checked at compile time here, and the host
# library and tool are built and tested 32-bit too, where a picture's bytes can wrap a size_t
# (Debian's i386 libpng, zlib and libdeflate).
. scripts/lib.sh
ensure_i386_architecture || exit 1
ensure_packages libpng-dev:i386 zlib1g-dev:i386 libdeflate-dev:i386 ||
  { echo "package installation failed"; exit 1; }
run_preset m32
