# What bench/run.sh, bench/soak.sh and bench/peers.sh share, sourced by them
# (source_dir set): the Release build of the server and a bench client, the
# split of the processors between servers and client, a temporary folder
# that goes away with the run and the stop of the server started in it, a
# fresh account and a free port, and the start of the server.
#
#   bench_build DIR [CLIENT]
#                         builds the server and CLIENT (default kavlune_bench)
#                         into DIR (KAVLUNE_BENCH_JOBS jobs, default all
#                         processors); sets server_bin and bench_bin
#   bench_processors      the servers on the lower half of the processors, the
#                         client on the upper half (with four or more); sets
#                         cpus, server_cpus and client_cpus ("all" without a
#                         split) and server_run and client_run (taskset, or
#                         nothing)
#   bench_work NAME       makes the temporary folder; sets work
#   bench_account USER    sets user, password, hash (of the password) and port
#   bench_start [CMD...]  starts the server on $work/kavlune-ftpd.toml (after
#                         CMD, such as taskset) and waits until it greets;
#                         sets server_pid

bench_build() {
    local dir=$1 client=${2:-kavlune_bench}
    echo "== build ($dir, Release)"
    cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKAVLUNE_TESTS=OFF -DKAVLUNE_BENCH=ON >/dev/null
    cmake --build "$dir" -j"${KAVLUNE_BENCH_JOBS:-$(nproc)}" --target kavlune-ftpd "$client" >/dev/null
    server_bin=$dir/kavlune-ftpd
    bench_bin=$dir/$client
}

# Without the split the loopback figures wander by a factor of two from run
# to run.
bench_processors() {
    cpus=$(nproc)
    if ((cpus >= 4)); then
        local half=$((cpus / 2))
        server_cpus="0-$((half - 1))"
        client_cpus="$half-$((cpus - 1))"
        server_run=(taskset -c "$server_cpus")
        client_run=(taskset -c "$client_cpus")
    else
        server_cpus=all client_cpus=all
        server_run=() client_run=()
    fi
}

bench_cleanup() {
    if [[ -n ${server_pid:-} ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}

bench_work() {
    work=$(mktemp -d "${KAVLUNE_BENCH_TMP:-${TMPDIR:-/tmp}}/$1-XXXXXX")
    server_pid=
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

bench_account() {
    user=$1
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    hash=$(printf '%s\n' "$password" | "$server_bin" --hash-password)
    port=$("$bench_bin" free-port)
}

bench_start() {
    "$@" "$server_bin" --config "$work/kavlune-ftpd.toml" --headless >"$work/server.log" 2>"$work/server.err" &
    server_pid=$!
    "$bench_bin" wait-ready --port "$port" --seconds 10
}
