# Shared by the project's scripts: package installation and stage bookkeeping.

# Installs the Debian packages given that are not installed yet (as root, or through sudo),
# waiting for another apt-get that holds the lock rather than failing at once.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  if [ -z "${TGA_APT_UPDATED:-}" ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null || return 1
    export TGA_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# Adds the i386 architecture once (for 32-bit packages such as wine32).
ensure_i386_architecture() {
  dpkg --print-foreign-architectures | grep -qx i386 && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo dpkg --add-architecture i386
  unset TGA_APT_UPDATED
}

# Number of parallel jobs for builds and tests.
jobs() {
  nproc 2>/dev/null || echo 2
}

# Configures, builds and tests one CMake preset.
run_preset() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$(jobs)" &&
    ctest --preset "$preset" -j "$(jobs)" --timeout 600
}
