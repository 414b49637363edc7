#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time over its seed corpus, which
# holds every input that once showed a fault, two targets at a time, in a private network
# namespace. Fails when a target finds anything: a crash, a failed check, a leak, a hang.
#
#   scripts/fuzz.sh [--host-network] [--built FOLDER] [SECONDS per target, default 20]
#
# Alone it builds the targets, optimised a little for more runs a second, in build/fuzz. With
# --built it runs the targets already built in FOLDER, a clang build configured with
# -DKESH_SANITIZER=address -DKESH_BUILD_FUZZ=ON (the test command's own, build/test).
#
# A finding is kept as <build>/findings/<target>-crash-... (or leak-, timeout-); run the
# target's program on that file to reproduce it, e.g.
#   build/fuzz/fuzz/fuzz-zip-archive build/fuzz/findings/zip-archive-crash-...
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
network=()
if [[ "${1:-}" == "--host-network" ]]; then network=(--host-network); shift; fi
build=""
if [[ "${1:-}" == "--built" ]]; then build=$(cd "$2" && pwd); shift 2; fi
seconds=${1:-20}
parallel=2

if [[ -z "$build" ]]; then
    build="$root/build/fuzz"
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
        -DKESH_SANITIZER=address -DKESH_BUILD_FUZZ=ON -DKESH_BUILD_TESTS=OFF -DKESH_BUILD_BENCH=OFF
    cmake --build "$build" --parallel "$(nproc)" --target kesh-fuzz-targets
elif [[ ! -f "$build/fuzz-targets.txt" ]]; then
    echo "fuzz: '$build' holds no fuzz targets (configure it with -DKESH_BUILD_FUZZ=ON)" >&2
    exit 1
fi

# The zip archive target writes its archive and copies on every run: memory is faster.
if [[ -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

findings="$build/findings"
logs="$build/logs"
rm -rf "$findings" "$logs"
mkdir -p "$findings" "$logs"

# Runs one target; new inputs go to a scratch corpus, so the repository's stays as it is.
run_target() {
    local name=$1 program=$2 corpus=$3
    local scratch
    scratch=$(mktemp -d)
    local status=0
    bash "$root/scripts/in-private-network.sh" "${network[@]}" "$program" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$findings/$name-" "$scratch" "$corpus" >"$logs/$name.log" 2>&1 || status=$?
    rm -rf "$scratch"
    if [[ $status -ne 0 ]]; then
        echo "fuzz: $name FOUND A FAULT (exit $status); the log's end:"
        tail -n 40 "$logs/$name.log"
        return 1
    fi
    echo "fuzz: $name: no findings in $seconds s ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$') runs)"
}

failed=0
running=0
while IFS=$'\t' read -r name program corpus; do
    [[ -n "$name" ]] || continue
    if [[ $running -ge $parallel ]]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    run_target "$name" "$program" "$corpus" &
    running=$((running + 1))
done <"$build/fuzz-targets.txt"
while [[ $running -gt 0 ]]; do
    wait -n || failed=1
    running=$((running - 1))
done

if [[ $failed -ne 0 ]]; then
    echo "fuzz: findings are in $findings; logs in $logs" >&2
    exit 1
fi
echo "fuzz: every target ran $seconds s without a finding"
