# What bench/peers.sh sources to set up the reference servers: fetching the
# Debian packages of the peers with `apt-get download` (with the libraries
# they need that this machine lacks) and unpacking them with `dpkg-deb -x`,
# each server's root, settings file and account, its start in the
# foreground on a free port of 127.0.0.1 and its stop by PID. Nothing is
# installed and nothing runs as a service.
#
# Source it once work (the run's folder) and cache (the package cache,
# holding debs/) exist. Before a server starts, these must be set too: files
# (the folder of big.bin and small.bin), server_bin (kavlune-ftpd),
# bench_bin (kavlune_peer_bench) and server_run (the command the servers run
# under, such as taskset; may be empty). With tls=1 every server also offers
# FTPS, optional beside plain FTP, with the certificate and key that
# make_tls_files writes (tls_certificate, tls_key): TLS 1.2 and 1.3 with the
# library's default suites (the same OpenSSL for all), data connections
# that must resume their control connection's session where the server has
# that rule (this one, vsftpd's require_ssl_reuse, proftpd's default).
#
#   make_tls_files        a self-signed certificate for localhost and its key
#                         (ECDSA P-256), in work
#   unpack_peers NAME...  fetches and unpacks vsftpd, pure-ftpd, proftpd (with
#                         its TLS module under tls=1), pyftpdlib; sets peers
#                         (those unpacked), version_of, and skipped[NAME] with
#                         the reason for the others
#   start_kavlune NAME PROFILE   this server in that profile
#   start_peer NAME       one of the unpacked peers
#   stop_server NAME      stops it by its PID (the forking peers' session
#                         processes too)
# A started server NAME has pid_of, port_of, root_of, user_of and
# password_of[NAME]; one that did not greet is stopped and has skipped[NAME].

tls=${tls:-0}
declare -A pid_of=()

make_tls_files() {
    tls_certificate=$work/tls-certificate.pem
    tls_key=$work/tls-key.pem
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj /CN=localhost \
        -keyout "$tls_key" -out "$tls_certificate" >>"$work/fetch.log" 2>&1
    # The peers that serve as nobody read them after dropping their rights.
    chmod 644 "$tls_certificate" "$tls_key"
}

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

# unpack_peers NAME...: see above.
unpack_peers() {
    local names=("$@") peer is_root=0
    echo "== peers: Debian packages into $cache/debs, unpacked into $ext"
    (($(id -u) == 0)) && is_root=1
    peers=()
    for peer in "${names[@]}"; do
        case $peer in
        vsftpd) set -- vsftpd ;;
        pure-ftpd) set -- pure-ftpd pure-ftpd-common ;;
        proftpd)
            set -- "proftpd-core|proftpd-basic"
            ((tls == 0)) || set -- "$@" proftpd-mod-crypto
            ;;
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
    if ! command -v openssl >/dev/null; then
        for peer in pure-ftpd proftpd; do
            skipped[$peer]="no openssl to write the password hash"
        done
    fi
}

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

declare -A port_of=() root_of=() user_of=() password_of=() log_of=()
# new_server NAME USER PASSWORD [OWNER]: a free port, a root (its upload/
# owned by OWNER) and the account of a server about to start.
new_server() {
    local name=$1
    port_of[$name]=$("$bench_bin" free-port)
    root_of[$name]=$(make_root "$name" "${4:-}")
    user_of[$name]=$2
    password_of[$name]=$3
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
    new_server "$name" bench "$(new_password)"
    hash=$(printf '%s\n' "${password_of[$name]}" | "$server_bin" --hash-password)
    local tls_lines=
    if ((tls == 1)) && [[ $profile == standard ]]; then
        tls_lines="tls = \"optional\"
tls_certificate = \"$tls_certificate\"
tls_key = \"$tls_key\""
    fi
    cat >"$work/$name.toml" <<EOF
port = ${port_of[$name]}
listen_address = "127.0.0.1"
root = "${root_of[$name]}"
profile = "$profile"
$tls_lines

[[account]]
name = "bench"
password_hash = "$hash"
EOF
    launch "$name" "$([[ $profile == classic ]] && echo classic || echo rfc)" \
        "${server_run[@]}" "$server_bin" --config "$work/$name.toml" --headless
}

# vsftpd: standalone in the foreground; anonymous login with uploads into
# upload/ (vsftpd will not serve an anonymous root that its user may write
# to); no PAM (anonymous logins do not use it), no syslog, no transfer log;
# the sandboxes that need namespaces or seccomp are off, as an unpacked copy
# in a container cannot count on them. TLS only under tls=1, for anonymous
# logins too (allow_anon_ssl), optional, with its default session reuse rule
# and its TLS 1.2 suites raised from its own default (3DES) to the library's.
start_vsftpd() {
    local name=vsftpd ssl=ssl_enable=NO
    new_server "$name" anonymous bench@ "$unprivileged"
    mkdir -p "$work/vsftpd-empty"
    if ((tls == 1)); then
        ssl="ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
require_ssl_reuse=YES
ssl_ciphers=DEFAULT
rsa_cert_file=$tls_certificate
rsa_private_key_file=$tls_key"
    fi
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
$ssl
xferlog_enable=NO
syslog_enable=NO
session_support=NO
tcp_wrappers=NO
EOF
    launch "$name" rfc env LD_LIBRARY_PATH="$peer_libs" "${server_run[@]}" "$ext/usr/sbin/vsftpd" "$work/vsftpd.conf"
}

# pure-ftpd: standalone in the foreground on one address; one virtual user
# from a PureDB file (no PAM, no system account), chrooted into its root and
# served as nobody; no anonymous login, no syslog, no name lookups. TLS only
# under tls=1, optional (-Y 1).
start_pureftpd() {
    local name=pure-ftpd tls_options=(-Y 0)
    ((tls == 0)) || tls_options=(-Y 1 -2 "$tls_certificate,$tls_key")
    new_server "$name" bench "$(new_password)" "$unprivileged"
    echo "bench:$(sha512_crypt "${password_of[$name]}"):${unprivileged_ids}::${root_of[$name]}/./::::::::::::" \
        >"$work/pureftpd.passwd"
    LD_LIBRARY_PATH="$peer_libs" "$ext/usr/bin/pure-pw" mkdb "$work/pureftpd.pdb" -f "$work/pureftpd.passwd" \
        >>"$work/$name.log" 2>&1
    launch "$name" rfc env LD_LIBRARY_PATH="$peer_libs" "${server_run[@]}" "$ext/usr/sbin/pure-ftpd" \
        -S "127.0.0.1,${port_of[$name]}" -l "puredb:$work/pureftpd.pdb" -E -A -H "${tls_options[@]}" -f none -c 50 \
        -g "$work/pure-ftpd.pid"
}

# proftpd: standalone in the foreground (-n) with only the modules built in;
# one account from an AuthUserFile (no PAM, no system account), chrooted into
# its root and served as nobody; no IPv6, no DNS, no wtmp, no transfer log,
# and mod_delay's deliberate pause on USER and PASS off. TLS only under
# tls=1: mod_tls from the unpacked module package, optional, TLS 1.2 and
# 1.3, its default session reuse rule for data connections.
start_proftpd() {
    local name=proftpd tls_config=
    if ((tls == 1)); then
        tls_config="ModulePath $ext/usr/lib/proftpd
LoadModule mod_tls.c
<IfModule mod_tls.c>
  TLSEngine on
  TLSRequired off
  TLSProtocol TLSv1.2 TLSv1.3
  TLSECCertificateFile $tls_certificate
  TLSECCertificateKeyFile $tls_key
  TLSVerifyClient off
  TLSLog $work/proftpd-tls.log
</IfModule>"
    fi
    new_server "$name" bench "$(new_password)" "$unprivileged"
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
$tls_config
EOF
    launch "$name" rfc env LD_LIBRARY_PATH="$peer_libs" "${server_run[@]}" "$ext/usr/sbin/proftpd" -n \
        -c "$work/proftpd.conf"
}

# pyftpdlib: its own command line (one user with write access, one address),
# from the unpacked package on Debian's python3.
start_pyftpdlib() {
    local name=pyftpdlib
    new_server "$name" bench "$(new_password)"
    if [[ -z $python ]]; then
        skipped[$name]="no python3"
        return 1
    fi
    launch "$name" rfc env PYTHONPATH="$ext/usr/lib/python3/dist-packages" "${server_run[@]}" "$python" -m pyftpdlib \
        -i 127.0.0.1 -p "${port_of[$name]}" -w -d "${root_of[$name]}" -u bench -P "${password_of[$name]}"
}

# start_peer NAME: one of the unpacked peers, unless it was skipped.
start_peer() {
    [[ -z ${skipped[$1]:-} ]] || return 1
    case $1 in
    vsftpd) start_vsftpd ;;
    pure-ftpd) start_pureftpd ;;
    proftpd) start_proftpd ;;
    pyftpdlib) start_pyftpdlib ;;
    esac
}
