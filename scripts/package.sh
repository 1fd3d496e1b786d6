#!/usr/bin/env bash
# Installs what is missing and builds the Debian package
# quillbox_<version>_<arch>.deb into the build folder, with Debian's
# hardening flags.
# Usage: scripts/package.sh [BUILD_DIR [CMAKE_OPTION...]]  (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
shift $(($# > 0 ? 1 : 0))

scripts/deps.sh

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_BUILD_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@"
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/quillbox_*.deb
(cd "$build" && cpack -G DEB)
echo "Built: $(ls "$build"/quillbox_*.deb)"
