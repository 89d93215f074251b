#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer.
# The window tests run on Qt's offscreen platform, so no display is needed.
# Then builds the fuzz targets with clang and runs each for 30 seconds, and
# builds the Debian package and installs it into a fresh Debian root
# (scripts/package.sh; its outputs go to build-package/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

export QT_QPA_PLATFORM=offscreen
jobs="$(nproc)"

scripts/build.sh build
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)

scripts/build.sh build-asan -DKAVLUNE_SANITIZE=ON -DKAVLUNE_BENCH=OFF
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
(cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 900)

# The fuzz targets: their own build folder (clang, libFuzzer, both
# sanitizers), all four side by side for 30 seconds; a finding fails the run.
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DKAVLUNE_FUZZ=ON -DKAVLUNE_TESTS=OFF -DKAVLUNE_BENCH=OFF
scripts/fuzz.sh build-fuzz 30

scripts/package.sh build-package
