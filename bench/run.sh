#!/usr/bin/env bash
# One benchmark run over loopback: builds the server and the bench client
# (Release), makes a temporary root with a file of real bytes and a hundred
# small files, writes two settings files, starts two kavlune-ftpd --headless
# on free ports (the classic dialect and the standard one), measures every
# transfer, round trip and rate next to the machine's own limit for the same
# work, prints the tables and stops the servers.
#
# Two parts:
#   classic   the classic dialect's full table, every figure beside its limit
#   dialects  the standard dialect beside the classic one, in paired rounds:
#             each round measures every figure once for the limit, the
#             classic dialect, the standard dialect in active mode and in
#             passive mode, one after the other (every second round in the
#             opposite order), so that a change in the machine's load meets
#             all four alike; every round with a new pair of server processes
#
#   send      RETR by each send method: send_method "sendfile" and "copy",
#             and sendfile corked (TCP_CORK around the download, a build
#             with KAVLUNE_SENDFILE_CORK the other way, made in
#             BUILD-cork-on or BUILD-cork-off), in both dialects, one
#             session and five at once: MB/s and the server's CPU seconds
#             per GiB, in interleaved rounds, every round with new servers
#
#   bench/run.sh                      the classic and dialects parts, five runs per figure, seven rounds
#   KAVLUNE_BENCH_PARTS=dialects      one part only (classic, dialects, send)
#   KAVLUNE_BENCH_RUNS=3 bench/run.sh fewer runs (the classic part)
#   KAVLUNE_BENCH_ROUNDS=5            fewer paired rounds (the dialects part, at least 5)
#   KAVLUNE_BENCH_ACTIVE=eprt         the standard dialect's active mode (port, eprt; default port)
#   KAVLUNE_BENCH_PASSIVE=epsv        its passive mode (pasv, epsv; default pasv)
#   KAVLUNE_BENCH_RESTART=0           the same two server processes for every round
#                                     (default: a new pair for each round)
#   KAVLUNE_BENCH_MIB=256 bench/run.sh a smaller file (default 1024 MiB)
#   KAVLUNE_BENCH_BUILD=dir           build folder (default build-bench)
#   KAVLUNE_BENCH_JOBS=6              parallel build jobs (default: all processors)
#   KAVLUNE_BENCH_TMP=dir             where the temporary root goes (default $TMPDIR or /tmp)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$source_dir/bench/common.sh"
build_dir=${KAVLUNE_BENCH_BUILD:-$source_dir/build-bench}
parts=${KAVLUNE_BENCH_PARTS:-classic dialects}
runs=${KAVLUNE_BENCH_RUNS:-5}
rounds=${KAVLUNE_BENCH_ROUNDS:-7}
active_mode=${KAVLUNE_BENCH_ACTIVE:-port}
passive_mode=${KAVLUNE_BENCH_PASSIVE:-pasv}
mib=${KAVLUNE_BENCH_MIB:-1024}
size=$((mib * 1024 * 1024))
small_files=100
small_size=100000
# Downloads of small files per run: each leaves a connection in TIME_WAIT
# for a minute, and the fewer of those the less the rounds disturb one
# another (and the kernel's search for a free port).
small_count=500
restart_each_round=${KAVLUNE_BENCH_RESTART:-1}
for part in $parts; do
    [[ $part == classic || $part == dialects || $part == send ]] ||
        { echo "KAVLUNE_BENCH_PARTS: unknown part $part" >&2; exit 2; }
done
((rounds >= 5 && rounds <= 50)) || { echo "KAVLUNE_BENCH_ROUNDS must be from 5 to 50" >&2; exit 2; }
[[ $active_mode == port || $active_mode == eprt ]] || { echo "KAVLUNE_BENCH_ACTIVE is port or eprt" >&2; exit 2; }
[[ $passive_mode == pasv || $passive_mode == epsv ]] || { echo "KAVLUNE_BENCH_PASSIVE is pasv or epsv" >&2; exit 2; }
wants() { [[ " $parts " == *" $1 "* ]]; }
# What the tables of the rounds share, for awk: the values v[k, c, r] of a
# figure k in column c and round r (1 to rounds); med, the median of
# list[1..n]; column, the median over the rounds of one column; paired, the
# median of the per-round ratios of two columns (of one figure or two); cell,
# a value as the table shows it ("-" for none).
rounds_awk='
    function med(list, n,    i, j, t) {
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return n == 0 ? "" : (n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2)
    }
    function column(k, c,    r, n, list) {
        n = 0
        for (r = 1; r <= rounds; ++r) if ((k, c, r) in v) list[++n] = v[k, c, r]
        return med(list, n)
    }
    function paired(ka, a, kb, b,    r, n, list) {
        n = 0
        for (r = 1; r <= rounds; ++r)
            if ((ka, a, r) in v && (kb, b, r) in v && v[kb, b, r] > 0) list[++n] = v[ka, a, r] / v[kb, b, r]
        return med(list, n)
    }
    function cell(x, f) { return x == "" ? "-" : sprintf(f, x) }
'

bench_build "$build_dir"
# The send part's corked (or uncorked) sendfile: the same sources built with
# KAVLUNE_SENDFILE_CORK the other way round from the main build.
if wants send; then
    main_cork=$(sed -n 's/^KAVLUNE_SENDFILE_CORK:BOOL=//p' "$build_dir/CMakeCache.txt")
    case ${main_cork^^} in ON | TRUE | 1 | YES) main_cork=on other_cork=off ;; *) main_cork=off other_cork=on ;; esac
    other_build=$build_dir-cork-$other_cork
    echo "== build ($other_build, Release, KAVLUNE_SENDFILE_CORK=${other_cork^^})"
    cmake -S "$source_dir" -B "$other_build" -DCMAKE_BUILD_TYPE=Release -DKAVLUNE_TESTS=OFF -DKAVLUNE_BENCH=OFF \
        -DKAVLUNE_SENDFILE_CORK="${other_cork^^}" >/dev/null
    cmake --build "$other_build" -j"${KAVLUNE_BENCH_JOBS:-$(nproc)}" --target kavlune-ftpd >/dev/null
    if [[ $main_cork == on ]]; then
        corked_bin=$server_bin plain_bin=$other_build/kavlune-ftpd
    else
        corked_bin=$other_build/kavlune-ftpd plain_bin=$server_bin
    fi
fi

bench_work kavlune-bench
# Two servers, not the one of bench_start: the cleanup stops both.
server_pids=()
stop_servers() {
    local pid
    for pid in "${server_pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    server_pids=()
}
cleanup() {
    stop_servers
    rm -rf "$work"
}
trap cleanup EXIT

# Processors: the servers get the lower half, the bench client the upper
# half, and the limits' server-side threads run on the servers' half, so that
# both sides of every comparison have the same processors to work with.
bench_processors
cpu_option=()
[[ $server_cpus == all ]] || cpu_option=(--server-cpus "$server_cpus")

echo "== machine"
echo "processors: $cpus ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo "memory:     $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "kernel:     $(uname -r)"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
echo "build:      Release, $("$compiler" --version | head -1)"
echo "servers on processors $server_cpus, client on $client_cpus"
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"

# The file is written with real bytes, not left sparse: reading a hole
# allocates and zeroes fresh page-cache pages instead of reading the ones a
# real file has, so a sparse file would measure something no client gets.
root=$work/root
mkdir -p "$root"
file=$root/big.bin
echo "== $mib MiB file and $small_files files of $small_size bytes, random bytes, in $root"
head -c "$size" /dev/urandom >"$file"
for ((i = 0; i < small_files; ++i)); do
    head -c "$small_size" /dev/urandom >"$root/$(printf 'small-%03d' "$i")"
done
# Read once so that every run starts from the page cache, for the servers
# and the limits alike.
cat "$file" "$root"/small-* >/dev/null

bench_account bench
export KAVLUNE_BENCH_PASSWORD=$password

# write_settings NAME PROFILE: the settings of a server of that dialect on
# a free port of 127.0.0.1, the same for both but the profile; sets port.
write_settings() {
    local name=$1 profile=$2
    port=$("$bench_bin" free-port)
    {
        echo "port = $port"
        echo 'listen_address = "127.0.0.1"'
        echo "root = \"$root\""
        [[ $profile == classic ]] || echo "profile = \"$profile\""
        echo
        echo '[[account]]'
        echo "name = \"$user\""
        echo "password_hash = \"$hash\""
    } >"$work/$name.toml"
}
# launch_server NAME PROFILE PORT [BINARY]: starts the server of those
# settings (the main build's unless told) and waits until it greets; sets
# pid. Its output is added to its logs.
launch_server() {
    local name=$1 profile=$2 on=$3 binary=${4:-$server_bin}
    "${server_run[@]}" "$binary" --config "$work/$name.toml" --headless >>"$work/$name.log" 2>>"$work/$name.err" &
    pid=$!
    server_pids+=("$pid")
    "$bench_bin" wait-ready --port "$on" --dialect "$profile" --seconds 10
}
write_settings classic classic
classic_port=$port
write_settings standard standard
standard_port=$port
# start_servers: both servers, as new processes; sets classic_pid and
# standard_pid.
start_servers() {
    launch_server classic classic "$classic_port"
    classic_pid=$pid
    launch_server standard standard "$standard_port"
    standard_pid=$pid
}
start_servers
echo "== classic server pid $classic_pid on 127.0.0.1:$classic_port"
echo "== standard server pid $standard_pid on 127.0.0.1:$standard_port"

failures=0
# check WHAT COMMAND...: runs a check quietly; its output only when it fails.
check() {
    local what=$1
    shift
    if "$@" >"$work/check.out" 2>&1; then
        echo "  ok: $what"
    else
        echo "FAILED: $what"
        cat "$work/check.out"
        failures=$((failures + 1))
    fi
}
ftp=(--port "$classic_port" --user "$user" --server-pid "$classic_pid")
std=(--port "$standard_port" --user "$user" --server-pid "$standard_pid" --dialect standard)

# ---------------------------------------------------------------- the classic dialect, beside the limits

classic_part() {
    local results=$work/results
    : >"$results"
    # A measurement that fails is reported and left out of the table; the run
    # goes on with the next one and ends with a failing status.
    bench() {
        if ! "${client_run[@]}" "$bench_bin" "$@" --runs "$runs" "${cpu_option[@]}" | tee -a "$results"; then
            echo "FAILED: $1"
            failures=$((failures + 1))
        fi
    }

    echo "== download check: one RETR compared byte for byte with the file"
    check "RETR, byte for byte" "$bench_bin" retr "${ftp[@]}" --name big.bin --size "$size" --verify "$file" \
        --runs 1 --warm-up-runs 0

    echo "== RETR"
    bench limit-sendfile --file "$file"
    bench retr "${ftp[@]}" --name big.bin --size "$size"
    echo "== five at once"
    bench limit-sendfile --file "$file" --sessions 5
    bench parallel-retr "${ftp[@]}" --name big.bin --size "$size"
    echo "== STOR"
    bench limit-receive-write --source "$file" --dir "$work"
    bench stor "${ftp[@]}" --source "$file" --root "$root" --name stored.bin
    check "the stored file, byte for byte" cmp "$file" "$root/stored.bin"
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
}

# ---------------------------------------------------------------- the standard dialect beside the classic one

dialects_part() {
    local samples=$work/samples
    : >"$samples"
    local active=(--data "$active_mode") passive=(--data "$passive_mode")
    local columns="limit classic std-active std-passive"

    echo "== checks: every dialect and mode moves the bytes unchanged"
    # check_mode NAME SERVER-AND-MODE...: RETR of the big file and of every
    # small file compared byte for byte, STOR compared with cmp.
    check_mode() {
        local name=$1
        shift
        check "$name: RETR of $mib MiB, byte for byte" "$bench_bin" retr "$@" --name big.bin --size "$size" \
            --verify "$file" --runs 1 --warm-up-runs 0
        check "$name: RETR of the small files, byte for byte" "$bench_bin" retr-files "$@" --size "$small_size" \
            --files "$small_files" --count "$small_files" --verify-dir "$root" --runs 1 --warm-up-runs 0
        check "$name: STOR of $mib MiB" "$bench_bin" stor "$@" --source "$file" --root "$root" --name stored.bin \
            --runs 1 --warm-up-runs 0
        check "$name: the stored file, byte for byte" cmp "$file" "$root/stored.bin"
        rm -f "$root/stored.bin"
    }
    check_mode classic "${ftp[@]}"
    check_mode "standard, ${active_mode^^}" "${std[@]}" "${active[@]}"
    # The passive column needs PASV (or EPSV) on the server: a server that
    # answers it with 500 leaves the column out instead of failing the run.
    local status=0
    "$bench_bin" retr "${std[@]}" "${passive[@]}" --name small-000 --size "$small_size" --runs 1 --warm-up-runs 0 \
        >"$work/check.out" 2>&1 || status=$?
    if ((status == 3)); then
        echo "== the standard server has no ${passive_mode^^}: the passive column is left out"
        columns="limit classic std-active"
    else
        check_mode "standard, ${passive_mode^^}" "${std[@]}" "${passive[@]}"
    fi

    # server_options SUFFIX COLUMN: the options naming one server target of
    # a measurement (SUFFIX "", 2 or 3, see kavlune_bench --help). Every one
    # is given: a target's missing option would be the first target's.
    server_options() {
        local n=$1 column=$2
        case $column in
        classic) echo "--port$n $classic_port --server-pid$n $classic_pid --dialect$n classic --data$n port" ;;
        std-active) echo "--port$n $standard_port --server-pid$n $standard_pid --dialect$n standard --data$n $active_mode" ;;
        std-passive) echo "--port$n $standard_port --server-pid$n $standard_pid --dialect$n standard --data$n $passive_mode" ;;
        esac
    }

    # collect ROUND TAG=METRIC:COLUMN...: turns the RESULT lines on standard
    # input into samples "SAMPLE metric column round key value unit", the key
    # being what follows the measurement's own name (".1", ".1.setup",
    # ".1.median" ...) and the tag (":a" ...) naming the column.
    collect() {
        local round=$1
        shift
        printf '%s\n' "$output" >>"$work/dialects.log"
        printf '%s\n' "$output" | awk -v r="$round" -v map="$*" '
            BEGIN { n = split(map, pairs, " "); for (i = 1; i <= n; ++i) { split(pairs[i], kv, "="); to[kv[1]] = kv[2] } }
            $1 == "RESULT" {
                key = $2; tag = ""
                if (match(key, /:[a-z]+$/)) { tag = substr(key, RSTART + 1); key = substr(key, 1, RSTART - 1) }
                sub(/^[^.]*/, "", key)
                if (!(tag in to)) next
                split(to[tag], mc, ":")
                print "SAMPLE", mc[1], mc[2], r, key, $3, $4
            }' | tee -a "$samples" |
            awk '$5 == ".1" || $5 == ".5" || $5 == ".1.median" { printf "  round %s %-5s %-11s %s %s\n", $4, $2, $3, $6, $7 }'
    }

    # run_bench WHAT ROUND TAGS ARGS...: one run of a measurement (the
    # warm-up is round 0, not counted).
    run_bench() {
        local what=$1 round=$2 tags=$3 output
        shift 3
        if ! output=$("${client_run[@]}" "$bench_bin" "$@" --runs 1 --warm-up-runs 0 "${cpu_option[@]}"); then
            echo "FAILED: $what, round $round"
            failures=$((failures + 1))
            output=
        fi
        rm -f "$root"/stored.bin*
        collect "$round" $tags
    }

    # measure_limit METRIC ROUND: the machine's limit for the metric.
    measure_limit() {
        local metric=$1 round=$2
        local -a command
        case $metric in
        retr) command=(limit-sendfile --file "$file") ;;
        retr5) command=(limit-sendfile --file "$file" --sessions 5) ;;
        stor) command=(limit-receive-write --source "$file" --dir "$work") ;;
        files) command=(limit-retr-files --root "$root" --size "$small_size" --files "$small_files" --count "$small_count") ;;
        pwd) command=(limit-echo) ;; # the limit of PWD and NOOP alike
        esac
        run_bench "$metric, limit" "$round" "=$metric:limit" "${command[@]}"
    }

    # measure_servers METRIC ROUND COLUMN...: the metric for the server
    # columns in one process, which gives each its run in turns, in the order
    # given.
    measure_servers() {
        local metric=$1 round=$2
        shift 2
        local -a command targets=()
        local tags="" letters=(a b c) suffixes=("" 2 3) i=0 column
        for column in "$@"; do
            targets+=($(server_options "${suffixes[$i]}" "$column"))
            tags+=" ${letters[$i]}=$metric:$column"
            i=$((i + 1))
        done
        case $metric in
        retr) command=(retr --name big.bin --size "$size") ;;
        retr5) command=(retr --name big.bin --size "$size" --sessions 5) ;;
        stor) command=(stor --source "$file" --root "$root" --name stored.bin) ;;
        files) command=(retr-files --size "$small_size" --files "$small_files" --count "$small_count") ;;
        esac
        run_bench "$metric, servers" "$round" "$tags" "${command[@]}" --user "$user" "${targets[@]}"
    }

    # measure_round_trips ROUND: PWD in the classic dialect, PWD and NOOP in
    # the standard one, one session each, in turns of 200 round trips (a
    # round trip has no data connection, so there is no passive column).
    measure_round_trips() {
        local round=$1
        run_bench "round trips, servers" "$round" "a=pwd:classic b=pwd:std-active c=noop:std-active" \
            pwd-rtt --user "$user" $(server_options "" classic) --command PWD \
            $(server_options 2 std-active) --command2 PWD $(server_options 3 std-active) --command3 NOOP
    }

    local metric round servers
    servers=${columns#limit }
    for metric in retr retr5 stor files pwd; do
        echo "== $metric: a warm-up round, then $rounds paired rounds"
        for ((round = 0; round <= rounds; ++round)); do
            # New server processes for every round: two processes of the
            # same build differ by up to a sixth in their RETR rate on this
            # machine, for as long as they run, so the rounds take a new pair
            # each time (KAVLUNE_BENCH_RESTART=0 keeps the first pair).
            if ((restart_each_round)); then
                stop_servers
                start_servers
            fi
            # The limit first in odd rounds, last in even ones; the servers'
            # turns the other way round in even rounds.
            if ((round % 2 == 1)); then
                measure_limit "$metric" "$round"
            fi
            if [[ $metric == pwd ]]; then
                measure_round_trips "$round"
            elif ((round % 2 == 1)); then
                measure_servers "$metric" "$round" $servers
            else
                measure_servers "$metric" "$round" $(printf '%s\n' $servers | tac)
            fi
            if ((round % 2 == 0)); then
                measure_limit "$metric" "$round"
            fi
        done
    done
    echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"

    echo
    echo "== the standard dialect beside the classic one: medians of $rounds paired rounds"
    echo "   (active: ${active_mode^^}, passive: ${passive_mode^^}; ratios: medians of the per-round ratios;"
    echo "    MB = 10^6 bytes; file $mib MiB; small files $small_size bytes; build Release)"
    awk "$rounds_awk"'
    $1 == "SAMPLE" && $4 > 0 {
        k = $2 SUBSEP $5
        v[k, $3, $4] = $6; unit[k] = $7; seen[k, $3] = 1
        if ($4 > rounds) rounds = $4
    }
    function row(label, metric, key, target,    k, f) {
        k = metric SUBSEP key
        f = (unit[k] == "us" || unit[k] == "ms") ? "%.1f" : "%.0f"
        printf "%-36s %-7s %9s %9s %9s %9s  %7s %7s  %7s %7s %7s  %s\n", label, unit[k],
            cell(column(k, "limit"), f), cell(column(k, "classic"), f), cell(column(k, "std-active"), f),
            cell(column(k, "std-passive"), f),
            cell(paired(k, "std-active", k, "classic"), "%.3f"), cell(paired(k, "std-passive", k, "classic"), "%.3f"),
            cell(paired(k, "classic", k, "limit"), "%.2f"), cell(paired(k, "std-active", k, "limit"), "%.2f"),
            cell(paired(k, "std-passive", k, "limit"), "%.2f"), target
    }
    END {
        printf "%-36s %-7s %9s %9s %9s %9s  %7s %7s  %7s %7s %7s  %s\n", "measurement", "unit", "limit", "classic",
            "std act", "std pas", "act/cl", "pas/cl", "cl/lim", "act/lim", "pas/lim", "target (std / classic)"
        row("RETR 1 GiB, 1 session", "retr", ".1", ">= 0.95")
        row("  server CPU per RETR", "retr", ".1.cpu", "")
        row("RETR 1 GiB, 5 sessions at once", "retr5", ".5", ">= 0.95")
        row("  server CPU per five RETRs", "retr5", ".5.cpu", "")
        row("STOR 1 GiB, 1 session", "stor", ".1", ">= 0.95")
        row("  server CPU per STOR", "stor", ".1.cpu", "")
        row("RETR of 100 kB files, one after another", "files", ".1", ">= 0.95")
        row("  one file: set-up + RETR to 226", "files", ".1.file", "<= 1.05")
        row("  data set-up (PORT, or PASV + connect)", "files", ".1.setup", "")
        row("  probe round trip (PWD; NOOP in std)", "files", ".1.probe", "")
        row("  server CPU per file (and its probe)", "files", ".1.cpu", "")
        row("PWD round trip, median", "pwd", ".1.median", "")
        row("PWD round trip, p99", "pwd", ".1.p99", "")
        row("  server CPU per PWD", "pwd", ".1.cpu", "")
        row("NOOP round trip, median", "noop", ".1.median", "")
        row("NOOP round trip, p99", "noop", ".1.p99", "")
        row("  server CPU per NOOP", "noop", ".1.cpu", "")
        print ""
        print "passive set-up against one command round trip, the same session (medians of the per-round ratios):"
        s = "files" SUBSEP ".1.setup"; p = "files" SUBSEP ".1.probe"
        printf "  %-58s %s\n", "PASV + connect / NOOP round trip (target <= 2: one round trip added)",
            cell(paired(s, "std-passive", p, "std-passive"), "%.2f")
        printf "  %-58s %s\n", "PORT / NOOP round trip (standard, active)", cell(paired(s, "std-active", p, "std-active"), "%.2f")
        printf "  %-58s %s\n", "PASV + connect / PORT", cell(paired(s, "std-passive", s, "std-active"), "%.2f")
        print ""
        print "spread of the rounds (lowest - highest):"
        n = split("retr .1|retr5 .5|stor .1|files .1|files .1.setup|pwd .1.median|noop .1.median", names, "|")
        for (i = 1; i <= n; ++i) {
            split(names[i], part, " ")
            k = part[1] SUBSEP part[2]
            line = ""
            split("limit classic std-active std-passive", cs, " ")
            for (c = 1; c <= 4; ++c) {
                if (!((k, cs[c]) in seen)) continue
                lo = ""; hi = ""
                for (r = 1; r <= rounds; ++r)
                    if ((k, cs[c], r) in v) {
                        x = v[k, cs[c], r]
                        if (lo == "" || x < lo) lo = x
                        if (hi == "" || x > hi) hi = x
                    }
                line = line sprintf("  %s %.4g-%.4g", cs[c], lo, hi)
            }
            printf "  %-16s%s\n", part[1] part[2], line
        }
    }' "$samples"
}

# ---------------------------------------------------------------- RETR by each send method

send_part() {
    local samples=$work/send-samples
    : >"$samples"
    local methods="sendfile copy cork" dialect method
    declare -A send_port send_pid
    # write_send_settings DIALECT METHOD: the settings of that server
    # (send_method "sendfile" for the corked build too); sets port.
    write_send_settings() {
        local dialect=$1 method=$2
        local value=$method
        [[ $method == cork ]] && value=sendfile
        write_settings "send-$dialect-$method" "$dialect"
        # A top-level key: before the account table.
        sed -i "1i send_method = \"$value\"" "$work/send-$dialect-$method.toml"
        send_port[$dialect-$method]=$port
    }
    start_send_servers() {
        local binary
        for dialect in classic standard; do
            for method in $methods; do
                binary=$plain_bin
                [[ $method == cork ]] && binary=$corked_bin
                launch_server "send-$dialect-$method" "$dialect" "${send_port[$dialect-$method]}" "$binary"
                send_pid[$dialect-$method]=$pid
            done
        done
    }
    for dialect in classic standard; do
        for method in $methods; do
            write_send_settings "$dialect" "$method"
        done
    done
    start_send_servers

    # target_options SUFFIX DIALECT METHOD: the options naming one server.
    target_options() {
        local n=$1 dialect=$2 method=$3
        echo "--port$n ${send_port[$dialect-$method]} --server-pid$n ${send_pid[$dialect-$method]}" \
            "--dialect$n $dialect --data$n port"
    }

    echo "== checks: every method moves the bytes unchanged"
    for dialect in classic standard; do
        for method in $methods; do
            check "$dialect, $method: RETR of $mib MiB, byte for byte" "$bench_bin" retr --user "$user" \
                $(target_options "" "$dialect" "$method") --name big.bin --size "$size" --verify "$file" \
                --runs 1 --warm-up-runs 0
        done
    done

    # measure_methods ROUND SESSIONS DIALECT METHOD...: one run of RETR for
    # each method's server of the dialect, in the order given.
    measure_methods() {
        local round=$1 sessions=$2 dialect=$3 output
        shift 3
        local -a targets=()
        local map="" letters=(a b c) suffixes=("" 2 3) i=0
        for method in "$@"; do
            targets+=($(target_options "${suffixes[$i]}" "$dialect" "$method"))
            map+=" ${letters[$i]}=$method"
            i=$((i + 1))
        done
        if ! output=$("${client_run[@]}" "$bench_bin" retr --user "$user" "${targets[@]}" --name big.bin \
            --size "$size" --sessions "$sessions" --runs 1 --warm-up-runs 0 "${cpu_option[@]}"); then
            echo "FAILED: RETR x$sessions, $dialect, round $round"
            failures=$((failures + 1))
            return
        fi
        printf '%s\n' "$output" >>"$work/send.log"
        printf '%s\n' "$output" | awk -v r="$round" -v s="$sessions" -v d="$dialect" -v map="$map" '
            BEGIN { n = split(map, pairs, " "); for (i = 1; i <= n; ++i) { split(pairs[i], kv, "="); to[kv[1]] = kv[2] } }
            $1 == "RESULT" && match($2, /:[a-z]+$/) {
                tag = substr($2, RSTART + 1); key = substr($2, 1, RSTART - 1)
                if (!(tag in to)) next
                if (key == "retr." s) print "SAMPLE", s, d, to[tag], r, "rate", $3
                else if (key == "retr." s ".cpu-stat") print "SAMPLE", s, d, to[tag], r, "cpu", $3
                else if (key == "retr." s ".cpu") print "SAMPLE", s, d, to[tag], r, "sched", $3
            }' | tee -a "$samples" |
            awk '{ printf "  round %s x%s %-8s %-8s %-4s %s\n", $5, $2, $3, $4, $6, $7 }'
    }

    local round sessions order
    echo "== a warm-up round, then $rounds rounds, each with new servers; methods in turns"
    for ((round = 0; round <= rounds; ++round)); do
        if ((round > 0)); then
            stop_servers
            start_send_servers
        fi
        # The order of the methods turns from round to round, and the
        # dialects take the first place in turns, so that no method or
        # dialect always meets the machine first.
        case $((round % 3)) in
        0) order="sendfile copy cork" ;;
        1) order="copy cork sendfile" ;;
        2) order="cork sendfile copy" ;;
        esac
        local dialects="classic standard"
        ((round % 2 == 1)) && dialects="standard classic"
        for sessions in 1 5; do
            for dialect in $dialects; do
                measure_methods "$round" "$sessions" "$dialect" $order
            done
        done
    done
    echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"

    echo
    echo "== RETR of $mib MiB by send method: medians of $rounds rounds (MB = 10^6 bytes; CPU: the server's"
    echo "   utime + stime per GiB sent, from /proc/PID/stat; sched: the same from the threads' schedstat;"
    echo "   ratios: medians of the per-round ratios to sendfile; build Release)"
    awk -v mib="$mib" "$rounds_awk"'
    $1 == "SAMPLE" && $5 > 0 {
        k = $2 SUBSEP $3 SUBSEP $4
        value = $7
        # CPU ms per run of SESSIONS downloads of the file, as seconds per GiB.
        if ($6 == "cpu" || $6 == "sched") value = $7 / 1000 / ($2 * mib / 1024)
        v[k, $6, $5] = value
        if ($5 > rounds) rounds = $5
    }
    function lowest(k, what,    r, x) {
        x = ""
        for (r = 1; r <= rounds; ++r) if ((k, what, r) in v && (x == "" || v[k, what, r] < x)) x = v[k, what, r]
        return x
    }
    function highest(k, what,    r, x) {
        x = ""
        for (r = 1; r <= rounds; ++r) if ((k, what, r) in v && (x == "" || v[k, what, r] > x)) x = v[k, what, r]
        return x
    }
    function ratio(k, base, what) { return paired(k, what, base, what) }
    END {
        printf "%-9s %-9s %-9s %8s %15s %7s %9s %13s %7s %9s\n", "sessions", "dialect", "method", "MB/s", "(range)",
            "ratio", "CPU s/GiB", "(range)", "ratio", "sched"
        split("1 5", ss, " "); split("classic standard", ds, " "); split("sendfile copy cork", ms, " ")
        for (a = 1; a <= 2; ++a) for (b = 1; b <= 2; ++b) for (c = 1; c <= 3; ++c) {
            k = ss[a] SUBSEP ds[b] SUBSEP ms[c]; base = ss[a] SUBSEP ds[b] SUBSEP "sendfile"
            printf "%-9s %-9s %-9s %8s %15s %7s %9s %13s %7s %9s\n", ss[a], ds[b], ms[c],
                cell(column(k, "rate"), "%.0f"), cell(lowest(k, "rate"), "%.0f") "-" cell(highest(k, "rate"), "%.0f"),
                cell(ratio(k, base, "rate"), "%.3f"), cell(column(k, "cpu"), "%.3f"),
                cell(lowest(k, "cpu"), "%.3f") "-" cell(highest(k, "cpu"), "%.3f"), cell(ratio(k, base, "cpu"), "%.3f"),
                cell(column(k, "sched"), "%.3f")
        }
    }' "$samples"
}

wants classic && classic_part
wants dialects && dialects_part
wants send && send_part

stop_servers
for err in "$work"/*.err; do
    name=$(basename "$err" .err)
    if [[ -s $err ]] && grep -qv 'listening on' "$err"; then
        echo "== the $name server wrote to standard error:"
        cat "$err"
    fi
done

if ((failures > 0)); then
    echo "$failures measurement(s) or check(s) failed"
    exit 1
fi
