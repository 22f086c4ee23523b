# Release: the archives built from clean build folders (scripts/release), their contents
# checked, and the installed SDK used by a separate C project through find_package and through
# pkg-config, whose results must match the release tree's.
. scripts/lib.sh
ensure_packages unzip dpkg-dev python3 || { echo "package installation failed"; exit 1; }

scripts/release || exit 1
tests/consumer/check-archives.sh build/dist || exit 1
tests/consumer/check-installed-sdk.sh
