#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless: every
# test once under AddressSanitizer and UndefinedBehaviorSanitizer and once
# in a normal build (the tests as real accounts, root only, in the normal
# build alone: they try the programs that are shipped), the mail store's
# parsers under the fuzzers beside them, then the Debian package made from
# that build, installed and used, and the screenshots script.
# Tests run side by side, as many as there are cores; those that share the
# X display or the machine's accounts hold a ctest resource lock.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
status=0
# A developer's machine keeps compiled files between runs where ccache is
# installed; a fresh machine builds everything either way. Paths are hashed
# relative to the source, so another clone of it hits the same cache.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

# The mail store's parsers built for fuzzing, with clang, libFuzzer and the
# sanitizers, in build-fuzz; they run beside the tests, below.
fuzz/run.sh build

# The checked build is made with clang, which compiles it in about three
# fifths of gcc's time; the package's build below is Debian's gcc.
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DQUILL_BUILD_TESTS=ON -DQUILL_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$jobs"
# The normal build is the package's build: the tests run on the programs
# that are shipped.
scripts/package.sh build -DQUILL_BUILD_TESTS=ON

# Window tests use the offscreen platform; tests of real processes need an
# X server, which Xvfb gives without a display.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Fuzzing: each parser for 45 seconds over its seed corpus, two at a time,
# ten nice steps below the tests, so that it takes the cores the tests
# leave idle while they wait for windows and processes (all seven end
# before the tests do). A crash or a broken property fails the run; its
# report is printed once the tests are done.
fuzz_log=$(mktemp)
nice -n 10 fuzz/run.sh 45 >"$fuzz_log" 2>&1 &
fuzz_pid=$!
xvfb-run -a -s '-screen 0 1024x768x24' \
  ctest --test-dir build-asan --output-on-failure --timeout 300 -j"$jobs" -LE accounts || status=1
xvfb-run -a -s '-screen 0 1024x768x24' \
  ctest --test-dir build --output-on-failure --timeout 300 -j"$jobs" || status=1

wait "$fuzz_pid" || status=1
cat "$fuzz_log"
rm -f "$fuzz_log"

# The package installed with apt-get, checked, used by real accounts,
# removed, reinstalled and purged (root only; it says why it skips).
package_status=0
tests/package/install_test.sh build/quillbox_*.deb || package_status=$?
[ "$package_status" -eq 0 ] || [ "$package_status" -eq 77 ] || status=1

# The pictures of the README and docs/, taken afresh into a scratch
# folder, so that the script that makes them keeps working.
shots=$(mktemp -d)
scripts/screenshots.sh "$shots" || status=1
rm -rf "$shots"
exit $status
