#!/usr/bin/env bash
# Builds the benchmarks and runs them all, each figure beside the floors of
# the same run: the listing with a warm page cache, then after dropping it
# (root only), the mailbox window, the window's memory with 100,000 mails
# against an empty folder, the full-text search (QUILL_SEARCH_MAILS, by
# default 10,000 and 100,000 mails) and the listing on a GlusterFS volume
# (root only). About 30 to 45 minutes on 2 cores; not part of CI.
#
# Usage: bench/run_all.sh [BUILD_DIR]    (default: build-bench in the source)
#   JOBS            build jobs (default 2)
#   PROBE_RUNS      runs of the memory probe per case (default 3)
#   SKIP_BUILD=1    use BUILD_DIR as it is
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$src/build-bench}")
bin=$build/bench
runs=${PROBE_RUNS:-3}

section() { printf '\n=== %s (%s, load %s)\n' "$*" "$(date +%T)" "$(cut -d' ' -f1-3 /proc/loadavg)"; }

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  section "building into $build"
  cmake -S "$src" -B "$build" -DQUILL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
  cmake --build "$build" -j"${JOBS:-2}" --target bench_listing bench_window bench_window_probe bench_search bench_first_view QUB || exit 1
fi

# The user's locale decides how names sort; Japanese where it is installed.
if locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8'; then
  export LANG=ja_JP.UTF-8
else
  export LANG=C.UTF-8
fi
echo "LANG=$LANG, $(nproc) cores, $(uname -r)"

section "bench_listing, warm page cache"
timeout 1200 "$bin/bench_listing" --benchmark_enable_random_interleaving=true

section "bench_listing, cold page cache"
if [ "$(id -u)" -eq 0 ]; then
  timeout 1200 "$bin/bench_listing" --cold --benchmark_filter=Cold
else
  echo "skipped: dropping the page cache needs root"
fi

section "the first view from outside (bench/first_view.sh)"
SKIP_BUILD=1 timeout 1200 "$src/bench/first_view.sh" "$build"

section "bench_window"
timeout 1200 "$bin/bench_window" --benchmark_enable_random_interleaving=true \
  --benchmark_filter='^(Floor|StatFloor|Listing|ListingAgain|WindowReceived|WindowAgain)/'

# The peak above start (the "+" of "listed peak") of each probe run, in kB.
peak_kb() { sed -n 's/.*listed peak [0-9]* kB (+\([0-9-]*\)).*/\1/p'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "") }'; }
memory() {
  local mode=$1 empty=() full=() out i
  for i in $(seq "$runs"); do
    for mails in 0 100000; do
      out=$(timeout 600 "$bin/bench_window_probe" "$mails" $mode 2>&1)
      echo "$out" | sed "s/^/  [$mails${mode:+ $mode}] /"
      if [ "$mails" -eq 0 ]; then empty+=("$(echo "$out" | peak_kb)"); else full+=("$(echo "$out" | peak_kb)"); fi
    done
  done
  local e f
  e=$(printf '%s\n' "${empty[@]}" | median)
  f=$(printf '%s\n' "${full[@]}" | median)
  if [ -n "$e" ] && [ -n "$f" ]; then
    awk -v e="$e" -v f="$f" -v m="${mode:-no index}" -v es="${empty[*]}" -v fs="${full[*]}" 'BEGIN {
      printf "memory (%s): 100,000 mails peak +%.1f MB, empty folder +%.1f MB (medians of kB %s / %s):\n", m, f / 1000, e / 1000, fs, es
      printf "  the window with 100,000 mails listed is %.1f MB above the same window with an empty folder (goal: at most 25 MB)\n", (f - e) / 1000 }'
  else
    echo "memory (${mode:-no index}): the probe printed no peak"
  fi
}

section "memory: bench_window_probe 0 and 100000 (no cache folder), $runs runs each"
memory ""
section "memory: bench_window_probe 0 and 100000 index-first (the index written), $runs runs each"
memory index-first
section "memory: bench_window_probe 0 and 100000 index (started from the index), $runs runs each"
memory index

section "bench_search: build, query, add one mail (QUILL_SEARCH_MAILS=${QUILL_SEARCH_MAILS:=10000,100000})"
QUILL_SEARCH_MAILS=$QUILL_SEARCH_MAILS timeout 3600 "$bin/bench_search"

section "GlusterFS, 10,000 mails"
timeout 1500 "$src/bench/gluster_bench.sh" "$bin/bench_listing"
echo "(gluster_bench.sh ended with $?; 77: skipped)"

section "done"
