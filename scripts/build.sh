#!/usr/bin/env bash
# Configures and builds into the given folder (default build/), passing any
# further arguments to cmake. The configure output goes to configure.log
# inside that folder and is shown only when configuring fails.
# KAVLUNE_JOBS sets the number of compile jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
mkdir -p "$dir"
log="$dir/configure.log"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$dir" -j"${KAVLUNE_JOBS:-$(nproc)}"
