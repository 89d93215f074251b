#!/usr/bin/env bash
# Installs what is needed, builds the server alone (no tests, no benchmark)
# into build-run/, and runs it on the example settings: 127.0.0.1 port 2121,
# root examples/ftp-root, account demo with the password kavlune-demo.
# --standard picks the standard dialect's example settings (for everyday
# clients: curl, lftp, a file manager); other arguments go to the server
# (--headless keeps it in the console where a display is there).
#
# The example root gets the files the README's client lines use, each made
# here only when it is missing (a file already there is left as it is):
# notes.txt (a few lines of text), big.iso (8 MiB, for the resume example)
# and a.txt (for the rename example).
set -euo pipefail
cd "$(dirname "$0")/.."
settings=examples/kavlune-ftpd.toml
if [ "${1:-}" = "--standard" ]; then
    settings=examples/kavlune-ftpd-standard.toml
    shift
fi
scripts/deps.sh
scripts/build.sh build-run -DKAVLUNE_TESTS=OFF -DKAVLUNE_BENCH=OFF

root=examples/ftp-root
mkdir -p "$root"
# example_file NAME COMMAND...: NAME from COMMAND's output, written whole
# under a temporary name first, so that a stopped run leaves no half file.
example_file() {
    local name="$1"
    shift
    [ -e "$root/$name" ] && return 0
    "$@" > "$root/.$name.part"
    mv "$root/.$name.part" "$root/$name"
}
example_file notes.txt printf '%s\n' \
    "Notes from the Kavlune Ftp-Server example root." \
    "Download me, upload me, or list me beside big.iso and a.txt."
example_file a.txt printf '%s\n' "a.txt: rename me to b.txt."
# Lines of text, each naming its own offset, so that a resumed download
# that is put together wrongly shows where.
example_file big.iso awk 'BEGIN { for (offset = 0; offset < 8 * 1048576; offset += 64)
    printf "big.iso, the resume example: the 64 bytes at offset %11d\n", offset }'

exec build-run/kavlune-ftpd --config "$settings" "$@"
