#!/usr/bin/env bash
# Runs the fuzz targets of a KAVLUNE_FUZZ build folder (tests/fuzz/) side by
# side for a given time, each from a copy of its seed corpus in a temporary
# folder, so the source tree stays as it is. Prints each target's executions,
# rate and coverage; fails when any target reports a finding, whose input is
# then kept in BUILD_DIR/fuzz-findings/.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]   e.g. scripts/fuzz.sh build-fuzz 30 fuzz_paths
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for binary in "$build"/fuzz/fuzz_*; do
        [ -x "$binary" ] && targets+=("$(basename "$binary")")
    done
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $build/fuzz" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavlune-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

pids=()
for target in "${targets[@]}"; do
    corpus="$work/$target"
    mkdir -p "$corpus"
    seeds="tests/fuzz/corpus/${target#fuzz_}"
    [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/ 2>/dev/null || true
    # A hard bound beside libFuzzer's own, so that nothing can hang the run.
    timeout --kill-after=10 $((seconds + 60)) "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$work/$target-" "$corpus" >"$work/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for index in "${!targets[@]}"; do
    target=${targets[$index]}
    status=0
    wait "${pids[$index]}" || status=$?
    log="$work/$target.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
    if [ "$status" -eq 0 ]; then
        echo "$target: ${runs:-?} executions, ${rate:-?}/s, ${coverage:-cov: ?}, no finding"
    else
        failed=1
        echo "$target: FAILED (status $status)"
        mkdir -p "$build/fuzz-findings"
        cp "$work/$target"-* "$build/fuzz-findings/" 2>/dev/null || true
        tail -n 60 "$log"
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "fuzzing found a problem; inputs are in $build/fuzz-findings/"
    exit 1
fi
