#!/usr/bin/env bash
# The mailbox's first view from outside, as a user meets it: from QUB's
# start to its window mapped on a private Xvfb, under hyperfine, beside the
# read floor and the stat floor of the same folder in the same run. Two
# cases: no summary index (each run starts from an empty cache folder) and
# an index the run before wrote.
#
# Usage: bench/first_view.sh [BUILD_DIR]   (default: build-bench in the source)
#   MAILS          mails in Received (default 100000)
#   RUNS           hyperfine runs of each command (default 3)
#   SKIP_BUILD=1   use BUILD_DIR as it is
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$src/build-bench}")
mails=${MAILS:-100000}
runs=${RUNS:-3}
probe=$build/bench/bench_first_view

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S "$src" -B "$build" -DQUILL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"${JOBS:-2}" --target QUB bench_first_view
fi

work=$(mktemp -d)
xvfb=
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/prog" "$work/home"
cp "$build/bin/QUB" "$work/prog/"
received=$("$probe" make "$mails" "$work/prog")
export XDG_CONFIG_HOME=$work/home/config XDG_STATE_HOME=$work/home/state XDG_CACHE_HOME=$work/home/cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
chmod 700 "$work/home" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

# The user's locale decides how names sort; Japanese where it is installed.
if locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8'; then export LANG=ja_JP.UTF-8; else export LANG=C.UTF-8; fi
echo "$mails mails, LANG=$LANG, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# One --prepare a command, in the order of the commands.
hyperfine --warmup 1 --runs "$runs" --export-json "$work/first_view.json" \
  --prepare true --prepare true --prepare "rm -rf '$XDG_CACHE_HOME/quillbox'" --prepare true \
  -n Floor -n StatFloor -n 'QUB, no index' -n 'QUB, index' \
  "$probe floor '$received'" "$probe statfloor '$received'" \
  "$probe mapped '$work/prog/QUB'" "$probe mapped '$work/prog/QUB'"
# Medians, and each beside the floor it is held to.
python3 - "$work/first_view.json" <<'PY'
import json, sys
median = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print("| command | median s | / Floor | / StatFloor |\n|---|---:|---:|---:|")
for name, m in median.items():
    print(f"| {name} | {m:.3f} | {m / median['Floor']:.2f} | {m / median['StatFloor']:.2f} |")
PY
