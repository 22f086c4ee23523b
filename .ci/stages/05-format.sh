# The sources follow .clang-format.
. scripts/lib.sh
ensure_packages clang-format || { echo "package installation failed"; exit 1; }
unformatted=$(git ls-files '*.cpp' '*.h' '*.c' | while read -r f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
done)
[ -z "$unformatted" ] || { echo "not formatted (clang-format -i):"; echo "$unformatted"; exit 1; }
echo "all sources formatted"
