#!/usr/bin/env bash
# Many sessions at once, over loopback: builds the server and the capacity
# client (Release), starts kavlune-ftpd --headless with max_clients = 1000 on
# a temporary root, and measures, each run with a new server process:
#   idle      1000 sessions logged in and left idle: the server's resident
#             memory, threads and open descriptors before and with them, its
#             CPU time over ten seconds of idleness, and one command
#             answered by every session while all are open
#   transfer  200 sessions moving a file at once, RETR and then STOR: the
#             aggregate rate from the common start to the last 226, the
#             server's CPU per GiB, every byte checked
# in the classic and the standard dialect (PORT and PASV), then prints the
# medians of the runs.
#
#   bench/capacity.sh
#   KAVLUNE_CAPACITY_SESSIONS=500     idle sessions (default 1000)
#   KAVLUNE_CAPACITY_TRANSFERS=100    sessions transferring at once (default 200)
#   KAVLUNE_CAPACITY_MIB=8            MiB each of them moves (default 16)
#   KAVLUNE_CAPACITY_RUNS=5           runs per figure (default 3)
#   KAVLUNE_CAPACITY_SECONDS=30       the idle time measured (default 10)
#   KAVLUNE_CAPACITY_DIALECTS=classic one dialect only
#   KAVLUNE_BENCH_BUILD=dir           build folder (default build-bench)
#   KAVLUNE_BENCH_JOBS=6              parallel build jobs (default: all processors)
#   KAVLUNE_BENCH_TMP=dir             where the temporary root goes (default $TMPDIR or /tmp)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_BENCH_BUILD:-$source_dir/build-bench}
sessions=${KAVLUNE_CAPACITY_SESSIONS:-1000}
transfers=${KAVLUNE_CAPACITY_TRANSFERS:-200}
mib=${KAVLUNE_CAPACITY_MIB:-16}
runs=${KAVLUNE_CAPACITY_RUNS:-3}
idle_seconds=${KAVLUNE_CAPACITY_SECONDS:-10}
dialects=${KAVLUNE_CAPACITY_DIALECTS:-classic standard}
for number in "$sessions" "$transfers" "$mib" "$runs" "$idle_seconds"; do
    [[ $number =~ ^[0-9]+$ ]] && ((number >= 1)) || { echo "capacity.sh: $number is not a count" >&2; exit 2; }
done
((sessions <= 1000 && transfers <= 1000)) || { echo "capacity.sh: at most 1000 sessions (max_clients)" >&2; exit 2; }
for dialect in $dialects; do
    [[ $dialect == classic || $dialect == standard ]] ||
        { echo "KAVLUNE_CAPACITY_DIALECTS: unknown dialect $dialect" >&2; exit 2; }
done

bench_build "$build_dir"
cmake --build "$build_dir" -j"${KAVLUNE_BENCH_JOBS:-$(nproc)}" --target kavlune_capacity_bench >/dev/null
capacity_bin=$build_dir/kavlune_capacity_bench
bench_work kavlune-capacity

# The client holds a descriptor or three for every session.
ulimit -n "$(ulimit -Hn)"

cpus=$(nproc)
if ((cpus >= 4)); then
    half=$((cpus / 2))
    server_run=(taskset -c "0-$((half - 1))")
    client_run=(taskset -c "$half-$((cpus - 1))")
    placement="server on processors 0-$((half - 1)), client on $half-$((cpus - 1))"
else
    server_run=() client_run=() placement="server and client on every processor"
fi

echo "== machine"
echo "processors: $cpus ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "memory:     $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "kernel:     $(uname -r)"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
echo "build:      Release, $("$compiler" --version | head -1)"
echo "$placement; descriptors: soft limit $(ulimit -Sn), hard $(ulimit -Hn)"
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"

root=$work/root
mkdir -p "$root"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/source.bin"
cp "$work/source.bin" "$root/file.bin"
cat "$root/file.bin" >/dev/null

bench_account bench
export KAVLUNE_BENCH_PASSWORD=$password

# start_server DIALECT: a new server of that dialect on a free port; sets
# port and server_pid.
start_server() {
    local dialect=$1
    port=$("$capacity_bin" free-port)
    {
        echo "port = $port"
        echo 'listen_address = "127.0.0.1"'
        echo "root = \"$root\""
        echo "profile = \"$dialect\""
        echo "max_clients = 1000"
        echo
        echo '[[account]]'
        echo "name = \"$user\""
        echo "password_hash = \"$hash\""
    } >"$work/kavlune-ftpd.toml"
    "${server_run[@]}" "$server_bin" --config "$work/kavlune-ftpd.toml" --headless >"$work/server.log" \
        2>"$work/server.err" &
    server_pid=$!
    "$capacity_bin" wait-ready --port "$port" --dialect "$dialect" --seconds 10
}
stop_server() {
    if [[ -n ${server_pid:-} ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}

results=$work/results
: >"$results"
failures=0
# measure DIALECT RUN COMMAND OPTIONS...: one run against a new server; its
# RESULT lines are kept under the dialect's name.
measure() {
    local dialect=$1 run=$2 output
    shift 2
    start_server "$dialect"
    if output=$("${client_run[@]}" "$capacity_bin" "$@" --port "$port" --user "$user" --dialect "$dialect" \
        --server-pid "$server_pid"); then
        printf '%s\n' "$output" | grep -v '^RESULT' | sed "s/^/  $dialect run $run: /"
        printf '%s\n' "$output" | awk -v d="$dialect" '$1 == "RESULT" { print d, $2, $3, $4 }' >>"$results"
    else
        echo "FAILED: $dialect run $run: $*"
        failures=$((failures + 1))
    fi
    stop_server
    if [[ -s $work/server.err ]] && grep -qv 'listening on' "$work/server.err"; then
        echo "  the server wrote to standard error:"
        grep -v 'listening on' "$work/server.err" | head -5
    fi
}

for ((run = 1; run <= runs; ++run)); do
    for dialect in $dialects; do
        echo "== $dialect, run $run: $sessions idle sessions"
        measure "$dialect" "$run" idle --sessions "$sessions" --seconds "$idle_seconds"
        for direction in retr stor; do
            echo "== $dialect, run $run: $transfers ${direction^^}s of $mib MiB at once"
            measure "$dialect" "$run" transfer --direction "$direction" --sessions "$transfers" \
                --file "$work/source.bin" --name file.bin --root "$root"
        done
    done
done
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"

echo
echo "== medians of $runs runs (each with a new server; MB = 10^6 bytes; build Release)"
awk '
function med(list, n,    i, j, t) {
    for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
}
{
    k = $1 SUBSEP $2
    if (!(k in count)) { order[++keys] = k }
    values[k, ++count[k]] = $3; unit[k] = $4
}
END {
    printf "%-10s %-26s %12s %-8s %s\n", "dialect", "figure", "median", "unit", "(runs)"
    for (i = 1; i <= keys; ++i) {
        k = order[i]; split(k, part, SUBSEP)
        delete list; line = ""
        for (r = 1; r <= count[k]; ++r) { list[r] = values[k, r]; line = line " " values[k, r] }
        printf "%-10s %-26s %12.6g %-8s (%s )\n", part[1], part[2], med(list, count[k]), unit[k], line
    }
}' "$results"

if ((failures > 0)); then
    echo "$failures measurement(s) failed"
    exit 1
fi
