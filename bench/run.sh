#!/usr/bin/env bash
# One benchmark run over loopback: builds the server and the bench client
# (Release), makes a temporary root with a file of real bytes, writes a
# settings file, starts kavlune-ftpd --headless on a free port, measures
# every transfer, round trip and rate next to the machine's own limit for the
# same work, prints the table and stops the server.
#
#   bench/run.sh                      everything, five runs per figure
#   KAVLUNE_BENCH_RUNS=3 bench/run.sh fewer runs
#   KAVLUNE_BENCH_MIB=256 bench/run.sh a smaller file (default 1024 MiB)
#   KAVLUNE_BENCH_BUILD=dir           build folder (default build-bench)
#   KAVLUNE_BENCH_TMP=dir             where the temporary root goes (default $TMPDIR or /tmp)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_BENCH_BUILD:-$source_dir/build-bench}
runs=${KAVLUNE_BENCH_RUNS:-5}
mib=${KAVLUNE_BENCH_MIB:-1024}
size=$((mib * 1024 * 1024))

bench_build "$build_dir"

bench_work kavlune-bench

# Processors: the server gets the lower half, the bench client the upper
# half, and the limits' server-side threads run on the server's half, so that
# both sides of every comparison have the same processors to work with.
cpus=$(nproc)
if ((cpus >= 4)); then
    half=$((cpus / 2))
    server_cpus="0-$((half - 1))"
    client_cpus="$half-$((cpus - 1))"
    server_run=(taskset -c "$server_cpus")
    client_run=(taskset -c "$client_cpus")
    cpu_option=(--server-cpus "$server_cpus")
else
    server_cpus=all client_cpus=all
    server_run=() client_run=() cpu_option=()
fi

echo "== machine"
echo "processors: $cpus ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "memory:     $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "kernel:     $(uname -r)"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
echo "build:      Release, $("$compiler" --version | head -1)"
echo "server on processors $server_cpus, client on $client_cpus"

# The file is written with real bytes, not left sparse: reading a hole
# allocates and zeroes fresh page-cache pages instead of reading the ones a
# real file has, so a sparse file would measure something no client gets.
root=$work/root
mkdir -p "$root"
file=$root/big.bin
echo "== $mib MiB file of random bytes in $root"
head -c "$size" /dev/urandom >"$file"
# Read once so that every run starts from the page cache, for the server and
# the limits alike.
cat "$file" >/dev/null

bench_account bench
cat >"$work/kavlune-ftpd.toml" <<EOF
port = $port
listen_address = "127.0.0.1"
root = "$root"

[[account]]
name = "$user"
password_hash = "$hash"
EOF

bench_start "${server_run[@]}"
echo "== server pid $server_pid on 127.0.0.1:$port"

export KAVLUNE_BENCH_PASSWORD=$password
results=$work/results
: >"$results"
failures=0
# A measurement that fails is reported and left out of the table; the run
# goes on with the next one and ends with a failing status.
bench() {
    if ! "${client_run[@]}" "$bench_bin" "$@" --runs "$runs" "${cpu_option[@]}" | tee -a "$results"; then
        echo "FAILED: $1"
        failures=$((failures + 1))
    fi
}
check() {
    if ! "$@"; then
        echo "FAILED: $*"
        failures=$((failures + 1))
    fi
}
ftp=(--port "$port" --user "$user" --server-pid "$server_pid")

echo "== download check: one RETR compared byte for byte with the file"
check "$bench_bin" retr "${ftp[@]}" --name big.bin --size "$size" --verify "$file" --runs 1 --warm-up-runs 0

echo "== RETR"
bench limit-sendfile --file "$file"
bench retr "${ftp[@]}" --name big.bin --size "$size"
echo "== five at once"
bench limit-sendfile --file "$file" --sessions 5
bench parallel-retr "${ftp[@]}" --name big.bin --size "$size"
echo "== STOR"
bench limit-receive-write --source "$file" --dir "$work"
bench stor "${ftp[@]}" --source "$file" --root "$root" --name stored.bin
check cmp "$file" "$root/stored.bin"
rm -f "$root/stored.bin"
bench limit-receive-write --source "$file" --dir "$work" --sessions 5
bench stor "${ftp[@]}" --source "$file" --root "$root" --name stored.bin --sessions 5
rm -f "$root"/stored.bin*
echo "== what the unit of 65000 bytes costs on its own (no server)"
bench limit-sendfile --file "$file" --method copy --unit 65000
bench limit-sendfile --file "$file" --unit 65000
bench limit-receive-write --source "$file" --dir "$work" --block 65000
echo "== command round trip (PWD after login)"
bench limit-echo
bench pwd-rtt "${ftp[@]}"
bench limit-echo --sessions 5
bench pwd-rtt "${ftp[@]}" --sessions 5
echo "== connect + USER + QUIT"
bench limit-connect
bench connect-rate "${ftp[@]}"
echo "== idle session"
bench idle-cpu "${ftp[@]}" --seconds 5

kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
if [[ -s $work/server.err ]]; then
    echo "== the server wrote to standard error:"
    cat "$work/server.err"
fi

echo
echo "== results (medians of $runs runs; MB = 10^6 bytes; file $mib MiB; build Release)"
awk '
$1 == "RESULT" { value[$2] = $3; unit[$2] = $4 }
$1 == "RANGE" { low[$2] = $3; high[$2] = $4 }
function row(label, name, limit, kind, target,    v, l, r) {
    if (!(name in value)) { printf "%-34s %s\n", label, "(not measured)"; return }
    v = value[name]
    if (limit == "") {
        printf "%-34s %12.4g %-6s %12s %-6s %9s   %s\n", label, v, unit[name], "", "", "", target
        return
    }
    l = value[limit]
    r = (l > 0) ? v / l : 0
    printf "%-34s %12.1f %-6s %12.1f %-6s %8.2f%s   %s\n", label, v, unit[name], l, unit[limit], r, kind, target
}
END {
    printf "%-34s %19s %19s %9s   %s\n", "measurement", "server", "limit", "ratio", "target"
    row("RETR, 1 session", "retr.1", "limit-sendfile.1", " ", ">= 0.8")
    row("RETR, 5 sessions at once", "retr.5", "limit-sendfile.5", " ", ">= 0.8")
    row("STOR, 1 session", "stor.1", "limit-receive-write.1", " ", ">= 0.8")
    row("STOR, 5 sessions at once", "stor.5", "limit-receive-write.5", " ", "")
    row("PWD round trip, median", "pwd-rtt.1.median", "limit-echo.1.median", "x", "<= 3x")
    row("PWD round trip, p99", "pwd-rtt.1.p99", "limit-echo.1.p99", "x", "")
    row("PWD round trip, 5 at once, median", "pwd-rtt.5.median", "limit-echo.5.median", "x", "")
    row("PWD round trip, 5 at once, p99", "pwd-rtt.5.p99", "limit-echo.5.p99", "x", "")
    row("connect + USER + QUIT", "connect-rate", "limit-connect", " ", "")
    row("idle logged-in session, CPU", "idle-cpu", "", "", "0 %")
    row("RETR, server RSS growth", "retr.1.rss-growth", "", "", "flat")
    row("RETR x5, server RSS growth", "retr.5.rss-growth", "", "", "flat")
    row("STOR, server RSS growth", "stor.1.rss-growth", "", "", "flat")
    row("STOR x5, server RSS growth", "stor.5.rss-growth", "", "", "flat")
    print ""
    print "against loops of the 65000-byte transfer unit (no server):"
    row("RETR vs read+send of 65000", "retr.1", "limit-copy-unit-65000.1", " ", "")
    row("RETR vs sendfile of 65000", "retr.1", "limit-sendfile-unit-65000.1", " ", "")
    row("STOR vs receive+write of 65000", "stor.1", "limit-receive-write-block-65000.1", " ", "")
    print ""
    print "spread of the runs (lowest - highest):"
    n = split("retr.1 limit-sendfile.1 retr.5 limit-sendfile.5 stor.1 limit-receive-write.1 stor.5 " \
              "limit-receive-write.5 limit-copy-unit-65000.1 limit-sendfile-unit-65000.1 " \
              "limit-receive-write-block-65000.1 pwd-rtt.1.median limit-echo.1.median pwd-rtt.5.median " \
              "limit-echo.5.median connect-rate limit-connect", names, " ")
    for (i = 1; i <= n; ++i)
        if (names[i] in low)
            printf "  %-34s %10.1f - %-10.1f %s\n", names[i], low[names[i]], high[names[i]], unit[names[i]]
}' "$results"

if ((failures > 0)); then
    echo "$failures measurement(s) or check(s) failed"
    exit 1
fi
