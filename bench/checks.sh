#!/usr/bin/env bash
# What the checks at accept cost, in one sitting: three servers of the
# standard dialect from one build, on one root, with max_clients 1000, that
# take every measurement's runs in turns (the order reversed every second
# run), so that a change in the machine's load meets them alike:
#
#   a  no access rules, no per-address limit, no PROXY header
#   b  an allow list and a deny list of 100 networks each (the client's
#      network last in the allow list, none in the deny list, so that every
#      rule is looked at) and max_clients_per_address = 1000 (every slot
#      looked at)
#   c  the same behind the PROXY protocol: every control connection of the
#      client begins with a version 2 header, as HAProxy's send-proxy-v2
#      sends it
#
# Measured: the PWD round trip after login (one session per server, in turns
# of 200), and connect + USER + QUIT and connect + USER + PASS + QUIT one
# after another (each server a run of its own in turn). Each figure of b and
# c also as its ratio to a's, run by run. Then the status endpoint (a has
# status_listen): a's PWD round trip alone, quiet and while a loop of curl
# scrapes its /metrics as fast as it can, in alternate runs (the order
# reversed every second round), with the number of scrapes.
#
#   bench/checks.sh                    five runs each
#   KAVLUNE_BENCH_RUNS=9 bench/checks.sh
#   KAVLUNE_CHECKS_PARTS=status        one part only (checks, status)
#   KAVLUNE_BENCH_BUILD=dir            build folder (default build-bench)
#   KAVLUNE_BENCH_JOBS=6               parallel build jobs (default: all processors)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_BENCH_BUILD:-$source_dir/build-bench}
runs=${KAVLUNE_BENCH_RUNS:-5}
parts=${KAVLUNE_CHECKS_PARTS:-checks status}
wants() { [[ " $parts " == *" $1 "* ]]; }

bench_build "$build_dir"
bench_work kavlune-checks
server_pids=()
cleanup() {
    local pid
    for pid in "${server_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
bench_processors
bench_account bench
export KAVLUNE_BENCH_PASSWORD=$password
mkdir -p "$work/root"

echo "== machine"
echo "processors: $cpus, servers on $server_cpus, client on $client_cpus"
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"

# 100 networks each, of documentation and private ranges: none holds
# 127.0.0.1 but the allow list's last.
allow='allow = ['
deny='deny = ['
for ((i = 0; i < 99; ++i)); do
    allow+="\"10.$i.0.0/16\", "
    deny+="\"172.16.$i.0/24\", "
done
allow+='"127.0.0.0/8"]'
deny+='"2001:db8::/32"]'

ports=()
status_port=$("$bench_bin" free-port)
for server in a b c; do
    server_port=$("$bench_bin" free-port)
    ports+=("$server_port")
    {
        echo "port = $server_port"
        echo 'listen_address = "127.0.0.1"'
        echo "root = \"$work/root\""
        echo 'profile = "standard"'
        echo 'max_clients = 1000'
        echo 'login_failure_delay = 0'
        [[ $server == a ]] && echo "status_listen = \"127.0.0.1:$status_port\""
        if [[ $server != a ]]; then
            echo "$allow"
            echo "$deny"
            echo 'max_clients_per_address = 1000'
        fi
        if [[ $server == c ]]; then
            echo 'proxy_protocol = true'
            echo 'trusted_proxies = ["127.0.0.1"]'
        fi
        echo '[[account]]'
        echo "name = \"$user\""
        echo "password_hash = \"$hash\""
    } >"$work/$server.toml"
    "${server_run[@]}" "$server_bin" --config "$work/$server.toml" --headless >"$work/$server.log" 2>"$work/$server.err" &
    server_pids+=($!)
done
"$bench_bin" wait-ready --port "${ports[0]}" --dialect standard --seconds 10
"$bench_bin" wait-ready --port "${ports[1]}" --dialect standard --seconds 10
# c wants its header first: its start line says it is there.
for ((i = 0; i < 100; ++i)); do
    grep -q '^Server Started' "$work/c.log" && break
    sleep 0.1
done

targets=(--user "$user" --dialect standard --runs "$runs"
         --port "${ports[0]}" --server-pid "${server_pids[0]}"
         --port2 "${ports[1]}" --server-pid2 "${server_pids[1]}"
         --port3 "${ports[2]}" --server-pid3 "${server_pids[2]}" --proxy3 2)
results=$work/results
bench() {
    echo "== $*"
    "${client_run[@]}" "$bench_bin" "$@" "${targets[@]}" | tee -a "$results"
}
if wants checks; then
    bench pwd-rtt --count 20000 --seconds 10
    bench connect-rate --count 20000 --seconds 5
    bench connect-rate --login 1 --count 200 --seconds 5
fi

# The status endpoint: a alone, quiet and scraped without pause, in
# alternate runs of one.
alone=(--user "$user" --dialect standard --runs 1 --port "${ports[0]}" --server-pid "${server_pids[0]}")
quiet_run() {
    echo "== pwd-rtt, a alone, quiet"
    "${client_run[@]}" "$bench_bin" pwd-rtt --count 20000 --seconds 10 "${alone[@]}" |
        sed 's/^RESULT /RESULT quiet:/' | tee -a "$work/status-results"
}
scraped_run() {
    # On the client's processors, so that only the endpoint's own work
    # meets the server's.
    (
        while :; do
            "${client_run[@]}" curl --silent --output /dev/null --max-time 5 \
                "http://127.0.0.1:$status_port/metrics" && echo >>"$work/scrapes"
        done
    ) &
    local scraper=$!
    echo "== pwd-rtt, a alone, scraped"
    "${client_run[@]}" "$bench_bin" pwd-rtt --count 20000 --seconds 10 "${alone[@]}" |
        sed 's/^RESULT /RESULT scraped:/' | tee -a "$work/status-results"
    kill "$scraper" 2>/dev/null || true
    wait "$scraper" 2>/dev/null || true
}
if wants status; then
    : >"$work/scrapes"
    for ((round = 1; round <= runs; ++round)); do
        if ((round % 2)); then quiet_run; scraped_run; else scraped_run; quiet_run; fi
    done
    echo "scrapes answered while scraped: $(wc -l <"$work/scrapes") in $runs runs"
    # The medians over the rounds, and the scraped one over the quiet one
    # round by round.
    awk '$1 == "RESULT" && $2 ~ /median/ { split($2, name, ":"); v[name[1], ++n[name[1]]] = $3 }
        function med(list, k,    i, j, t) {
            for (i = 2; i <= k; ++i)
                for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
            return k % 2 ? list[(k + 1) / 2] : (list[k / 2] + list[k / 2 + 1]) / 2
        }
        END {
            for (i = 1; i <= n["quiet"]; ++i) { q[i] = v["quiet", i]; s[i] = v["scraped", i]; r[i] = s[i] / q[i] }
            printf "RESULT status.quiet.median %.6g us\nRESULT status.scraped.median %.6g us\n", med(q, n["quiet"]), med(s, n["quiet"])
            printf "RESULT status.scraped-over-quiet %.6g x\n", med(r, n["quiet"])
        }' "$work/status-results" | tee -a "$results"
fi

echo "== the checks beside none (a), medians over $runs runs"
awk '$1 == "RESULT" { printf "%-32s %12.6g %s\n", $2, $3, $4 }' "$results"
