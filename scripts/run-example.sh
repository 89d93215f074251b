#!/usr/bin/env bash
# Installs what is needed, builds the server alone (no tests, no benchmark)
# into build-run/, and runs it on the example settings: 127.0.0.1 port 2121,
# root examples/ftp-root, account demo with the password kavlune-demo.
# --standard picks the standard dialect's example settings (for everyday
# clients: curl, lftp, a file manager); other arguments go to the server
# (--headless keeps it in the console where a display is there).
set -euo pipefail
cd "$(dirname "$0")/.."
settings=examples/kavlune-ftpd.toml
if [ "${1:-}" = "--standard" ]; then
    settings=examples/kavlune-ftpd-standard.toml
    shift
fi
scripts/deps.sh
scripts/build.sh build-run -DKAVLUNE_TESTS=OFF -DKAVLUNE_BENCH=OFF
mkdir -p examples/ftp-root
exec build-run/kavlune-ftpd --config "$settings" "$@"
