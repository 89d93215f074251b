#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree (dpkg-buildpackage -us
# -uc -b), checks the source and the binary package with lintian (no error
# or warning may remain), installs the package into a fresh Debian root made
# with debootstrap, and runs the installed program there: its version, its
# settings check, the unit checked by systemd-analyze, an account added,
# the server run as its user with curl uploading and downloading, the
# transfer log's lines, a reinstall that keeps changed settings, a purge.
#
#   scripts/package.sh [OUTPUT]     (default build-package/, ignored by git)
#
# The packages, the build log, lintian's and systemd-analyze's reports go
# to OUTPUT; nothing is written into the tree. Without root, debootstrap or
# a reachable mirror, the install is checked with dpkg -x into a temporary
# folder instead, and the script says so; KAVLUNE_REQUIRE_CHROOT=1 makes
# that an error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package

out="$(realpath -m "${1:-build-package}")"
jobs="${KAVLUNE_JOBS:-$(nproc)}"
version="$(dpkg-parsechangelog -S Version)"
arch="$(dpkg --print-architecture)"
deb="kavlune-ftpd_${version}_${arch}.deb"
work="$(mktemp -d "${TMPDIR:-/tmp}/kavlune-package.XXXXXX")"
root="$work/root"

cleanup() {
    if mountpoint -q "$root/proc" 2>/dev/null; then
        umount "$root/proc" || umount -l "$root/proc" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo "package.sh: $*"; }
fail() {
    echo "package.sh: FAILED: $*" >&2
    exit 1
}

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/*.dsc "$out"/*.tar.*

# ---------------------------------------------------------------- build

step "copying the tree to $work"
src="$work/kavlune-ftpd-$version"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"

step "building the source package and the binary package $deb"
(cd "$src" && dpkg-source -b .) > "$out/build.log" 2>&1 || { cat "$out/build.log"; fail "dpkg-source"; }
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" DEB_BUILD_PROFILES=nocheck \
    dpkg-buildpackage -us -uc -b) >> "$out/build.log" 2>&1 || { tail -40 "$out/build.log"; fail "dpkg-buildpackage"; }
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work"/*.dsc "$work"/*.tar.* "$out"/

step "lintian"
if ! lintian --fail-on error,warning --display-info "$work"/*.dsc "$work"/*.changes > "$out/lintian.txt" 2>&1; then
    cat "$out/lintian.txt"
    fail "lintian reports errors or warnings"
fi
grep -v '^running with root' "$out/lintian.txt" || true

# ---------------------------------------------------------------- install

# debian_mirror SUITE: the mirror apt uses here.
. scripts/debian-mirror.sh

in_root() { chroot "$root" "$@"; }

settings=/etc/kavlune-ftpd/kavlune-ftpd.toml
program=/usr/sbin/kavlune-ftpd

check_installed_root() {
    step "installed: --version"
    [ "$(in_root "$program" --version)" = "Kavlune Ftp-Server $version" ] ||
        fail "--version from $program does not name the package's version $version"
    in_root "$program" --version

    step "installed: the settings, the service's user and folders"

    in_root "$program" --check-config --config "$settings" || fail "--check-config on the shipped settings"
    # Without --config, from a folder with no settings of its own: the installed ones.
    in_root sh -c "cd /tmp && '$program' --check-config" | grep -qF "$settings: the settings are valid" ||
        fail "--check-config without --config does not read $settings"
    [ -L "$root/etc/systemd/system/multi-user.target.wants/kavlune-ftpd.service" ] || fail "the unit is not enabled"

    step "installed: the unit (systemd-analyze verify and security)"
    MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" kavlune-ftpd.service ||
        fail "systemd-analyze verify"
    systemd-analyze security --offline=yes --root="$root" kavlune-ftpd.service > "$out/security.txt" 2>&1 ||
        fail "systemd-analyze security"
    grep 'Overall exposure level' "$out/security.txt"

    step "installed: an account added and listed; the server run as the service's user, curl as its client"
    echo 'package check' | in_root "$program" --config "$settings" --add-account demo || fail "--add-account"
    in_root "$program" --config "$settings" --list-accounts | grep -q "^demo	-	read-write$" || fail "--list-accounts"
    [ "$(in_root stat -c '%a %U %G' "$settings")" = "640 root kavlune-ftpd" ] || fail "--add-account changed the mode"
    serve_and_transfer

    step "installed: a reinstall keeps the changed settings"
    cp "$root$settings" "$work/settings.before"
    in_root dpkg -i "/tmp/$deb" > /dev/null || fail "the reinstall"
    cmp -s "$root$settings" "$work/settings.before" || fail "the reinstall changed $settings"

    step "installed: a purge removes the settings and keeps the root folder"
    in_root dpkg --purge kavlune-ftpd > /dev/null || fail "the purge"
    [ ! -e "$root$settings" ] || fail "$settings is left after the purge"
    [ -d "$root/var/lib/kavlune-ftpd" ] || fail "the root folder went with the purge"
}

# Runs the installed server as kavlune-ftpd on a free loopback port, with
# the installed settings otherwise, until it greets; then curl uploads,
# lists and downloads as demo, and the transfer log has a line for each
# transfer.
serve_and_transfer() {
    local attempt port pid banner uid gid url log
    uid="$(in_root id -u kavlune-ftpd)"
    gid="$(in_root id -g kavlune-ftpd)"
    for attempt in 1 2 3 4 5; do
        port="$(shuf -i 20000-60000 -n 1)"
        sed -e "s/^port = .*/port = $port/" -e 's/^listen_address = .*/listen_address = "127.0.0.1"/' \
            "$root$settings" > "$root/tmp/serve.toml"
        chmod 0644 "$root/tmp/serve.toml"
        chroot --userspec="$uid:$gid" --groups="$gid" "$root" "$program" --headless --config /tmp/serve.toml \
            > "$work/serve.log" 2>&1 &
        pid=$!
        banner=""
        for _ in $(seq 50); do
            if { exec 3<> "/dev/tcp/127.0.0.1/$port"; } 2> /dev/null; then
                IFS= read -r -t 5 banner <&3 || true
                exec 3>&-
                break
            fi
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.1
        done
        if [ -n "$banner" ]; then
            break
        fi
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    [ "${banner#220 }" != "$banner" ] || { cat "$work/serve.log"; fail "no banner from the installed server"; }

    url="ftp://demo:package%20check@127.0.0.1:$port"
    printf 'kavlune\n' > "$work/up.txt"
    # Active mode: the server connects back to curl on loopback.
    curl -sS --max-time 30 --ftp-port 127.0.0.1 -T "$work/up.txt" "$url/up.txt" || fail "curl could not upload"
    curl -sS --max-time 30 --ftp-port 127.0.0.1 "$url/" | grep -q 'up\.txt' || fail "curl's listing lacks up.txt"
    curl -sS --max-time 30 --ftp-port 127.0.0.1 -o "$work/down.txt" "$url/up.txt" || fail "curl could not download"
    cmp -s "$work/up.txt" "$work/down.txt" || fail "the download differs from the upload"
    log="$root/var/log/kavlune-ftpd/xferlog"
    for _ in $(seq 50); do
        [ "$(cat "$log" 2> /dev/null | wc -l)" -ge 2 ] && break
        sleep 0.1
    done
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    cat "$log"
    grep -q ' 127\.0\.0\.1 8 /var/lib/kavlune-ftpd/up\.txt b _ i r demo ftp 0 \* c$' "$log" ||
        fail "no transfer log line for the upload"
    grep -q ' 127\.0\.0\.1 8 /var/lib/kavlune-ftpd/up\.txt b _ o r demo ftp 0 \* c$' "$log" ||
        fail "no transfer log line for the download"
}

install_with_dpkg_x() {
    step "installing with dpkg -x into $work/extract instead"
    dpkg -x "$out/$deb" "$work/extract"
    [ "$("$work/extract$program" --version)" = "Kavlune Ftp-Server $version" ] ||
        fail "--version from the extracted package does not name its version $version"
    "$work/extract$program" --version
    mkdir -p "$work/lib" "$work/log"
    sed -e "s|/var/lib/kavlune-ftpd|$work/lib|" -e "s|/var/log/kavlune-ftpd|$work/log|" \
        "$work/extract/usr/share/kavlune-ftpd/kavlune-ftpd.toml" > "$work/settings.toml"
    "$work/extract$program" --check-config --config "$work/settings.toml" || fail "--check-config"
    MANPATH="$work/extract/usr/share/man" systemd-analyze verify --root="$work/extract" kavlune-ftpd.service 2>&1 |
        grep -v 'sysinit.target' || true
}

suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
mirror="$(debian_mirror "$suite")"
why=""
if [ "$(id -u)" -ne 0 ]; then
    why="not running as root"
elif [ -z "$mirror" ]; then
    why="no Debian mirror for $suite in the apt sources"
else
    step "debootstrap $suite from $mirror into $root"
    if ! debootstrap --variant=minbase "$suite" "$root" "$mirror" > "$out/debootstrap.log" 2>&1; then
        tail -5 "$out/debootstrap.log"
        why="debootstrap failed (see $out/debootstrap.log)"
    fi
fi

if [ -z "$why" ]; then
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc" || echo "package.sh: NOTE: no /proc in the fresh root (mount refused)"
    cp "$out/$deb" "$root/tmp/"
    step "apt-get install systemd ./$deb in the fresh root"
    {
        in_root apt-get update -qq &&
            in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                systemd "/tmp/$deb"
    } > "$out/install.log" 2>&1 || { tail -20 "$out/install.log"; fail "the install"; }
    check_installed_root
    step "done: built, lintian-clean, installed into a fresh $suite root (chroot) and run there"
else
    if [ "${KAVLUNE_REQUIRE_CHROOT:-0}" = 1 ]; then
        fail "no chroot: $why"
    fi
    echo "package.sh: NOTE: no chroot ($why)"
    install_with_dpkg_x
    step "done: built, lintian-clean, installed with dpkg -x (no chroot: $why) and run from there"
fi
