#!/usr/bin/env bash
# Installs what is missing, builds, and opens the mailbox program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DQUILL_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Built into build/bin/, but no display is available to open the mailbox."
  echo "Run it under a virtual X server instead:"
  echo "  xvfb-run -a -s '-screen 0 1024x768x24' build/bin/QUB"
  exit 1
fi
exec build/bin/QUB
