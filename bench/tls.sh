#!/usr/bin/env bash
# FTPS measured, in four parts (each server on 127.0.0.1, every peer from its
# own Debian package, unpacked and run in the foreground as bench/peers.sh
# does, with TLS set up alike: TLS 1.2 and 1.3 with the library's default
# suites, one certificate made for the run; bench/peer_servers.sh):
#
#   rounds  bench/peers.sh with KAVLUNE_PEERS_TLS=1: RETR and STOR of the big
#           file (1 GiB) and of the 100 kB file, the server's CPU per GiB
#           sent and the login rate, over TLS (AUTH TLS, PROT P, TLS 1.3)
#           and plain, this server beside vsftpd, pure-ftpd and proftpd and
#           beside the machine's TLS limit (SSL_write -> SSL_read over
#           loopback, one thread each side), in interleaved rounds
#   trips   the round trips of each step of a login, plain and over TLS, of
#           every server (kavlune_peer_bench login-trips: the same logins
#           directly and through a relay that holds each piece 25 ms each way)
#   ktls    what this server does where the kernel has no TLS module: the
#           system calls of a TLS download that touch kernel TLS, and the log
#   bounds  what a TLS RETR and STOR of this server and of a TLS peer spend:
#           system calls (strace -c) and where the server's CPU goes (perf:
#           by library and the top symbols), one transfer each
#
#   bench/tls.sh                          all four parts
#   KAVLUNE_TLS_PARTS="trips ktls"        only these parts
#   KAVLUNE_TLS_BOUNDS_PEER=proftpd       the peer of the bounds part (default pure-ftpd)
#   KAVLUNE_PEERS_ROUNDS, KAVLUNE_PEERS_MIB, KAVLUNE_PEERS_BUILD, KAVLUNE_BENCH_JOBS
#                                         as for bench/peers.sh (the big file's size
#                                         applies to every part)
#   KAVLUNE_PEERS_ONLY                    the rounds' measurements (default
#                                         retr,stor,small,smallstor,login)
#
# Needs root (the peers change their root and serve as nobody); the bounds
# part needs strace and perf, and is left out with a note without them. The
# rounds' table goes to peers-results.txt in the build folder, the other
# parts' to tls-results.txt there.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_PEERS_BUILD:-$source_dir/build-bench}
parts=${KAVLUNE_TLS_PARTS:-rounds trips ktls bounds}
mib=${KAVLUNE_PEERS_MIB:-1024}
bounds_peer=${KAVLUNE_TLS_BOUNDS_PEER:-pure-ftpd}
for part in $parts; do
    case $part in
    rounds | trips | ktls | bounds) ;;
    *)
        echo "KAVLUNE_TLS_PARTS: rounds, trips, ktls, bounds" >&2
        exit 2
        ;;
    esac
done
has_part() { [[ " $parts " == *" $1 "* ]]; }

if has_part rounds; then
    KAVLUNE_PEERS_TLS=1 KAVLUNE_PEERS=${KAVLUNE_PEERS:-vsftpd pure-ftpd proftpd} \
        KAVLUNE_PEERS_ONLY=${KAVLUNE_PEERS_ONLY:-retr,stor,small,smallstor,login} "$source_dir/bench/peers.sh"
fi
[[ " $parts " != " rounds " ]] || exit 0

export KAVLUNE_BENCH_JOBS=${KAVLUNE_BENCH_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}
bench_build "$build_dir" kavlune_peer_bench
cache=$build_dir/peers-cache
work=$(mktemp -d "$build_dir/tls-run-XXXXXX")
chmod 755 "$work"
mkdir -p "$cache/debs"
tls=1
source "$source_dir/bench/peer_servers.sh"
make_tls_files
tracer_pids=()
cleanup() {
    local name pid
    for pid in "${tracer_pids[@]}"; do
        kill -INT "$pid" 2>/dev/null || true
    done
    for name in "${!pid_of[@]}"; do
        stop_server "$name"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bench_processors

out=$build_dir/tls-results.txt
: >"$out"
say() { echo "$*" | tee -a "$out"; }
model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
say "kavlune TLS benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
say "processor: ${model:-unknown}, nproc $cpus; servers on processors $server_cpus, client on $client_cpus"
say "kernel: $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"

files=$work/files
mkdir -p "$files"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$files/big.bin"
head -c 100000 /dev/urandom >"$files/small.bin"
chmod 644 "$files/big.bin" "$files/small.bin"
cat "$files/big.bin" >/dev/null

peer_list=(vsftpd pure-ftpd proftpd)
unpack_peers "${peer_list[@]}"
servers=()
start_kavlune kavlune standard && servers+=(kavlune)
for peer in "${peers[@]}"; do
    start_peer "$peer" && servers+=("$peer")
done
for name in "${!skipped[@]}"; do
    say "not run: $name: ${skipped[$name]}"
done

# client COMMAND SERVER TLS [ARGS...]: kavlune_peer_bench against one server.
client() {
    local command=$1 server=$2 secure=$3
    shift 3
    KAVLUNE_PEERS_PASSWORD=${password_of[$server]} timeout 600 "${client_run[@]}" "$bench_bin" "$command" \
        --port "${port_of[$server]}" --user "${user_of[$server]}" --dialect rfc --data pasv --tls "$secure" "$@"
}
# transfer SERVER METRIC: one TLS RETR or STOR of the big file (retr, stor).
transfer() {
    client round "$1" 1 --server "$1" --root "${root_of[$1]}" --only "$2" --server-pid "${pid_of[$1]}"
}

if has_part trips; then
    say
    say "== login round trips: each step's extra time through a relay holding each piece 25 ms each way,"
    say "   over 50 ms (the medians of 5 logins each way; the connect itself not counted)"
    for server in "${servers[@]}"; do
        for secure in 0 1; do
            line=$(client login-trips "$server" "$secure" --server "$server$([[ $secure == 1 ]] && echo -tls)" \
                --delay-ms 25 --count 5 2>&1) || line="$server: failed: $line"
            say "${line#TRIPS }"
        done
    done
fi

if has_part ktls; then
    say
    say "== kernel TLS: a TLS RETR of this server under strace (kTLS calls and the outcome)"
    if [[ -d /sys/module/tls ]]; then
        say "this kernel has the tls module loaded"
    else
        say "no /sys/module/tls: this kernel has no TLS module loaded"
    fi
    if ! command -v strace >/dev/null; then
        say "no strace: the part is left out"
    else
        trace=$work/ktls-strace.txt
        strace -f -qq -e trace=setsockopt,sendfile -p "${pid_of[kavlune]}" -o "$trace" &
        tracer_pids+=($!)
        sleep 1
        transfer kavlune retr | { grep -E ' retr ' || true; } | sed 's/^/  under strace: /' | tee -a "$out"
        sleep 0.5
        kill -INT "${tracer_pids[-1]}" 2>/dev/null || true
        wait "${tracer_pids[-1]}" 2>/dev/null || true
        say "setsockopt calls that ask for kernel TLS (TCP_ULP \"tls\", SOL_TLS):"
        if grep -qE 'TCP_ULP|SOL_TLS' "$trace"; then
            grep -E 'TCP_ULP|SOL_TLS' "$trace" | sed 's/^[0-9]* */  /' | sort | uniq -c | tee -a "$out"
        else
            say "  none"
        fi
        say "sendfile calls: $(grep -c 'sendfile(' "$trace" || true)"
        say "the server's log lines that name kernel TLS: $(grep -ciE 'ktls|kernel tls|ulp' "${log_of[kavlune]}" || true)"
        say "the server's log of the download:"
        grep -E 'TLS 1|RETR|226' "${log_of[kavlune]}" | tail -4 | sed 's/^/  /' | tee -a "$out" || true
    fi
fi

if has_part bounds; then
    say
    say "== what bounds a TLS transfer: one TLS RETR and one TLS STOR of ${mib} MiB each, this server"
    say "   and $bounds_peer, under strace -c, then under perf (the server's samples by library)"
    if ! command -v strace >/dev/null || ! command -v perf >/dev/null; then
        say "no strace or perf: the part is left out"
    else
        for server in kavlune "$bounds_peer"; do
            [[ " ${servers[*]} " == *" $server "* ]] || continue
            for metric in retr stor; do
                say "-- $server, TLS $metric"
                trace=$work/$server-$metric-strace.txt
                strace -c -f -p "${pid_of[$server]}" -o "$trace" &
                tracer_pids+=($!)
                sleep 1
                transfer "$server" "$metric" | { grep -E ' (retr|stor) ' || true; } |
                    sed 's/^/  under strace (slowed by it): /' | tee -a "$out"
                sleep 0.5
                kill -INT "${tracer_pids[-1]}" 2>/dev/null || true
                wait "${tracer_pids[-1]}" 2>/dev/null || true
                sed -n '3,9p' "$trace" | sed 's/^/  strace /' | tee -a "$out"
                # The server's process and what it starts later (threads,
                # the forking peers' session processes) are sampled.
                profile=$work/$server-$metric.perf
                perf record -q -p "${pid_of[$server]}" -o "$profile" >/dev/null 2>&1 &
                tracer_pids+=($!)
                sleep 1
                transfer "$server" "$metric" | { grep -E ' (retr|stor) ' || true; } | sed 's/^/  under perf: /' |
                    tee -a "$out"
                kill -INT "${tracer_pids[-1]}" 2>/dev/null || true
                wait "${tracer_pids[-1]}" 2>/dev/null || true
                { perf report -q -i "$profile" --stdio --sort dso 2>/dev/null || true; } | sed -n '1,4s/^ */  perf /p' |
                    tee -a "$out"
                { perf report -q -i "$profile" --stdio --sort dso,sym 2>/dev/null || true; } |
                    sed -n '1,8s/^ */  perf /p' | tee -a "$out"
            done
        done
    fi
fi

say
say "load $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
echo "(in $out)"
