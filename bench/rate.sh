#!/usr/bin/env bash
# Bandwidth limits over loopback: builds the server and kavlune_bench
# (Release), starts one kavlune-ftpd --headless in the standard dialect on a
# temporary root with an account without limits ("free") and one account
# per rate whose max_download_rate and max_upload_rate are that rate, and for
# each rate downloads (RETR) and uploads (STOR) a file that the rate moves
# in KAVLUNE_RATE_SECONDS three ways, in turns (passive mode):
#   free      as "free", as fast as the machine moves it
#   client    as "free", the client keeping to the rate on its own (as
#             curl --limit-rate does): the same bytes at the same rate
#             without the server's limit
#   limited   as the rate's account: the server's limit
# For each it prints the rate reached, the server's CPU time per GiB moved,
# the client's (over loopback the kernel's work for the connection is
# charged to whichever end runs it, so the two belong together), and how
# often the server's threads went to sleep (voluntary context switches:
# each is a wait that a wake-up ended), per MiB and per unit of the
# transfer (1 MiB without a limit; what the rate moves in RATE_UNIT_MS, in
# whole pages, with one).
#
#   bench/rate.sh
#   KAVLUNE_RATE_RATES="1000000 10000000"  rates in bytes per second
#                                         (default 1000000 10000000 100000000)
#   KAVLUNE_RATE_SECONDS=5                seconds a limited transfer takes (default 10)
#   KAVLUNE_RATE_RUNS=5                   runs per figure (default 3, and one warm-up)
#   KAVLUNE_BENCH_BUILD=dir               build folder (default build-bench)
#   KAVLUNE_BENCH_JOBS=6                  parallel build jobs (default: all processors)
#   KAVLUNE_BENCH_TMP=dir                 where the temporary root goes (default $TMPDIR or /tmp)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_BENCH_BUILD:-$source_dir/build-bench}
rates=${KAVLUNE_RATE_RATES:-1000000 10000000 100000000}
seconds=${KAVLUNE_RATE_SECONDS:-10}
runs=${KAVLUNE_RATE_RUNS:-3}
for number in $rates "$seconds" "$runs"; do
    [[ $number =~ ^[0-9]+$ ]] && ((number >= 1)) || { echo "rate.sh: $number is not a count" >&2; exit 2; }
done
for rate in $rates; do
    ((rate >= 8192 && rate <= 10000000000)) ||
        { echo "rate.sh: a rate is from 8192 to 10000000000 bytes per second, not $rate" >&2; exit 2; }
done

bench_build "$build_dir"
bench_processors
bench_work kavlune-rate

echo "== machine"
echo "processors: $cpus ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "kernel:     $(uname -r)"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
echo "build:      Release, $("$compiler" --version | head -1)"
echo "server on processors $server_cpus, client on $client_cpus"
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"

root=$work/root
mkdir -p "$root"
bench_account free
export KAVLUNE_BENCH_PASSWORD=$password
{
    echo "port = $port"
    echo 'listen_address = "127.0.0.1"'
    echo "root = \"$root\""
    echo 'profile = "standard"'
    echo
    echo '[[account]]'
    echo 'name = "free"'
    echo "password_hash = \"$hash\""
    for rate in $rates; do
        echo
        echo '[[account]]'
        echo "name = \"paced$rate\""
        echo "password_hash = \"$hash\""
        echo "max_download_rate = $rate"
        echo "max_upload_rate = $rate"
    done
} >"$work/kavlune-ftpd.toml"
# The files, of real bytes, read once so that every download comes from the
# page cache.
for rate in $rates; do
    head -c $((rate * seconds)) /dev/urandom >"$work/source$rate.bin"
    cp "$work/source$rate.bin" "$root/file$rate.bin"
    cat "$root/file$rate.bin" >/dev/null
done
"${server_run[@]}" "$server_bin" --config "$work/kavlune-ftpd.toml" --headless >"$work/server.log" \
    2>"$work/server.err" &
server_pid=$!
"$bench_bin" wait-ready --port "$port" --dialect standard --seconds 10

results=$work/results
: >"$results"
# measure RATE COMMAND OPTIONS...: one measurement, "free" as target a,
# "free" keeping to the rate itself as b, the rate's account as c; the
# RESULT lines kept under the rate.
measure() {
    local rate=$1 output
    shift
    output=$("${client_run[@]}" "$bench_bin" "$@" --port "$port" --user free --port2 "$port" \
        --client-rate2 "$rate" --port3 "$port" --user3 "paced$rate" --dialect standard --data pasv \
        --server-pid "$server_pid" --runs "$runs" --time-limit $((seconds * 4 + 60)))
    printf '%s\n' "$output" | grep -v '^RESULT\|^RANGE' | sed "s/^/  /"
    printf '%s\n' "$output" | awk -v r="$rate" '$1 == "RESULT" { print r, $2, $3 }' >>"$results"
}
for rate in $rates; do
    size=$((rate * seconds))
    echo "== $rate bytes/s: RETR of $size bytes, free (a), kept to the rate by the client (b), limited (c)"
    measure "$rate" retr --name "file$rate.bin" --size "$size"
    echo "== $rate bytes/s: STOR of $size bytes, free (a), kept to the rate by the client (b), limited (c)"
    measure "$rate" stor --source "$work/source$rate.bin" --root "$root" --name "stored$rate.bin"
done
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
if [[ -s $work/server.err ]] && grep -qv 'listening on' "$work/server.err"; then
    echo "the server wrote to standard error:"
    grep -v 'listening on' "$work/server.err" | head -5
fi

echo
echo "== medians of $runs runs (MB = 10^6 bytes; one server, build Release)"
unit_ms=$(sed -n 's/^inline constexpr int RATE_UNIT_MS = \([0-9]*\);/\1/p' "$source_dir/src/session/transfer_pace.h")
awk -v seconds="$seconds" -v unit_ms="$unit_ms" '
{ value[$1, $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++count] = $1 } }
END {
    printf "%-11s %-4s %-8s %10s %11s %11s %11s %11s %11s\n", "rate", "dir", "way", "MB/s", "server s/GiB",
        "client s/GiB", "sleeps/run", "sleeps/MiB", "sleeps/unit"
    split("free client limited", way, " ")
    split("a b c", tags, " ")
    for (i = 1; i <= count; ++i) {
        rate = order[i]; size = rate * seconds
        for (d = 1; d <= 2; ++d) {
            dir = d == 1 ? "retr" : "stor"
            for (t = 1; t <= 3; ++t) {
                tag = tags[t]
                # The unit: 1 MiB without a limit; else what the rate moves
                # in RATE_UNIT_MS, in whole pages.
                unit = 1048576
                if (tag == "c") {
                    pages = int(rate * unit_ms / 1000 / 4096); if (pages < 1) pages = 1
                    if (pages * 4096 < unit) unit = pages * 4096
                }
                mbs = value[rate, dir ".1:" tag]
                cpu = value[rate, dir ".1.cpu:" tag]
                client = value[rate, dir ".1.client-cpu:" tag]
                sleeps = value[rate, dir ".1.wakeups:" tag]
                gib = size / 1073741824
                printf "%-11s %-4s %-8s %10.1f %11.3f %11.3f %11.0f %11.2f %11.2f\n", rate, dir, way[t], mbs,
                    cpu / 1000 / gib, client / 1000 / gib, sleeps, sleeps / (size / 1048576), sleeps / (size / unit)
            }
        }
    }
}' "$results"
