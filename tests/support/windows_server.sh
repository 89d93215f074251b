#!/usr/bin/env bash
# Stands in for the server binary when the tests talk to the Windows build:
# runs $KAVLUNE_WINDOWS_EXE (kavlune-ftpd.exe) under Wine with the arguments
# given, standard input, output and error passed through. The tests stop a
# server with SIGTERM; a Windows console program is stopped with Ctrl+C,
# which Wine delivers for SIGINT: SIGTERM and SIGINT are passed on as
# SIGINT. A wrapper killed outright (SIGKILL) takes the program with it
# (setpriv --pdeathsig), so that nothing is left holding the test's pipes.
# The exit status is the program's.
set -u
exe="${KAVLUNE_WINDOWS_EXE:?KAVLUNE_WINDOWS_EXE names kavlune-ftpd.exe}"
wine="${KAVLUNE_WINE:-/usr/lib/wine/wine64}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$exe")" && pwd)/wine-prefix}"
unset DISPLAY WAYLAND_DISPLAY
setpriv --pdeathsig KILL -- "$wine" "$exe" "$@" <&0 &
child=$!
trap 'kill -INT "$child" 2> /dev/null' TERM INT
status=0
while kill -0 "$child" 2> /dev/null; do
    wait "$child"
    status=$?
done
exit "$status"
