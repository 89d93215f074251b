#!/usr/bin/env bash
# This server beside other FTP servers, over loopback, measured by one client.
# Builds kavlune-ftpd and kavlune_peer_bench (Release), fetches the Debian
# packages of vsftpd, pure-ftpd, proftpd and pyftpdlib with `apt-get download`
# (with the libraries they need that this machine lacks) and unpacks them
# with `dpkg-deb -x`: nothing is installed and nothing runs as a service.
# Each server runs in the foreground on a free port of 127.0.0.1, with a
# settings file written here, a root of its own holding the test files, and
# an account that may upload; each is stopped by its PID at the end. How
# each server is fetched, set up, started and stopped: bench/peer_servers.sh.
#
# Then, round after round, every server (this one in the classic dialect, and
# in the standard dialect in active and in passive mode; every peer in passive
# and in active mode) makes every measurement once, so that whatever the
# shared machine does meanwhile falls on all of them alike. The table shows
# the medians over the rounds and this server's figures divided by the best
# peer's.
#
#   bench/peers.sh                        five rounds, 1 GiB file
#   KAVLUNE_PEERS_ROUNDS=7 bench/peers.sh more rounds (at least 5 for figures)
#   KAVLUNE_PEERS_MIB=256                 a smaller file (default 1024 MiB)
#   KAVLUNE_PEERS="vsftpd proftpd"        only these peers (default all four)
#   KAVLUNE_PEERS_MODES="pasv"            the peers' data modes (default "pasv port")
#   KAVLUNE_PEERS_ONLY="pwd,connect"      only these measurements (a quick look, not figures)
#   KAVLUNE_PEERS_CORE=2                  the processor that one session's measurements share
#                                         (server, client and limits on it); "none": the servers
#                                         on the lower half, the client on the upper half (the
#                                         default with KAVLUNE_PEERS_TLS=1, whose TLS limit is
#                                         measured that way)
#   KAVLUNE_PEERS_LIMITS=0                leave out the machine's limits (default measured in
#                                         every round, as a target of their own)
#   KAVLUNE_PEERS_TLS=1                   FTPS too: every server (pyftpdlib aside) also offers
#                                         TLS, and beside each plain target runs the same over
#                                         TLS (AUTH TLS, PROT P, TLS 1.3), with the machine's own
#                                         TLS limit as a target of its own
#   KAVLUNE_PEERS_BUILD=dir               build folder (default build-bench)
#   KAVLUNE_BENCH_JOBS=4                  parallel build jobs (default: six at most)
#
# Everything it makes goes under the build folder: the packages in
# peers-cache/ (kept, so a second run downloads nothing), the servers' roots,
# settings and logs in a peers-run-* folder removed at the end, the table in
# peers-results.txt and the raw figures in peers-raw.txt.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_PEERS_BUILD:-$source_dir/build-bench}
rounds=${KAVLUNE_PEERS_ROUNDS:-5}
mib=${KAVLUNE_PEERS_MIB:-1024}
peer_names=${KAVLUNE_PEERS:-vsftpd pure-ftpd proftpd pyftpdlib}
peer_modes=${KAVLUNE_PEERS_MODES:-pasv port}
tls=${KAVLUNE_PEERS_TLS:-0}
if [[ $tls != 0 && $tls != 1 ]]; then
    echo "KAVLUNE_PEERS_TLS must be 0 or 1" >&2
    exit 2
fi
only=${KAVLUNE_PEERS_ONLY:-}
if [[ ${KAVLUNE_PEERS_TLS:-0} == 1 ]]; then
    core=${KAVLUNE_PEERS_CORE:-none}
else
    core=${KAVLUNE_PEERS_CORE:-2}
fi
if [[ $core != none ]] && { ! [[ $core =~ ^[0-9]+$ ]] || ((core >= $(nproc))); }; then
    echo "KAVLUNE_PEERS_CORE must be a processor number below $(nproc), or none" >&2
    exit 2
fi
limits=${KAVLUNE_PEERS_LIMITS:-1}
if ! [[ $rounds =~ ^[0-9]+$ ]] || ((rounds < 1 || rounds > 50)); then
    echo "KAVLUNE_PEERS_ROUNDS must be from 1 to 50" >&2
    exit 2
fi
if ! [[ $mib =~ ^[0-9]+$ ]] || ((mib < 1 || mib > 8192)); then
    echo "KAVLUNE_PEERS_MIB must be from 1 to 8192" >&2
    exit 2
fi
((rounds >= 5)) || echo "note: $rounds rounds; the figures want at least 5"

# A shared machine: six build jobs at most, unless KAVLUNE_BENCH_JOBS says.
export KAVLUNE_BENCH_JOBS=${KAVLUNE_BENCH_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}
bench_build "$build_dir" kavlune_peer_bench
# The machine's limits come from the other bench client.
cmake --build "$build_dir" -j"$KAVLUNE_BENCH_JOBS" --target kavlune_bench >/dev/null
limit_bin=$build_dir/kavlune_bench

cache=$build_dir/peers-cache
work=$(mktemp -d "$build_dir/peers-run-XXXXXX")
# The peers that switch to an unprivileged user must reach their roots.
chmod 755 "$work"
mkdir -p "$cache/debs"
source "$source_dir/bench/peer_servers.sh"
((tls == 0)) || make_tls_files

cleanup() {
    local name
    for name in "${!pid_of[@]}"; do
        stop_server "$name"
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Processors: the servers get the lower half, the client the upper half, as
# in bench/run.sh; every server gets the same ones. A single loopback stream
# between two processors of this virtual machine runs at one of two speeds
# (about 2.2 to 2.8, or 4 to 5 GB/s here), most likely by where the host
# happens to run the two virtual processors, which nothing inside the guest
# shows or decides; a wake-up of the other processor's thread costs 20 to
# 40 us more than on the same one. With both ends on one processor nothing
# crosses between processors and one stream is steady to a few per cent
# (docs/performance.md), so the measurements of one session run that way
# (server re-pinned before them, client and limits on the same processor),
# and only the five sessions at once on the split.
bench_processors
split_client_run=("${client_run[@]}")
if [[ $core != none ]]; then
    core_client_run=(taskset -c "$core")
else
    core_client_run=("${client_run[@]}")
fi

echo "== machine"
model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "processor:  ${model:-$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')}, nproc $cpus"
echo "memory:     $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "kernel:     $(uname -r)"
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
echo "date:       $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "servers on processors $server_cpus, client on $client_cpus"
[[ $core == none ]] || echo "one session's measurements: server, client and limits all on processor $core"

# ---------------------------------------------------------------- the peers

unpack_peers $peer_names
if ((tls == 1)) && [[ " ${peers[*]} " == *" pyftpdlib "* ]]; then
    # Its TLS needs PyOpenSSL, which the unpacked package does not bring.
    echo "pyftpdlib: plain targets only (its TLS handler needs PyOpenSSL)"
fi

# ---------------------------------------------------------------- files and roots

files=$work/files
mkdir -p "$files"
size=$((mib * 1024 * 1024))
echo "== $mib MiB file of random bytes and a 100 kB file in $files"
# Real bytes, not a sparse file: a hole is read from freshly zeroed pages,
# which is not what a client downloading a real file costs.
head -c "$size" /dev/urandom >"$files/big.bin"
head -c 100000 /dev/urandom >"$files/small.bin"
chmod 644 "$files/big.bin" "$files/small.bin"
cat "$files/big.bin" >/dev/null

# ---------------------------------------------------------------- servers

results=$work/results
: >"$results"
targets=()
declare -A target_server=() target_dialect=() target_mode=() target_tls=()
add_target() {
    local name=$1 server=$2 dialect=$3 mode=$4 role=$5 description=$6
    targets+=("$name")
    target_server[$name]=$server
    target_dialect[$name]=$dialect
    target_mode[$name]=$mode
    target_tls[$name]=0
    echo "SERVER $name $role $description" >>"$results"
}
# The same target over TLS (role kavlune-tls or peer-tls).
add_tls_target() {
    local name=$1-tls
    add_target "$name" "${target_server[$1]}" "${target_dialect[$1]}" "${target_mode[$1]}" "$2-tls" "$3, TLS"
    target_tls[$name]=1
}

echo "== servers"
if start_kavlune kavlune-classic classic; then
    add_target kavlune-classic kavlune-classic classic port kavlune "kavlune-ftpd (this tree), classic dialect, PORT"
fi
if start_kavlune kavlune-standard standard; then
    add_target kavlune-std-port kavlune-standard rfc port kavlune "kavlune-ftpd (this tree), standard dialect, PORT"
    add_target kavlune-std-pasv kavlune-standard rfc pasv kavlune "kavlune-ftpd (this tree), standard dialect, PASV"
    if ((tls == 1)); then
        add_tls_target kavlune-std-port kavlune "kavlune-ftpd (this tree), standard dialect, PORT"
        add_tls_target kavlune-std-pasv kavlune "kavlune-ftpd (this tree), standard dialect, PASV"
    fi
fi
for peer in "${peers[@]}"; do
    start_peer "$peer" || continue
    for mode in $peer_modes; do
        add_target "$peer-$mode" "$peer" rfc "$mode" peer "${version_of[$peer]}, ${mode^^}"
        ((tls == 0)) || [[ $peer == pyftpdlib ]] ||
            add_tls_target "$peer-$mode" peer "${version_of[$peer]}, ${mode^^}"
    done
done
# The machine's plain limits: no server, a target of its own in every round.
if ((limits == 1)); then
    targets+=(limit)
    echo "SERVER limit limit the machine: one whole-file sendfile (five at once), a TCP echo, connect + accept + close" \
        >>"$results"
fi
# The machine's TLS limit: no server, a target of its own in every round.
if ((tls == 1)); then
    targets+=(tls-limit)
    target_tls[tls-limit]=1
    echo "SERVER tls-limit limit-tls the big file SSL_write -> SSL_read over loopback, one thread each side" \
        >>"$results"
fi

# The measurements of a round (KAVLUNE_PEERS_ONLY, or all of them), by
# placement: those of one session, and the five sessions at once; all in
# one go on the split (core "none"), the server's CPU per GiB then from
# both downloads.
if [[ -n $only ]]; then
    IFS=, read -ra measurements <<<"$only"
else
    # What kavlune_peer_bench round measures.
    measurements=(retr retr5 stor small smallstor pwd connect login)
fi
single=()
parallel_list=
for name in "${measurements[@]}"; do
    if [[ $name == retr5 && $core != none ]]; then
        parallel_list=retr5
    elif [[ -n $name ]]; then
        single+=("$name")
    fi
done
single_list=$(
    IFS=,
    echo "${single[*]}"
)
# Moves a server (every thread, and what it forks from now on) to list.
pin_server() {
    [[ $core == none || -z ${server_run[*]} ]] || taskset -a -p -c "$2" "$1" >/dev/null
}

# The machine's limits in a round, as RESULT lines of the target "limit".
limit_round() {
    local round=$1 metric value
    run_limit() {
        timeout 300 "${client_run[@]}" "$limit_bin" "$@" --warm-up-runs 1 | grep '^RESULT' || true
    }
    {
        if [[ -n $single_list ]]; then
            client_run=("${core_client_run[@]}")
            local cpus=${core/none/${server_cpus/all/}}
            [[ ",$single_list," != *,retr,* ]] ||
                run_limit limit-sendfile --file "$files/big.bin" --runs 1 --server-cpus "$cpus"
            [[ ",$single_list," != *,pwd,* ]] || run_limit limit-echo --count 2000 --runs 1 --server-cpus "$cpus"
            [[ ",$single_list," != *,connect,* ]] ||
                run_limit limit-connect --seconds 3 --count 2000 --runs 1 --server-cpus "$cpus"
        fi
        if [[ ",$single_list,$parallel_list," == *,retr5,* ]]; then
            client_run=("${split_client_run[@]}")
            run_limit limit-sendfile --file "$files/big.bin" --runs 1 --sessions 5 --server-cpus "${server_cpus/all/}"
        fi
    } | while read -r _ metric value _; do
        case $metric in
        limit-sendfile.1) echo "RESULT $round limit retr $value MB/s" ;;
        limit-sendfile.5) echo "RESULT $round limit retr5 $value MB/s" ;;
        limit-echo.1.median) echo "RESULT $round limit pwd $value us" ;;
        limit-connect) echo "RESULT $round limit connect $value per-s" ;;
        esac
    done
}

client() {
    local target=$1 command=$2 server
    shift 2
    [[ $target != limit ]] || return 0
    if [[ $target == tls-limit ]]; then
        # Its sending thread on the servers' processors, its receiving one
        # on the client's.
        [[ $command == round ]] || return 0
        timeout 900 "${client_run[@]}" "$bench_bin" tls-limit --root "$files" --certificate "$tls_certificate" \
            --key "$tls_key" --sender-cpus "${server_cpus/all/}" "$@"
        return
    fi
    server=${target_server[$target]}
    KAVLUNE_PEERS_PASSWORD=${password_of[$server]} timeout 900 "${client_run[@]}" "$bench_bin" "$command" \
        --port "${port_of[$server]}" --user "${user_of[$server]}" --dialect "${target_dialect[$target]}" \
        --data "${target_mode[$target]}" --root "${root_of[$server]}" --tls "${target_tls[$target]}" "$@"
}

echo "== check: each file downloaded and one uploaded byte for byte, in each mode"
declare -A dropped=()
for target in "${targets[@]}"; do
    status=0
    output=$(client "$target" check 2>&1) || status=$?
    if ((status == 0)); then
        echo "$target: ok"
    elif ((status == 3)); then
        dropped[$target]="the server refuses ${target_mode[$target]^^}: ${output##*refused: }"
        echo "$target: ${dropped[$target]}"
    else
        dropped[$target]="the check failed: $output"
        echo "$target: ${dropped[$target]}"
    fi
done

echo "== $rounds interleaved rounds"
failures=0
count=${#targets[@]}
for ((round = 1; round <= rounds; ++round)); do
    echo "-- round $round of $rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
    # Each round starts one server further on, so no server always comes first.
    for ((i = 0; i < count; ++i)); do
        target=${targets[$(((i + round - 1) % count))]}
        [[ -z ${dropped[$target]:-} ]] || continue
        status=0
        if [[ $target == tls-limit ]]; then
            client_run=("${split_client_run[@]}")
            client "$target" round --server "$target" --round "$round" | tee -a "$results" || status=${PIPESTATUS[0]}
        elif [[ $target == limit ]]; then
            limit_round "$round" | tee -a "$results"
        else
            server=${target_server[$target]}
            # One session's measurements on the one processor (the server's
            # CPU per GiB from its RETR), then the five at once on the split.
            if [[ -n $single_list ]]; then
                pin_server "${pid_of[$server]}" "$core"
                client_run=("${core_client_run[@]}")
                client "$target" round --server "$target" --round "$round" --server-pid "${pid_of[$server]}" \
                    --only "$single_list" | tee -a "$results" || status=${PIPESTATUS[0]}
            fi
            if [[ -n $parallel_list ]] && ((status != 3)); then
                pin_server "${pid_of[$server]}" "$server_cpus"
                client_run=("${split_client_run[@]}")
                client "$target" round --server "$target" --round "$round" --only "$parallel_list" |
                    tee -a "$results" || status=${PIPESTATUS[0]}
            fi
        fi
        if ((status == 3)); then
            dropped[$target]="the server refuses ${target_mode[$target]^^}"
        elif ((status != 0)); then
            echo "$target: round $round: some measurement failed (status $status)"
            failures=$((failures + 1))
        fi
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

for name in "${!pid_of[@]}"; do
    stop_server "$name"
done

table=$build_dir/peers-results.txt
{
    echo "kavlune peers benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "processor: ${model:-unknown}, nproc $cpus; servers on processors $server_cpus, client on $client_cpus"
    [[ $core == none ]] ||
        echo "one session's measurements (all but retr5): server, client and limits on processor $core"
    echo "file: $mib MiB; rounds: $rounds; load at the end $load_after (1, 5, 15 min)"
    echo
    "$bench_bin" summary --results "$results"
    for name in "${!skipped[@]}"; do
        echo "not run: $name: ${skipped[$name]}"
    done
    for target in "${!dropped[@]}"; do
        echo "not measured: $target: ${dropped[$target]}"
    done
} >"$table"
cp "$results" "$build_dir/peers-raw.txt"
echo
cat "$table"
echo
echo "(table in $table, raw figures in $build_dir/peers-raw.txt)"
if ((failures > 0)); then
    echo "$failures round(s) had a failed measurement"
    exit 1
fi

