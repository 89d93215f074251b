#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server on the example
# settings: 127.0.0.1 port 2121, root examples/ftp-root, account demo with
# the password kavlune-demo. Extra arguments go to the server (--headless
# keeps it in the console where a display is there).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
mkdir -p examples/ftp-root
exec build/kavlune-ftpd --config examples/kavlune-ftpd.toml "$@"
