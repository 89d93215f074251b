#!/usr/bin/env bash
# The Windows build and its tests, after the Linux suites (scripts/test.sh
# calls it): builds kavlune-ftpd.exe and the platform tests with mingw-w64
# into build-windows/ (scripts/build-windows.sh), runs the platform tests
# under Wine and the window tests under Wine with Xvfb, then runs the Linux
# build's loopback conversation tests and real-client tests (curl, lftp, Python's ftplib, tnftp, rclone from the
# Linux side) against kavlune-ftpd.exe under Wine: the test support starts
# tests/support/windows_server.sh in place of the server. The tests that
# cannot apply to the Windows program are listed, each with the reason, in
# tests/windows/not_on_windows.txt; the script prints them. Last, the
# delivery is built and its MSI installed and removed under Wine
# (scripts/package-windows.sh). Each step's time is printed at the end.
#
#   scripts/test-windows.sh [LINUX_BUILD]     (default build/, made when missing)
#
# KAVLUNE_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
tree="$PWD"
linux="$(realpath -m "${1:-build}")"
windows="$tree/build-windows"
jobs="${KAVLUNE_JOBS:-$(nproc)}"
times=()
step_start=0
step() {
    echo "test-windows.sh: $*"
    step_start=$SECONDS
}
step_done() { times+=("$(printf '%5ds  %s' $((SECONDS - step_start)) "$1")"); }

step "the Windows build"
scripts/build-windows.sh "$windows"
step_done "Windows build (libsodium and OpenSSL built once into build-windows/deps)"

if [ ! -x "$linux/tests/kavlune_tests" ]; then
    step "the Linux build the client-side tests come from"
    scripts/build.sh "$linux"
    step_done "Linux build for the client side"
fi

# One Wine server for the whole run, started here with no test's output
# pipes: a server that a test's wine started would keep that test's pipes
# open for as long as it runs.
export WINEPREFIX="$windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
scripts/wine-run.sh "$windows/kavlune-ftpd.exe" --version > /dev/null
wineserver="/usr/lib/wine/wineserver"
"$wineserver" -p < /dev/null > /dev/null 2>&1 &
wineserverPid=$!
cleanup() {
    WINEPREFIX="$windows/wine-prefix" "$wineserver" -k 2> /dev/null || true
    kill "$wineserverPid" 2> /dev/null || true
}
trap cleanup EXIT

step "the platform tests under Wine"
(cd "$windows" && ctest -j"$jobs" --output-on-failure --timeout 300 -LE window)
step_done "platform tests under Wine"

# The operator window's tests: Wine with a display, an Xvfb of their own, and
# a Wine prefix of their own, whose Wine server starts with that display.
step "the window tests under Wine with Xvfb"
(
    displayFile="$(mktemp)"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$displayFile" 2> "$windows/xvfb.log" &
    xvfbPid=$!
    windowPrefix="$windows/wine-prefix-window"
    stopWindowRun() {
        WINEPREFIX="$windowPrefix" "$wineserver" -k 2> /dev/null || true
        kill "$xvfbPid" 2> /dev/null || true
        rm -f "$displayFile"
    }
    trap stopWindowRun EXIT
    for _ in $(seq 100); do
        [ -s "$displayFile" ] && break
        sleep 0.1
    done
    [ -s "$displayFile" ] || { cat "$windows/xvfb.log" >&2; echo "test-windows.sh: Xvfb did not start" >&2; exit 1; }
    export KAVLUNE_WINE_DISPLAY=":$(head -n1 "$displayFile")"
    export KAVLUNE_WINEPREFIX="$windowPrefix"
    export WINEPREFIX="$windowPrefix"
    cd "$windows" && ctest --output-on-failure --timeout 300 -L window
)
step_done "window tests under Wine with Xvfb"

# The patterns of the tests that do not apply, and why.
excluded=()
while IFS= read -r line; do
    case "$line" in '' | '#'*) continue ;; esac
    pattern="${line%%  *}"
    reason="${line#*  }"
    reason="${reason#"${reason%%[! ]*}"}"
    echo "test-windows.sh: not on Windows: $pattern: $reason"
    excluded+=("$pattern")
done < tests/windows/not_on_windows.txt
exclude="$(IFS='|'; echo "${excluded[*]}")"

step "the loopback and client tests against kavlune-ftpd.exe under Wine"
(
    export KAVLUNE_WINDOWS_EXE="$windows/kavlune-ftpd.exe"
    export KAVLUNE_FTPD="$tree/tests/support/windows_server.sh"
    export QT_QPA_PLATFORM=offscreen
    cd "$linux" && ctest -j"$jobs" --output-on-failure --timeout 300 -E "$exclude"
)
step_done "loopback and client tests against the Windows program"

step "the delivery: the zip and the MSI, installed and removed under Wine"
scripts/package-windows.sh "$windows"
step_done "zip and MSI (scripts/package-windows.sh)"

echo "test-windows.sh: times"
printf '%s\n' "${times[@]}"
