#!/usr/bin/env bash
# Builds the libraries that the Windows build links, for mingw-w64, from
# Debian's own source packages, into a prefix inside the build folder:
#
#   scripts/windows-deps.sh DIR        (the prefix is DIR/deps/prefix)
#
# libsodium (PASS, the password hashes) and OpenSSL 3 (for TLS) are fetched
# with apt-get source through a private apt configuration in DIR/deps/apt
# (its own sources list with deb-src entries for the Debian mirrors that
# this machine's apt already uses, its own lists and cache): the system's
# apt configuration is read, never changed. Each library is built once and
# kept, with a stamp naming its source version, so a rebuild of the program
# costs nothing here. toml++ is headers only: Debian's are linked into the
# prefix as they are. GoogleTest is built by CMake itself from Debian's
# sources in /usr/src/googletest.
set -euo pipefail
dir="$(realpath -m "${1:?usage: $0 DIR}")"
cd "$(dirname "$0")/.."
tree="$PWD"
deps="$dir/deps"
prefix="$deps/prefix"
jobs="${KAVLUNE_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
mkdir -p "$deps/src" "$prefix/include" "$prefix/lib"

step() { echo "windows-deps.sh: $*"; }
fail() {
    echo "windows-deps.sh: FAILED: $*" >&2
    exit 1
}

# toml++: the headers of libtomlplusplus-dev.
[ -d /usr/include/toml++ ] || fail "no /usr/include/toml++ (scripts/deps.sh installs libtomlplusplus-dev)"
ln -sfn /usr/include/toml++ "$prefix/include/toml++"

libsodium_stamp() { compgen -G "$prefix/.built-libsodium-*" > /dev/null; }
openssl_stamp() { compgen -G "$prefix/.built-openssl-*" > /dev/null; }
if libsodium_stamp && openssl_stamp; then
    exit 0
fi

# ------------------------------------------------------- the private apt

apt="$deps/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
. "$tree/scripts/debian-mirror.sh"
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$codename" ] || fail "cannot tell this machine's Debian release (/etc/os-release)"
: > "$apt/sources.list"
while read -r uri suite keyring; do
    if [ "$keyring" = - ]; then
        echo "deb-src $uri $suite main" >> "$apt/sources.list"
    else
        echo "deb-src [signed-by=$keyring] $uri $suite main" >> "$apt/sources.list"
    fi
done < <(debian_sources_of "$codename")
[ -s "$apt/sources.list" ] || fail "no Debian mirror for $codename in this machine's apt sources"

apt_options=(
    -o Dir::Etc::SourceList="$apt/sources.list"
    -o Dir::Etc::SourceParts="$apt/sources.list.d"
    -o Dir::State::Lists="$apt/lists"
    -o Dir::Cache="$apt/cache"
    -o Debug::NoLocking=1
)
private_apt() { apt-get -q "${apt_options[@]}" "$@"; }
private_apt_cache() { apt-cache "${apt_options[@]}" "$@"; }
step "the source indices of: $(awk '{ print $(NF - 1) }' "$apt/sources.list" | paste -sd ' ')"
private_apt update > "$deps/apt.log" 2>&1 || { cat "$deps/apt.log"; fail "apt-get update (private sources)"; }

# Fetches and unpacks the newest source of package into $deps/src; prints
# the folder it unpacked into.
fetch_source() {
    local package="$1" version upstream
    version="$(private_apt_cache showsrc "$package" 2> /dev/null |
        awk '/^Version:/ { print $2 }' | sort -V | tail -n 1)"
    [ -n "$version" ] || fail "no source package $package in the private sources"
    upstream="${version#*:}"
    upstream="${upstream%-*}"
    if [ ! -d "$deps/src/$package-$upstream" ] || [ "$(cat "$deps/src/$package-$upstream.version" 2>/dev/null)" != "$version" ]; then
        rm -rf "$deps/src/$package-$upstream"
        (cd "$deps/src" && private_apt source "$package=$version") >> "$deps/apt.log" 2>&1 ||
            { tail -20 "$deps/apt.log"; fail "apt-get source $package=$version"; }
        echo "$version" > "$deps/src/$package-$upstream.version"
    fi
    echo "$deps/src/$package-$upstream $version"
}

# ------------------------------------------------------- libsodium

if ! libsodium_stamp; then
    fetched="$(fetch_source libsodium)"
    read -r source version <<< "$fetched"
    step "libsodium $version for $host"
    build="$deps/build-libsodium"
    rm -rf "$build"
    mkdir -p "$build"
    # Debian's source has no configure script: it makes one, as its own
    # build does.
    {
        { [ -x "$source/configure" ] || (cd "$source" && autoreconf -fi); } &&
            cd "$build" &&
            "$source/configure" --host="$host" --prefix="$prefix" --disable-shared --enable-static \
                --disable-dependency-tracking CC="$host-gcc-posix" AR="$host-ar" RANLIB="$host-ranlib" &&
            make -j"$jobs" && make install && cd "$tree"
    } > "$deps/libsodium.log" 2>&1 || { tail -30 "$deps/libsodium.log"; fail "the libsodium build (see $deps/libsodium.log)"; }
    cp "$source/LICENSE" "$prefix/LICENSE.libsodium"
    touch "$prefix/.built-libsodium-$version"
fi

# ------------------------------------------------------- OpenSSL

if ! openssl_stamp; then
    fetched="$(fetch_source openssl)"
    read -r source version <<< "$fetched"
    step "OpenSSL $version for $host"
    build="$deps/build-openssl"
    rm -rf "$build"
    mkdir -p "$build"
    {
        cd "$build" &&
            "$source/Configure" mingw64 no-shared no-tests no-module --prefix="$prefix" --libdir=lib \
                --cross-compile-prefix="$host-" CC=gcc-posix &&
            make -j"$jobs" build_libs && make install_dev && cd "$tree"
    } > "$deps/openssl.log" 2>&1 || { tail -30 "$deps/openssl.log"; fail "the OpenSSL build (see $deps/openssl.log)"; }
    cp "$source/LICENSE.txt" "$prefix/LICENSE.openssl"
    touch "$prefix/.built-openssl-$version"
fi
step "libraries in $prefix"
