#!/usr/bin/env bash
# This server beside other FTP servers, over loopback, measured by one client.
# Builds kavlune-ftpd and kavlune_peer_bench (Release), fetches the Debian
# packages of vsftpd, pure-ftpd, proftpd and pyftpdlib with `apt-get download`
# (with the libraries they need that this machine lacks) and unpacks them
# with `dpkg-deb -x`: nothing is installed and nothing runs as a service.
# Each server runs in the foreground on a free port of 127.0.0.1, with a
# settings file written here, a root of its own holding the test files, and
# an account that may upload; each is stopped by its PID at the end.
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
#   KAVLUNE_PEERS_BUILD=dir               build folder (default build-bench)
#
# Everything it makes goes under the build folder: the packages in
# peers-cache/ (kept, so a second run downloads nothing), the servers' roots,
# settings and logs in a peers-run-* folder removed at the end, the table in
# peers-results.txt and the raw figures in peers-raw.txt.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KAVLUNE_PEERS_BUILD:-$source_dir/build-bench}
rounds=${KAVLUNE_PEERS_ROUNDS:-5}
mib=${KAVLUNE_PEERS_MIB:-1024}
peer_names=${KAVLUNE_PEERS:-vsftpd pure-ftpd proftpd pyftpdlib}
peer_modes=${KAVLUNE_PEERS_MODES:-pasv port}
only_args=()
[[ -z ${KAVLUNE_PEERS_ONLY:-} ]] || only_args=(--only "$KAVLUNE_PEERS_ONLY")
if ! [[ $rounds =~ ^[0-9]+$ ]] || ((rounds < 1 || rounds > 50)); then
    echo "KAVLUNE_PEERS_ROUNDS must be from 1 to 50" >&2
    exit 2
fi
if ! [[ $mib =~ ^[0-9]+$ ]] || ((mib < 1 || mib > 8192)); then
    echo "KAVLUNE_PEERS_MIB must be from 1 to 8192" >&2
    exit 2
fi
((rounds >= 5)) || echo "note: $rounds rounds; the figures want at least 5"

cpus=$(nproc)
jobs=$((cpus < 6 ? cpus : 6))
echo "== build ($build_dir, Release)"
mkdir -p "$build_dir"
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKAVLUNE_TESTS=OFF -DKAVLUNE_BENCH=ON >/dev/null
cmake --build "$build_dir" -j"$jobs" --target kavlune-ftpd kavlune_peer_bench >/dev/null
server_bin=$build_dir/kavlune-ftpd
bench_bin=$build_dir/kavlune_peer_bench

cache=$build_dir/peers-cache
work=$(mktemp -d "$build_dir/peers-run-XXXXXX")
# The peers that switch to an unprivileged user must reach their roots.
chmod 755 "$work"
mkdir -p "$cache/debs"

declare -A pid_of=()
stop_server() {
    local name=$1 pid=${pid_of[$1]:-} children i
    [[ -n $pid ]] || return 0
    unset "pid_of[$name]"
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    # The session processes of the forking peers, by their PIDs, after the master.
    children=$(ps -o pid= --ppid "$pid" 2>/dev/null || true)
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; ++i)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    for child in $children; do
        kill -TERM "$child" 2>/dev/null || true
    done
}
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
# in bench/run.sh; every server gets the same ones.
if ((cpus >= 4)); then
    half=$((cpus / 2))
    server_cpus="0-$((half - 1))"
    client_cpus="$half-$((cpus - 1))"
    server_run=(taskset -c "$server_cpus")
    client_run=(taskset -c "$client_cpus")
else
    server_cpus=all client_cpus=all
    server_run=() client_run=()
fi

echo "== machine"
model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "processor:  ${model:-$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')}, nproc $cpus"
echo "memory:     $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "kernel:     $(uname -r)"
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
echo "date:       $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "servers on processors $server_cpus, client on $client_cpus"

# ---------------------------------------------------------------- the packages

log=$work/fetch.log
updated=0
# Downloads one package into the cache unless it is there; false when apt has none.
fetch_deb() {
    local package=$1
    compgen -G "$cache/debs/${package}_*.deb" >/dev/null && return 0
    if ! (cd "$cache/debs" && apt-get download "$package") >>"$log" 2>&1; then
        # A machine that never read the package lists has none to download from.
        if ((updated == 0)) && (($(id -u) == 0)); then
            updated=1
            apt-get update >>"$log" 2>&1 || true
            (cd "$cache/debs" && apt-get download "$package") >>"$log" 2>&1 || return 1
        else
            return 1
        fi
    fi
}
# The library packages a package depends on that this machine does not have,
# and theirs, three levels down.
missing_libraries() {
    local level=0 next list=("$@") found=() package dep
    while ((level < 3 && ${#list[@]} > 0)); do
        next=()
        for package in "${list[@]}"; do
            while read -r dep; do
                [[ $dep == lib* ]] || continue
                [[ " ${found[*]} " == *" $dep "* ]] && continue
                [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$dep" 2>/dev/null) == ii* ]] && continue
                found+=("$dep")
                next+=("$dep")
            done < <(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
                --no-enhances "$package" 2>/dev/null | awk '$1 ~ /^\|?(Pre)?Depends:$/ && $2 !~ /^</ {print $2}')
        done
        list=("${next[@]}")
        level=$((level + 1))
    done
    printf '%s\n' "${found[@]}"
}

ext=$work/peers
mkdir -p "$ext"
declare -A skipped=() version_of=()
# Fetches and unpacks a peer's packages (the first of the alternatives that
# apt has); records why not when it cannot.
unpack_peer() {
    local peer=$1
    shift
    local packages=("$@") package deb libs=()
    for package in "${packages[@]}"; do
        if [[ $package == *"|"* ]]; then
            local choice found=
            for choice in ${package//|/ }; do
                if fetch_deb "$choice"; then
                    found=$choice
                    break
                fi
            done
            [[ -n $found ]] || { skipped[$peer]="none of ${package//|/, } could be downloaded"; return 1; }
            package=$found
        elif ! fetch_deb "$package"; then
            skipped[$peer]="apt-get download $package failed (see the fetch log)"
            return 1
        fi
        mapfile -t libs < <(missing_libraries "$package")
        for deb in "${libs[@]}"; do
            [[ -n $deb ]] || continue
            fetch_deb "$deb" || { skipped[$peer]="apt-get download $deb failed"; return 1; }
            dpkg-deb -x "$(compgen -G "$cache/debs/${deb}_*.deb" | head -1)" "$ext"
        done
        deb=$(compgen -G "$cache/debs/${package}_*.deb" | head -1)
        dpkg-deb -x "$deb" "$ext"
        [[ -n ${version_of[$peer]:-} ]] || version_of[$peer]="$package $(dpkg-deb -f "$deb" Version)"
    done
}

echo "== peers: Debian packages into $cache/debs, unpacked into $ext"
is_root=0
(($(id -u) == 0)) && is_root=1
peers=()
for peer in $peer_names; do
    case $peer in
    vsftpd) set -- vsftpd ;;
    pure-ftpd) set -- pure-ftpd pure-ftpd-common ;;
    proftpd) set -- "proftpd-core|proftpd-basic" ;;
    pyftpdlib) set -- python3-pyftpdlib ;;
    *)
        echo "unknown peer $peer (vsftpd, pure-ftpd, proftpd, pyftpdlib)" >&2
        exit 2
        ;;
    esac
    if [[ $peer != pyftpdlib ]] && ((is_root == 0)); then
        skipped[$peer]="needs root: it changes its root with chroot and serves as an unprivileged user"
        continue
    fi
    if unpack_peer "$peer" "$@"; then
        peers+=("$peer")
        echo "$peer: ${version_of[$peer]}"
    fi
done
# The unpacked libraries, for the unpacked servers only.
peer_libs=$(compgen -G "$ext/usr/lib/*-linux-gnu" || true):$(compgen -G "$ext/lib/*-linux-gnu" || true)
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3 || true)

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
# Each server's root: the two files (hard links, so one copy in the page
# cache serves all) and upload/ for STOR, writable by the user it serves as.
make_root() {
    local root=$work/roots/$1 owner=${2:-}
    mkdir -p "$root/upload"
    ln "$files/big.bin" "$files/small.bin" "$root/"
    [[ -z $owner ]] || chown "$owner" "$root/upload"
    echo "$root"
}
unprivileged="nobody:$(id -gn nobody 2>/dev/null || echo nogroup)"
unprivileged_ids="$(id -u nobody 2>/dev/null || echo 65534):$(id -g nobody 2>/dev/null || echo 65534)"

# ---------------------------------------------------------------- servers

results=$work/results
: >"$results"
declare -A port_of=() root_of=() user_of=() password_of=() log_of=()
targets=()
declare -A target_server=() target_dialect=() target_mode=()
add_target() {
    local name=$1 server=$2 dialect=$3 mode=$4 role=$5 description=$6
    targets+=("$name")
    target_server[$name]=$server
    target_dialect[$name]=$dialect
    target_mode[$name]=$mode
    echo "SERVER $name $role $description" >>"$results"
}
new_password() {
    head -c 18 /dev/urandom | base64 | tr -d '/+='
}
sha512_crypt() {
    openssl passwd -6 -stdin <<<"$1"
}
# Starts a server in the foreground of a background job and waits for its
# greeting; on failure it is stopped and recorded as skipped.
launch() {
    local name=$1 dialect=$2
    shift 2
    log_of[$name]=$work/$name.log
    "$@" >"${log_of[$name]}" 2>&1 &
    pid_of[$name]=$!
    if ! "$bench_bin" wait-ready --port "${port_of[$name]}" --dialect "$dialect" --seconds 10 >>"${log_of[$name]}" 2>&1; then
        stop_server "$name"
        skipped[$name]="it did not greet on 127.0.0.1:${port_of[$name]}: $(tail -3 "${log_of[$name]}" | tr '\n' ' ')"
        return 1
    fi
    echo "$name: pid ${pid_of[$name]} on 127.0.0.1:${port_of[$name]}"
}

start_kavlune() {
    local name=$1 profile=$2 hash
    port_of[$name]=$("$bench_bin" free-port)
    root_of[$name]=$(make_root "$name")
    user_of[$name]=bench
    password_of[$name]=$(new_password)
    hash=$(printf '%s\n' "${password_of[$name]}" | "$server_bin" --hash-password)
    cat >"$work/$name.toml" <<EOF
port = ${port_of[$name]}
listen_address = "127.0.0.1"
root = "${root_of[$name]}"
profile = "$profile"

[[account]]
name = "bench"
password_hash = "$hash"
EOF
    launch "$name" "$([[ $profile == classic ]] && echo classic || echo rfc)" \
        "${server_run[@]}" "$server_bin" --config "$work/$name.toml" --headless
}

# vsftpd: standalone in the foreground; anonymous login with uploads into
# upload/ (vsftpd will not serve an anonymous root that its user may write
# to); no PAM (anonymous logins do not use it), no TLS, no syslog, no
# transfer log; the sandboxes that need namespaces or seccomp are off, as an
# unpacked copy in a container cannot count on them.
start_vsftpd() {
    local name=vsftpd
    port_of[$name]=$("$bench_bin" free-port)
    root_of[$name]=$(make_root "$name" "$unprivileged")
    user_of[$name]=anonymous
    password_of[$name]=bench@
    mkdir -p "$work/vsftpd-empty"
    cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
background=NO
listen_address=127.0.0.1
listen_port=${port_of[$name]}
anonymous_enable=YES
local_enable=NO
anon_root=${root_of[$name]}
ftp_username=nobody
nopriv_user=nobody
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
secure_chroot_dir=$work/vsftpd-empty
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
ssl_enable=NO
xferlog_enable=NO
syslog_enable=NO
session_support=NO
tcp_wrappers=NO
EOF
    launch "$name" rfc env LD_LIBRARY_PATH="$peer_libs" "${server_run[@]}" "$ext/usr/sbin/vsftpd" "$work/vsftpd.conf"
}

# pure-ftpd: standalone in the foreground on one address; one virtual user
# from a PureDB file (no PAM, no system account), chrooted into its root and
# served as nobody; no anonymous login, no TLS, no syslog, no name lookups.
start_pureftpd() {
    local name=pure-ftpd
    port_of[$name]=$("$bench_bin" free-port)
    root_of[$name]=$(make_root "$name" "$unprivileged")
    user_of[$name]=bench
    password_of[$name]=$(new_password)
    echo "bench:$(sha512_crypt "${password_of[$name]}"):${unprivileged_ids}::${root_of[$name]}/./::::::::::::" \
        >"$work/pureftpd.passwd"
    LD_LIBRARY_PATH="$peer_libs" "$ext/usr/bin/pure-pw" mkdb "$work/pureftpd.pdb" -f "$work/pureftpd.passwd" \
        >>"$work/$name.log" 2>&1
    launch "$name" rfc env LD_LIBRARY_PATH="$peer_libs" "${server_run[@]}" "$ext/usr/sbin/pure-ftpd" \
        -S "127.0.0.1,${port_of[$name]}" -l "puredb:$work/pureftpd.pdb" -E -A -H -Y 0 -f none -c 50 \
        -g "$work/pure-ftpd.pid"
}

# proftpd: standalone in the foreground (-n) with only the modules built in;
# one account from an AuthUserFile (no PAM, no system account), chrooted into
# its root and served as nobody; no IPv6, no DNS, no wtmp, no transfer log,
# and mod_delay's deliberate pause on USER and PASS off.
start_proftpd() {
    local name=proftpd
    port_of[$name]=$("$bench_bin" free-port)
    root_of[$name]=$(make_root "$name" "$unprivileged")
    user_of[$name]=bench
    password_of[$name]=$(new_password)
    echo "bench:$(sha512_crypt "${password_of[$name]}"):${unprivileged_ids}::${root_of[$name]}:/bin/sh" \
        >"$work/proftpd.passwd"
    chmod 600 "$work/proftpd.passwd"
    cat >"$work/proftpd.conf" <<EOF
ServerType standalone
ServerName "bench"
DefaultAddress 127.0.0.1
SocketBindTight on
Port ${port_of[$name]}
UseIPv6 off
User nobody
Group $(id -gn nobody 2>/dev/null || echo nogroup)
PidFile $work/proftpd.pid
ScoreboardFile $work/proftpd.scoreboard
DelayTable none
WtmpLog off
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile $work/proftpd.passwd
RequireValidShell off
DefaultRoot ~
AllowOverwrite on
Umask 022
MaxInstances 100
TransferLog none
<IfModule mod_delay.c>
  DelayEngine off
</IfModule>
EOF
    launch "$name" rfc env LD_LIBRARY_PATH="$peer_libs" "${server_run[@]}" "$ext/usr/sbin/proftpd" -n \
        -c "$work/proftpd.conf"
}

# pyftpdlib: its own command line (one user with write access, one address),
# from the unpacked package on Debian's python3.
start_pyftpdlib() {
    local name=pyftpdlib
    port_of[$name]=$("$bench_bin" free-port)
    root_of[$name]=$(make_root "$name")
    user_of[$name]=bench
    password_of[$name]=$(new_password)
    if [[ -z $python ]]; then
        skipped[$name]="no python3"
        return 1
    fi
    launch "$name" rfc env PYTHONPATH="$ext/usr/lib/python3/dist-packages" "${server_run[@]}" "$python" -m pyftpdlib \
        -i 127.0.0.1 -p "${port_of[$name]}" -w -d "${root_of[$name]}" -u bench -P "${password_of[$name]}"
}

echo "== servers"
if start_kavlune kavlune-classic classic; then
    add_target kavlune-classic kavlune-classic classic port kavlune "kavlune-ftpd (this tree), classic dialect, PORT"
fi
if start_kavlune kavlune-standard standard; then
    add_target kavlune-std-port kavlune-standard rfc port kavlune "kavlune-ftpd (this tree), standard dialect, PORT"
    add_target kavlune-std-pasv kavlune-standard rfc pasv kavlune "kavlune-ftpd (this tree), standard dialect, PASV"
fi
if ! command -v openssl >/dev/null; then
    for peer in pure-ftpd proftpd; do
        skipped[$peer]="no openssl to write the password hash"
    done
fi
for peer in "${peers[@]}"; do
    [[ -z ${skipped[$peer]:-} ]] || continue
    case $peer in
    vsftpd) start_vsftpd ;;
    pure-ftpd) start_pureftpd ;;
    proftpd) start_proftpd ;;
    pyftpdlib) start_pyftpdlib ;;
    esac || continue
    for mode in $peer_modes; do
        add_target "$peer-$mode" "$peer" rfc "$mode" peer "${version_of[$peer]}, ${mode^^}"
    done
done

client() {
    local target=$1 command=$2 server
    shift 2
    server=${target_server[$target]}
    KAVLUNE_PEERS_PASSWORD=${password_of[$server]} timeout 900 "${client_run[@]}" "$bench_bin" "$command" \
        --port "${port_of[$server]}" --user "${user_of[$server]}" --dialect "${target_dialect[$target]}" \
        --data "${target_mode[$target]}" --root "${root_of[$server]}" "$@"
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
        server=${target_server[$target]}
        status=0
        client "$target" round --server "$target" --round "$round" --server-pid "${pid_of[$server]}" "${only_args[@]}" \
            | tee -a "$results" || status=${PIPESTATUS[0]}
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
