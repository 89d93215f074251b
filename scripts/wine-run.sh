#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and bounded in time:
#
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...]
#
# The Wine prefix is private: $KAVLUNE_WINEPREFIX, or wine-prefix/ in the
# build folder that holds PROGRAM (the folder with CMakeCache.txt, or the
# program's own folder), made on first use under a lock so that tests
# started together share one. No display is used unless KAVLUNE_WINE_DISPLAY
# names one (an X server such as Xvfb, for the window tests): the console
# programs need none, and Wine's own dialogs (the Mono and Gecko installers)
# are turned off. KAVLUNE_WINE_TIMEOUT bounds the run in seconds (default 600); a run
# that passes it is ended (exit status 124, as timeout(1) gives).
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 PROGRAM.exe [ARGUMENTS...]" >&2
    exit 2
fi
program="$1"
shift

wine="${KAVLUNE_WINE:-/usr/lib/wine/wine64}"
if [ ! -x "$wine" ]; then
    wine="$(command -v wine64 || command -v wine || true)"
fi
if [ -z "$wine" ]; then
    echo "$0: no wine64 (scripts/deps.sh windows installs it)" >&2
    exit 127
fi

if [ -z "${KAVLUNE_WINEPREFIX:-}" ]; then
    dir="$(cd "$(dirname "$program")" && pwd)"
    build="$dir"
    while [ "$build" != / ] && [ ! -e "$build/CMakeCache.txt" ]; do
        build="$(dirname "$build")"
    done
    [ "$build" = / ] && build="$dir"
    KAVLUNE_WINEPREFIX="$build/wine-prefix"
fi
export WINEPREFIX="$KAVLUNE_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
# A display only where one is asked for (KAVLUNE_WINE_DISPLAY, the window
# tests'); every other program runs without one.
if [ -n "${KAVLUNE_WINE_DISPLAY:-}" ]; then
    export DISPLAY="$KAVLUNE_WINE_DISPLAY"
    unset WAYLAND_DISPLAY
else
    unset DISPLAY WAYLAND_DISPLAY
fi

# The prefix is made once; a run that finds it half made waits for the one
# making it.
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock -w 300 9 || { echo "$0: the Wine prefix $WINEPREFIX stays locked" >&2; exit 1; }
    if [ ! -e "$WINEPREFIX/.kavlune-ready" ]; then
        timeout 300 "$wine" wineboot.exe --init > "$WINEPREFIX.log" 2>&1 ||
            { cat "$WINEPREFIX.log" >&2; echo "$0: wineboot failed" >&2; exit 1; }
        timeout 60 "$(dirname "$wine")/wineserver" -w 2> /dev/null || true
        touch "$WINEPREFIX/.kavlune-ready"
    fi
) 9> "$WINEPREFIX.lock"

exec timeout --kill-after=10 "${KAVLUNE_WINE_TIMEOUT:-600}" "$wine" "$program" "$@"
