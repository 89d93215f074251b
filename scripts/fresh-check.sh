#!/usr/bin/env bash
# Checks what the README promises a newcomer on a fresh Debian 12 machine.
# Makes a clean bookworm root with debootstrap (minbase, from the mirror apt
# uses here), clones the committed HEAD into it, and there, as root and with
# nothing installed beforehand, runs:
#
#   1. scripts/run-example.sh                 until it listens; the demo login
#      (USER demo, PASS kavlune-demo, QUIT) checked byte for byte in the
#      classic dialect's LF CR replies; SIGTERM, and exit code 0;
#   2. scripts/run-example.sh --standard --headless, and the README's curl
#      lines of "Connect with a client" as written, in their order, from an
#      empty folder: each one's exit code and what it fetched, uploaded or
#      changed; SIGTERM, and exit code 0;
#   3. scripts/test.sh;
#   4. git status --short in the clone, which must print nothing.
#
# Prints each step's wall time and a PASS/FAIL summary; exits 0 only when
# every step passed. Needs root (debootstrap, chroot, mount).
#
#   KAVLUNE_FRESH_KEEP=1     keeps the root (and its mounts undone) for a look
#   KAVLUNE_FRESH_CACHE=DIR  where downloaded packages are kept between runs
#                            (default ${XDG_CACHE_HOME:-/var/cache}/kavlune-fresh-check;
#                            "none" downloads everything afresh)
#   KAVLUNE_JOBS             handed to the commands in the root as it is
#   TMPDIR                   where the root and the logs go (default /tmp)
#
# The first run of scripts/run-example.sh installs the packages, so it uses
# this machine's network; the second runs in a network namespace of its own
# that has only loopback, so nothing else here can hold port 2121 or the
# passive ports. Processes left in the root are ended by their ID and every
# mount under it is undone on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

if [ "${1:-}" = --in-netns ]; then
    # Internal: step 2 inside its own network namespace (see below).
    mode=netns
else
    mode=main
fi

say() { echo "fresh-check: $*"; }

if [ "$(id -u)" -ne 0 ]; then
    say "needs root: debootstrap, chroot and mount (run it with sudo)" >&2
    exit 2
fi

suite=bookworm
clone=/root/kavlune-ftpd
client=/root/client

# A command in the root, in the environment of a fresh login as root: no
# display, no proxy settings, nothing of this shell's.
root_command() {
    rootCommand=(chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        ${KAVLUNE_JOBS:+KAVLUNE_JOBS="$KAVLUNE_JOBS"} "$@")
}
in_root() {
    root_command "$@"
    "${rootCommand[@]}"
}

# ------------------------------------------------------------ the servers

# start_example LOG ARGS...: scripts/run-example.sh ARGS in the clone, in the
# background; its standard output to LOG.out, standard error to LOG.err.
# chroot, env, bash and run-example.sh each end in exec, so $serverPid
# becomes the server itself.
serverPid=""
start_example() {
    local log="$1"
    shift
    root_command /bin/bash -c 'cd "$0" && exec scripts/run-example.sh "$@"' "$clone" "$@"
    # In a subshell that execs: a plain background command would start
    # with SIGINT and SIGQUIT ignored.
    (exec "${rootCommand[@]}" > "$log.out" 2> "$log.err" < /dev/null) &
    serverPid=$!
}

# wait_listening LOG SECONDS: until the console's "listening on" line is on
# standard error, the server has exited, or SECONDS have passed.
wait_listening() {
    local log="$1" limit="$2" start=$SECONDS
    while [ $((SECONDS - start)) -lt "$limit" ]; do
        if grep -q '^kavlune-ftpd: listening on ' "$log.err" 2> /dev/null; then
            grep '^kavlune-ftpd: listening on ' "$log.err"
            return 0
        fi
        if ! kill -0 "$serverPid" 2> /dev/null; then
            say "run-example.sh ended before it listened:"
            tail -n 30 "$log.out" "$log.err"
            serverPid=""
            return 1
        fi
        sleep 1
    done
    say "no listening line within $limit s:"
    tail -n 30 "$log.out" "$log.err"
    return 1
}

# stop_example: SIGTERM to the server, at most 10 s for it to end; its exit
# code must be 0.
stop_example() {
    local code=0
    [ -n "$serverPid" ] || return 1
    kill -TERM "$serverPid" 2> /dev/null || true
    for _ in $(seq 100); do
        kill -0 "$serverPid" 2> /dev/null || break
        sleep 0.1
    done
    if kill -0 "$serverPid" 2> /dev/null; then
        say "the server did not end within 10 s of SIGTERM"
        kill -KILL "$serverPid" 2> /dev/null || true
    fi
    wait "$serverPid" || code=$?
    serverPid=""
    if [ "$code" -ne 0 ]; then
        say "the server exited with code $code after SIGTERM (0 expected)"
        return 1
    fi
    say "SIGTERM: the server exited with code 0"
}

# ------------------------------------------------------------ step 2

# The README's curl lines of "Connect with a client", in their order; the
# README must hold exactly these, and check_line N checks what line N did.
CURL_LINES=(
    "curl -u demo:kavlune-demo ftp://127.0.0.1:2121/"
    "curl -u demo:kavlune-demo --list-only ftp://127.0.0.1:2121/"
    "curl -u demo:kavlune-demo -o notes.txt ftp://127.0.0.1:2121/notes.txt"
    "curl -u demo:kavlune-demo -r 0-1048575 -o big.iso ftp://127.0.0.1:2121/big.iso"
    "curl -u demo:kavlune-demo -C - -o big.iso ftp://127.0.0.1:2121/big.iso"
    "curl -u demo:kavlune-demo -T notes.txt ftp://127.0.0.1:2121/"
    "curl -u demo:kavlune-demo -Q 'MKD new' -Q 'RNFR a.txt' -Q 'RNTO b.txt' ftp://127.0.0.1:2121/"
)

# The curl lines of the README's "Connect with a client", one a line, the
# indent and a trailing "# comment" taken off.
readme_curl_lines() {
    awk '/^## / { inside = ($0 == "## Connect with a client") }
         inside && /^    curl / {
             sub(/^    /, ""); sub(/[ \t]+#.*$/, ""); sub(/[ \t]+$/, ""); print
         }' "$repo/README.md"
}

served="$clone/examples/ftp-root"

# server_logged LOG N WORD ARGUMENT REPLY: within 5 s, the server's activity
# log shows, among the lines since the README's line N began, WORD, ARGUMENT
# and a reply that begins with REPLY, one after the other.
server_logged() {
    local log="$1" n="$2" word="$3" argument="$4" reply="$5"
    for _ in $(seq 50); do
        tail -n +"$((${logLines[$n]} + 1))" "$log.out" | tr -d '\r' |
            awk -v w="$word" -v a="$argument" -v r="$reply" '
                { line[NR] = $0 }
                END {
                    for (i = 1; i + 2 <= NR; i++)
                        if (line[i] == w && line[i + 1] == a && index(line[i + 2], r) == 1) exit 0
                    exit 1
                }' && return 0
        sleep 0.1
    done
    return 1
}

# check_line N OUT: what the README's line N did; OUT holds its standard output.
check_line() {
    local n="$1" out="$2" names
    case "$n" in
    0) # ls -l listing: one line per file
        tr -d '\r' < "$out" > "$out.lines"
        [ "$(wc -l < "$out.lines")" -eq 3 ] || { say "not three lines"; return 1; }
        for name in a.txt big.iso notes.txt; do
            grep -q "^-[-rwx]\{9\} .* $name\$" "$out.lines" || { say "no ls -l line for $name"; return 1; }
        done
        grep -q "^-[-rwx]\{9\} .* 8388608 .* big\.iso\$" "$out.lines" || { say "big.iso is not 8 MiB"; return 1; }
        ;;
    1) # names only
        names="$(tr -d '\r' < "$out" | LC_ALL=C sort | tr '\n' ' ')"
        [ "$names" = "a.txt big.iso notes.txt " ] || { say "names: '$names'"; return 1; }
        ;;
    2) cmp "$root$client/notes.txt" "$root$served/notes.txt" ;;
    3) # the first MiB only
        [ "$(stat -c %s "$root$client/big.iso")" -eq 1048576 ] || { say "big.iso is not 1 MiB"; return 1; }
        cmp -n 1048576 "$root$client/big.iso" "$root$served/big.iso"
        ;;
    4) # the rest, after a REST at the first MiB
        cmp "$root$client/big.iso" "$root$served/big.iso" || return 1
        server_logged "$log" "$n" rest 1048576 '350 ' || { say "the server saw no REST 1048576"; return 1; }
        ;;
    5) server_logged "$log" "$n" stor notes.txt '226 ' || { say "the server saw no STOR notes.txt"; return 1; }
        cmp "$root$client/notes.txt" "$root$served/notes.txt"
        ;;
    6) [ -d "$root$served/new" ] || { say "no folder new"; return 1; }
        [ ! -e "$root$served/a.txt" ] || { say "a.txt is still there"; return 1; }
        cmp "$root$served/b.txt" "$work/a.txt.before"
        ;;
    esac
}

# Step 2, run inside a network namespace that has only loopback.
logLines=()
log=""
example_standard() {
    local n code
    log="$work/example-standard"
    ip link set lo up
    start_example "$log" --standard --headless
    wait_listening "$log" 600 || return 1
    rm -rf "$root$client"
    mkdir "$root$client"
    cp "$root$served/a.txt" "$work/a.txt.before"
    local failed=0
    for n in "${!CURL_LINES[@]}"; do
        say "\$ ${CURL_LINES[$n]}"
        logLines[$n]="$(wc -l < "$log.out")"
        code=0
        # The line as written, run by the shell in the client's folder.
        in_root /bin/bash -c 'cd "$0" && eval "$1"' "$client" "${CURL_LINES[$n]}" \
            > "$work/curl-$n.out" 2> "$work/curl-$n.err" || code=$?
        if [ "$code" -ne 0 ]; then
            say "  curl exited with code $code:"
            tail -n 15 "$work/curl-$n.err"
            failed=1
            continue
        fi
        if check_line "$n" "$work/curl-$n.out"; then
            say "  exit 0, and it did what the README says"
        else
            say "  exit 0, but it did not do what the README says"
            failed=1
        fi
    done
    stop_example || failed=1
    return "$failed"
}

if [ "$mode" = netns ]; then
    root="$2"
    work="$3"
    trap '[ -z "$serverPid" ] || kill -TERM "$serverPid" 2> /dev/null || true' EXIT
    example_standard
    exit $?
fi

# ------------------------------------------------------------ set-up

# The few tools this script itself needs on this machine.
hostTools=(debootstrap debian-archive-keyring git iproute2 util-linux procps python3)
missing=()
for package in "${hostTools[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
    say "installing on this machine: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

. scripts/debian-mirror.sh
mirror="$(debian_mirror "$suite")"
[ -n "$mirror" ] || { say "no Debian mirror for $suite in this machine's apt sources" >&2; exit 2; }

commit="$(git rev-parse HEAD)"
if [ -n "$(git status --short)" ]; then
    say "NOTE: the work tree has changes that are not committed; the check runs on HEAD $commit only"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kavlune-fresh-check.XXXXXX")"
root="$work/root"
cache="${KAVLUNE_FRESH_CACHE:-${XDG_CACHE_HOME:-/var/cache}/kavlune-fresh-check}"

# Mount points under the root, deepest first.
mounts_under_root() {
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo |
        awk '{ print length($0), $0 }' | sort -rn | cut -d' ' -f2-
}

# kill_tree PID: PID and every process below it, the lowest first.
kill_tree() {
    local child
    for child in $(ps -o pid= --ppid "$1"); do
        kill_tree "$child"
    done
    kill -TERM "$1" 2> /dev/null
}

stepPid=""
cleanup() {
    local code=$? pid left round point
    trap - EXIT INT TERM HUP
    set +e
    if [ -n "$stepPid" ]; then
        say "stopping the step under way"
        kill_tree "$stepPid"
        wait "$stepPid" 2> /dev/null
    fi
    # Whatever still runs inside the root (or a root made inside it): ended
    # by its ID, politely first.
    for round in 1 2 3; do
        left=""
        for pid in $(ls /proc | grep -E '^[0-9]+$'); do
            case "$(readlink "/proc/$pid/root" 2> /dev/null)" in
            "$root" | "$root"/*) left="$left $pid" ;;
            esac
        done
        [ -n "$left" ] || break
        say "ending processes left in the root:$left"
        if [ "$round" -lt 3 ]; then
            # shellcheck disable=SC2086
            kill -TERM $left 2> /dev/null
            sleep 2
        else
            # shellcheck disable=SC2086
            kill -KILL $left 2> /dev/null
            sleep 1
        fi
    done
    for point in $(mounts_under_root); do
        umount "$point" 2> /dev/null || umount -l "$point"
    done
    if [ -n "$(mounts_under_root)" ]; then
        say "NOT removing $root: still mounted there: $(mounts_under_root | tr '\n' ' ')" >&2
        code=1
    elif [ "${KAVLUNE_FRESH_KEEP:-0}" = 1 ]; then
        say "the root is kept in $root (logs: $work)"
    else
        rm -rf --one-file-system "$root"
        say "logs: $work"
    fi
    exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ------------------------------------------------------------ the steps

names=()
results=()
times=()

# run_step NAME COMMAND...: runs COMMAND with its output also in
# $work/NAME.log, and records its result and wall time.
run_step() {
    local name="$1" start code=0
    shift
    say "==== $name"
    start=$SECONDS
    # The step stops at its first command that fails, unless it tests it.
    # It runs as a job of its own, so that a signal to this script ends the
    # wait at once (and cleanup ends the step's processes).
    (
        (set -e; "$@") 2>&1 | tee "$work/$name.log"
        exit "${PIPESTATUS[0]}"
    ) &
    stepPid=$!
    wait "$stepPid" || code=$?
    stepPid=""
    names+=("$name")
    times+=($((SECONDS - start)))
    if [ "$code" -eq 0 ]; then
        results+=(PASS)
    else
        results+=("FAIL ($code)")
    fi
    say "==== $name: ${results[-1]} in $(duration "${times[-1]}")"
    return "$code"
}

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

summary() {
    local i all=0 failed=0
    echo
    say "summary for $commit ($suite, debootstrap from the machine's mirror)"
    for i in "${!names[@]}"; do
        printf '  %-28s %-10s %s\n' "${names[$i]}" "${results[$i]}" "$(duration "${times[$i]}")"
        all=$((all + times[i]))
        [ "${results[$i]}" = PASS ] || failed=1
    done
    printf '  %-28s %-10s %s\n' total "" "$(duration "$all")"
    if [ "$failed" -eq 0 ]; then
        say "PASS"
    else
        say "FAIL"
    fi
    return "$failed"
}

make_root() {
    local options=(--variant=minbase)
    if [ "$cache" != none ]; then
        mkdir -p "$cache/debootstrap" "$cache/apt"
        options+=(--cache-dir="$(realpath "$cache/debootstrap")")
    fi
    say "debootstrap ${options[*]} $suite $root $mirror"
    debootstrap "${options[@]}" "$suite" "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log"; return 1; }
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    # A /dev of the root's own: debootstrap made its device nodes; terminals
    # and shared memory are new instances, not this machine's.
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    rm -f "$root/dev/ptmx"
    ln -s pts/ptmx "$root/dev/ptmx"
    mkdir -p "$root/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
    if [ "$cache" != none ]; then
        mount --bind "$cache/apt" "$root/var/cache/apt/archives"
    fi
    packages_in_root
}

packages_in_root() {
    say "$(in_root dpkg-query -W -f '${db:Status-Abbrev}\n' | grep -c '^ii') packages installed in the root"
}

clone_head() {
    # A clean clone of the committed tree, as CI makes one; git from this
    # machine, so that the root holds only what the scripts install.
    git clone -q --no-checkout "$repo" "$root$clone"
    git -C "$root$clone" checkout -q -B "$(git rev-parse --abbrev-ref HEAD)" "$commit"
    git -C "$root$clone" log -1 --format='%H %s'
}

example_classic() {
    local log="$work/example-classic"
    # 127.0.0.1 port 2121 of this machine: say so plainly if it is taken.
    if { exec 3<> /dev/tcp/127.0.0.1/2121; } 2> /dev/null; then
        exec 3>&-
        say "something on this machine already listens on 127.0.0.1 port 2121"
        return 1
    fi
    start_example "$log"
    # It installs the packages and builds first.
    wait_listening "$log" 3600 || return 1
    cat > "$work/login.py" <<'PYTHON'
# The demo login in the classic dialect, byte for byte.
import socket
import sys

EXCHANGE = [
    (None, b"220 Kavlune Ftp-Server(v.0.5r) on line. Ready to execute You commands...\n\r"),
    (b"USER demo\r\n", b"331 User name's been done. Password expected next.\n\r"),
    (b"PASS kavlune-demo\r\n", b"230 Password's been accepted. You're logged in.\n\r"),
    (b"QUIT\r\n", b"221 Good bye.\n\r"),
]

with socket.create_connection(("127.0.0.1", 2121), timeout=10) as conn:
    for sent, expected in EXCHANGE:
        if sent:
            conn.sendall(sent)
        got = b""
        while not got.endswith(b"\n\r") and len(got) < len(expected) + 200:
            piece = conn.recv(4096)
            if not piece:
                break
            got += piece
        shown = sent.decode().strip() if sent else "(connect)"
        if got != expected:
            print(f"{shown}: got {got!r}, expected {expected!r}")
            sys.exit(1)
        print(f"{shown}: {got!r}")
    if conn.recv(4096) != b"":
        print("bytes after the 221 reply")
        sys.exit(1)
PYTHON
    local failed=0
    python3 "$work/login.py" || failed=1
    stop_example || failed=1
    packages_in_root
    return "$failed"
}

readme_lines_known() {
    local expected
    expected="$(printf '%s\n' "${CURL_LINES[@]}")"
    if [ "$(readme_curl_lines)" != "$expected" ]; then
        say "the README's curl lines are not the ones this check runs; README:"
        readme_curl_lines
        return 1
    fi
}

example_standard_step() {
    readme_lines_known || return 1
    unshare --net -- "$repo/scripts/fresh-check.sh" --in-netns "$root" "$work"
}

readme_test() {
    local code=0
    in_root /bin/bash -c 'cd "$0" && scripts/test.sh' "$clone" || code=$?
    packages_in_root
    return "$code"
}

tree_clean() {
    local status
    status="$(in_root git -C "$clone" status --short)" || { say "git status failed in the root"; return 1; }
    if [ -n "$status" ]; then
        say "git status --short in the clone:"
        echo "$status"
        return 1
    fi
    say "git status --short: nothing"
}

say "checking $commit in a fresh $suite root under $work (cache: $cache)"
run_step debootstrap make_root || { summary; exit 1; }
run_step clone clone_head || { summary; exit 1; }
run_step run-example example_classic || true
run_step client-lines example_standard_step || true
run_step test.sh readme_test || true
run_step git-status tree_clean || true
summary
