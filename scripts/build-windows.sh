#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 into the given folder
# (default build-windows/): DIR/kavlune-ftpd.exe and the test programs in
# DIR/tests/. The libraries it links are built first from Debian's sources
# into DIR/deps/ (scripts/windows-deps.sh; kept for the next build). Further
# arguments go to cmake. The configure output goes to DIR/configure.log and
# is shown only when configuring fails. KAVLUNE_JOBS sets the number of
# compile jobs (default: every core).
#
#   scripts/build-windows.sh [DIR] [CMAKE ARGUMENTS...]
#   scripts/wine-run.sh DIR/kavlune-ftpd.exe --headless --config FILE
set -euo pipefail
dir="$(realpath -m "${1:-build-windows}")"
shift || true
cd "$(dirname "$0")/.."
scripts/deps.sh windows
scripts/windows-deps.sh "$dir"
mkdir -p "$dir"
log="$dir/configure.log"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DKAVLUNE_WINDOWS_PREFIX="$dir/deps/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$log" 2>&1 ||
    { cat "$log"; exit 1; }
cmake --build "$dir" -j"${KAVLUNE_JOBS:-$(nproc)}"
