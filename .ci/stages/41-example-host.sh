# The guide's example host against tgahost: its pictures as meant (PAM files, through the meaning
# library) compared pixel for pixel with `tgahost decode --rgba` on the corpus and on generated
# files of every origin and kind. With TGA_SDK_PREFIX set to an installed SDK, the example host
# that SDK ships is built against it and compared with the tgahost it installs.
. scripts/lib.sh
ensure_packages python3-pil pkg-config || { echo "package installation failed"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --preset release >/dev/null || exit 1
cmake --build --preset release -j "$(jobs)" \
  --target host_example example_pam_pictures tgahost tgahost_plugin >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
bash tests/consumer/example_pam_check.sh build/release
