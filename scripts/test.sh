#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test three times: in a
# normal build, under AddressSanitizer and UndefinedBehaviorSanitizer, and
# under ThreadSanitizer. The window tests run on Qt's offscreen platform, so
# no display is needed. Then builds the fuzz targets with clang and runs each
# for 30 seconds, and builds the Debian package and installs it into a fresh
# Debian root (scripts/package.sh; its outputs go to build-package/).
# Last, the Windows build and its tests under Wine (scripts/test-windows.sh:
# build-windows/, and the loopback and client tests of build/ against the
# Windows program).
# KAVLUNE_JOBS caps the parallel jobs of the builds and the test runs
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

export QT_QPA_PLATFORM=offscreen
jobs="${KAVLUNE_JOBS:-$(nproc)}"

# Runs the whole suite of a build folder: every test once, except that the
# tests labelled "timing" (tests/CMakeLists.txt says which and why) that fail
# are run once more. Ends with the tests that passed only on their second
# try, "none" when there were none: a name that keeps coming back is a fault
# to find. Both tries' output stays in the log, and a sanitizer report fails
# the run whatever the second try does. Fails when any test failed its only
# or both its tries.
run_suite() {
    local dir=$1 timeout=$2
    local failedLog="$dir/Testing/Temporary/LastTestsFailed.log"
    local status=0
    (cd "$dir" && ctest -j"$jobs" -LE timing --output-on-failure --timeout "$timeout") || status=1
    # ctest writes the list of failed tests only when some failed.
    rm -f "$failedLog"
    local firstFailures=() stillFailing=() retried=()
    if ! (cd "$dir" && ctest -j"$jobs" -L timing --output-on-failure --timeout "$timeout"); then
        if [ ! -s "$failedLog" ]; then
            echo "ctest failed without a list of failed tests in $failedLog" >&2
            return 1
        fi
        mapfile -t firstFailures < <(sed 's/^[0-9]*://' "$failedLog")
        echo "Trying again: ${firstFailures[*]}"
        if ! (cd "$dir" && ctest -j"$jobs" --rerun-failed --output-on-failure --timeout "$timeout"); then
            status=1
            mapfile -t stillFailing < <(sed 's/^[0-9]*://' "$failedLog")
        fi
        local name
        for name in "${firstFailures[@]}"; do
            if ! printf '%s\n' "${stillFailing[@]}" | grep -Fxq -- "$name"; then
                retried+=("$name")
            fi
        done
    fi
    echo "Passed only on retry ($dir):"
    if [ ${#retried[@]} -eq 0 ]; then
        echo "    none"
    else
        printf '    %s\n' "${retried[@]}"
    fi
    return $status
}

scripts/build.sh build
run_suite build 600

# The sanitizers' suppression files and reports: in a folder that every user
# can reach, since some tests run the server as nobody and a clone in a home
# folder of mode 0700 (root's /root among them) is out of that user's reach.
# The reports are copied into the build folder after each run.
sanitizerFiles="$(mktemp -d "${TMPDIR:-/tmp}/kavlune-sanitizers.XXXXXX")"
trap 'rm -rf "$sanitizerFiles"' EXIT
chmod 0755 "$sanitizerFiles"
cp tests/lsan.supp tests/tsan.supp "$sanitizerFiles/"
chmod 0644 "$sanitizerFiles"/*.supp
mkdir -m 1777 "$sanitizerFiles/asan" "$sanitizerFiles/tsan"

scripts/build.sh build-asan -DKAVLUNE_SANITIZE=ON -DKAVLUNE_BENCH=OFF
# Every report also goes to a file, so that a retried test cannot hide one.
asanReports="$PWD/build-asan/sanitizer-reports"
rm -rf "$asanReports"
mkdir -p "$asanReports"
asanFailed=0
(
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:log_path=$sanitizerFiles/asan/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$sanitizerFiles/asan/ubsan"
    export LSAN_OPTIONS="suppressions=$sanitizerFiles/lsan.supp:print_suppressions=0"
    run_suite build-asan 900
) || asanFailed=1
cp -p -R "$sanitizerFiles"/asan/. "$asanReports"/
if compgen -G "$asanReports/*" > /dev/null; then
    cat "$asanReports"/*
    echo "AddressSanitizer or UndefinedBehaviorSanitizer reported the faults above (files in $asanReports)" >&2
    asanFailed=1
fi
if [ "$asanFailed" -ne 0 ]; then
    exit 1
fi

# Qt and libsodium are not built with ThreadSanitizer: tests/tsan.supp names
# the reports inside them that it cannot order, and nothing of ours. Every
# report also goes to a file of its own, so that one from a server whose exit
# no test looked at still fails the run.
scripts/build.sh build-tsan -DKAVLUNE_SANITIZE_THREAD=ON -DKAVLUNE_BENCH=OFF
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
failed=0
(
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$sanitizerFiles/tsan.supp:log_path=$sanitizerFiles/tsan/report"
    run_suite build-tsan 900
) || failed=1
cp -p -R "$sanitizerFiles"/tsan/. "$reports"/
if compgen -G "$reports/report*" > /dev/null; then
    cat "$reports"/report*
    echo "ThreadSanitizer reported the races above (files in $reports)" >&2
    failed=1
fi
if [ "$failed" -ne 0 ]; then
    exit 1
fi

# The fuzz targets: their own build folder (clang, libFuzzer, both
# sanitizers), all nine side by side for 30 seconds; a finding fails the run.
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DKAVLUNE_FUZZ=ON -DKAVLUNE_TESTS=OFF -DKAVLUNE_BENCH=OFF
scripts/fuzz.sh build-fuzz 30

scripts/package.sh build-package

scripts/test-windows.sh build
