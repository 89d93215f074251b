#!/usr/bin/env bash
# The soak run over loopback: builds the server and the bench client
# (Release), starts kavlune-ftpd --headless on a temporary root with short
# session timeouts, and runs its phases one after another:
#   10 000 connect + QUIT cycles and 1 000 abrupt closes (resets before the
#   banner, after a command, in the middle of a RETR and of a STOR), in two
#   passes;
#   five full-rate downloads at once, three rounds, with a sixth client
#   refused (410) again and again meanwhile;
#   five silent clients holding every slot, released by the login, the idle
#   and the data timeout in turn (a stalled RETR ends with 426, then the idle
#   timeout ends its session).
# After each phase it waits until all five slots can be had again, and it
# prints the server's open descriptors, threads and resident set (from
# /proc/PID) before and after every phase. Every loop is bounded in count and
# time; the run stops by itself and fails when any phase does.
#
#   bench/soak.sh
#   KAVLUNE_SOAK_MIB=64 bench/soak.sh   a smaller file (default 256 MiB)
#   KAVLUNE_SOAK_PASSES=5 bench/soak.sh passes of the connect cycles and the
#                                       abrupt closes (default 2)
#   KAVLUNE_BENCH_BUILD=dir             build folder (default build-bench)
#   KAVLUNE_BENCH_TMP=dir               where the temporary root goes (default $TMPDIR or /tmp)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_BENCH_BUILD:-$source_dir/build-bench}
mib=${KAVLUNE_SOAK_MIB:-256}
passes=${KAVLUNE_SOAK_PASSES:-2}
size=$((mib * 1024 * 1024))
if ! [[ $passes =~ ^[0-9]+$ ]] || ((passes < 1 || passes > 20)); then
    echo "KAVLUNE_SOAK_PASSES must be from 1 to 20" >&2
    exit 2
fi
# The session limits of the run, in seconds.
login_timeout=2
idle_timeout=3
data_timeout=3

bench_build "$build_dir"

bench_work kavlune-soak

echo "== machine"
echo "processors: $(nproc) ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "kernel:     $(uname -r)"

root=$work/root
mkdir -p "$root"
echo "== $mib MiB file of random bytes in $root"
head -c "$size" /dev/urandom >"$root/big.bin"
cat "$root/big.bin" >/dev/null

bench_account soak
cat >"$work/kavlune-ftpd.toml" <<SETTINGS
port = $port
listen_address = "127.0.0.1"
root = "$root"
login_timeout = $login_timeout
idle_timeout = $idle_timeout
data_timeout = $data_timeout
login_failure_delay = 1
max_login_failures = 3

[[account]]
name = "$user"
password_hash = "$hash"
SETTINGS

bench_start
echo "== server pid $server_pid on 127.0.0.1:$port; login_timeout $login_timeout s, idle_timeout $idle_timeout s, data_timeout $data_timeout s"
export KAVLUNE_BENCH_PASSWORD=$password
ftp=(--port "$port" --user "$user")

# The server's open descriptors, threads and resident set.
figures() {
    local fds threads rss
    fds=$(find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
    echo "$fds $threads $rss"
}
# Waits (at most 5 s) until the server has no more threads than at the
# start: the sessions of a phase end on their own threads after their
# clients have gone.
settle() {
    local i
    for ((i = 0; i < 100; ++i)); do
        read -r _ threads _ < <(figures)
        ((threads <= idle_threads)) && return 0
        sleep 0.05
    done
}
read -r _ idle_threads _ < <(figures)

summary=$work/summary
: >"$summary"
failures=0
phase() {
    local label=$1
    shift
    local before after status=0 started
    before=$(figures)
    echo "== $label"
    echo "   server before: descriptors, threads, resident KiB: $before"
    started=$(date +%s.%N)
    timeout 900 "$bench_bin" "$@" "${ftp[@]}" || status=$?
    if ((status == 0)); then
        timeout 60 "$bench_bin" soak-slots "${ftp[@]}" --seconds 20 || status=$?
    fi
    settle
    after=$(figures)
    echo "   server after:  descriptors, threads, resident KiB: $after"
    local seconds
    seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
    if ((status != 0)); then
        echo "FAILED: $label"
        failures=$((failures + 1))
    fi
    echo "$label|$before|$after|$seconds|$([[ $status == 0 ]] && echo ok || echo FAILED)" >>"$summary"
}

# The connect cycles and the abrupt closes run in passes: what the first pass
# adds to the resident set (each slot's STOR buffer becomes resident with its
# first upload) must not grow pass after pass.
for ((pass = 1; pass <= passes; ++pass)); do
    phase "10000 connect + QUIT cycles, pass $pass" soak-connect --count 10000 --seconds 300
    phase "1000 abrupt closes, pass $pass" soak-abort --count 1000 --seconds 600 --name big.bin
done
phase "five full-rate RETRs, sixth refused" soak-full --name big.bin --size "$size" --rounds 3
phase "five silent, login_timeout" soak-silent --mode login --timeout "$login_timeout"
phase "five silent logged in, idle_timeout" soak-silent --mode idle --timeout "$idle_timeout"
phase "five stalled RETRs, data_timeout" soak-silent --mode data --timeout "$data_timeout" \
    --idle-timeout "$idle_timeout" --name big.bin

kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
if [[ -s $work/server.err ]]; then
    echo "== the server wrote $(wc -l <"$work/server.err") line(s) to standard error (count, line):"
    sort "$work/server.err" | uniq -c
fi

echo
echo "== summary (server descriptors / threads / resident KiB, before -> after each phase)"
awk -F'|' '{
    split($2, b, " "); split($3, a, " ")
    printf "%-42s %3d -> %3d   %2d -> %2d   %6d -> %6d KiB   %7s s   %s\n", $1, b[1], a[1], b[2], a[2], b[3], a[3], $4, $5
}' "$summary"
if ((failures > 0)); then
    echo "$failures phase(s) failed"
    exit 1
fi
