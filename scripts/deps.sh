#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need;
# "scripts/deps.sh package" adds what building the Debian package, checking
# it and installing it into a fresh Debian root need (scripts/package.sh);
# "scripts/deps.sh windows" adds what the Windows build and its tests under
# Wine need (scripts/build-windows.sh, scripts/test-windows.sh).
# Skips apt-get entirely when everything is there already.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qt6-base-dev libsodium-dev libtomlplusplus-dev libgtest-dev
    # TLS (FTPS): the library, and its command-line tool for the README's
    # test certificate and the benchmark's
    libssl-dev openssl
    xvfb xauth
    # The unit and manual page checks (systemd-analyze verify reads the
    # pages the unit names with man)
    systemd groff-base man-db
    # FTP clients that the client tests drive (tests/interop/)
    curl lftp python3 tnftp rclone
    # A TCP balancer in front of two servers (tests/interop/), and the
    # OpenMetrics parser that reads the status endpoint (tests/server/)
    haproxy python3-prometheus-client
    # The fuzz targets (tests/fuzz/)
    clang libclang-rt-dev
)
if [ "${1:-}" = package ]; then
    # scripts/package.sh: its copy of the tree (git ls-files), the build
    # (dpkg-checkbuilddeps wants build-essential), lintian, the fresh root
    packages+=(git build-essential debhelper dpkg-dev lintian debootstrap debian-archive-keyring curl)
fi
if [ "${1:-}" = windows ]; then
    packages+=(
        # The cross compiler (its POSIX thread model: std::thread and
        # std::mutex), windres and the binutils for 64-bit Windows
        g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
        # Runs the Windows programs and tests here
        wine64
        # The delivery (scripts/package-windows.sh): wixl for the MSI, and
        # msitools to read one back; zip for the zip
        wixl msitools zip
        # apt-get source (dpkg-source) for libsodium's and OpenSSL's sources,
        # and what their builds run
        dpkg-dev debian-archive-keyring autoconf automake libtool perl make
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
