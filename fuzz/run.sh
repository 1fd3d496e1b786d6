#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, then runs each
# for a bounded time over its seed corpus, as many at once as there are
# cores. A crash, a sanitizer report, a hang or a broken property fails the
# run; its input is kept as an artifact. Prints, per target, the time run
# and the inputs executed.
#
#   fuzz/run.sh [seconds per target]      (default 20, or FUZZ_SECONDS)
#   fuzz/run.sh build                     (builds them, runs nothing)
#
# FUZZ_BUILD_DIR chooses the build folder (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-20}}
build=${FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DQUILL_BUILD_FUZZ=ON \
  -DQUILL_BUILD_TESTS=OFF -DQUILL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers
[ "$seconds" = build ] && exit 0
mapfile -t targets <"$build/fuzz/targets.txt"

# Inputs found now go to a working corpus in the build folder; the seeds in
# the repository are only read.
work="$build/fuzz/work"
mkdir -p "$work/artifacts"
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: its log, then its exit status in $work/$t.status. The mail
# file fuzzer starts from the tests' sample mails.
fuzz_one() {
  local t=$1 status=0 seeds=fuzz/corpus/$1
  if [ "$t" = mailfile ]; then seeds=tests/data/mail; fi
  mkdir -p "$work/corpus/$t"
  rm -f "$work/artifacts/$t-"*
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=1536 -timeout=10 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" \
    "$work/corpus/$t" "$seeds" >"$work/$t.log" 2>&1 || status=$?
  echo "$status" >"$work/$t.status"
}

running=0
for t in "${targets[@]}"; do
  echo "== fuzz_$t: $seconds s"
  if ((running >= $(nproc))); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=0
summary=()
for t in "${targets[@]}"; do
  log="$work/$t.log"
  status=$(cat "$work/$t.status")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  ran=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  if ((status != 0)); then
    failed=$((failed + 1))
    echo "fuzz_$t FAILED (exit $status); the end of its log:"
    tail -n 60 "$log"
    for a in "$work/artifacts/$t-"*; do
      [ -e "$a" ] && echo "  input kept as: $a"
    done
    summary+=("fuzz_$t: FAILED after ${execs:-?} executions")
  else
    summary+=("fuzz_$t: ${ran:-?} s, ${execs:-?} executions")
  fi
done

echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
