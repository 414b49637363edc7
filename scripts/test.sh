#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite (and the suites labelled
# no-vulkan-driver once more with no Vulkan driver to find), then builds the suites marked
# TSAN with ThreadSanitizer and runs them, then builds the fuzz targets with clang and runs
# each for 20 seconds (scripts/fuzz.sh); all of it runs in a private network namespace.
# The tests run with an X server of their own (Xvfb, scripts/with-xvfb.sh) for the window tests.
# The Vulkan loader sees lavapipe, Mesa's CPU driver, and nothing else, so the GPU tests run
# the same on every machine. Every configuration compiles through ccache when it is installed
# (cmake/KeshCompilerCache.cmake). At its end, even after a failure, the script prints how
# long each stage took.
#
# Measured wall times, fresh clones with an empty ccache (the machine shared with other builds,
# so these are upper bounds):
#   before the batched builds, 2 cores (taskset -c 0,1), load average about 20 on the other
#     cores: AddressSanitizer build 61:45 (603 steps)
#   with the batched builds, 6 cores (taskset -c 2-7), quiet: AddressSanitizer build 11:36 (423
#     steps), its 1,055 tests 4:52, the no-driver rerun 0:08; then on 8 cores: ThreadSanitizer
#     build 3:13, its 445 tests 2:10, fuzz build with the header check and the runs 6:47;
#     CPU about 163 minutes in all (a quarter of it system time)
#   2 cores (taskset -c 0,1), batched, load average 15-34 on the other cores: packages 0:03,
#     AddressSanitizer build 53:09 (423 steps), its 1,055 tests 15:02, the no-driver rerun
#     0:25, ThreadSanitizer build 17:06, its tests 5:27 until a failure stopped the run at 404
#     of 445 (91:12 so far; 153 CPU-minutes, 44 of them system time); the fuzz stage, not
#     reached, takes about 34 CPU-minutes: about 110 minutes in all
#
#   scripts/test.sh [--host-network] [extra ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
network=()
if [[ "${1:-}" == "--host-network" ]]; then network=(--host-network); shift; fi
jobs=$(nproc)

# Each stage runs through `stage NAME COMMAND...`, which keeps its wall time for the table
# printed at the end.
stage_names=()
stage_seconds=()
runtime_dir=""
current_stage=""
current_start=0
stage() {
    current_stage=$1
    current_start=$SECONDS
    shift
    echo "== $current_stage"
    "$@"
    stage_names+=("$current_stage")
    stage_seconds+=($((SECONDS - current_start)))
    current_stage=""
}
print_stage_times() {
    local status=$? i
    echo
    echo "Stage times (wall):"
    for i in "${!stage_names[@]}"; do
        printf '  %4d:%02d  %s\n' $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60)) "${stage_names[i]}"
    done
    if [[ -n "$current_stage" ]]; then
        printf '  %4d:%02d  %s (stopped here)\n' $(((SECONDS - current_start) / 60)) $(((SECONDS - current_start) % 60)) "$current_stage"
    fi
    printf '  %4d:%02d  in all\n' $((SECONDS / 60)) $((SECONDS % 60))
    [[ -z "$runtime_dir" ]] || rm -rf "$runtime_dir"
    return $status
}
trap print_stage_times EXIT

stage "Packages" bash "$root/scripts/install-deps.sh"

lavapipe=/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json
if [[ ! -f "$lavapipe" ]]; then
    echo "test: lavapipe's driver file '$lavapipe' is missing (package mesa-vulkan-drivers)." >&2
    exit 1
fi
export VK_DRIVER_FILES="$lavapipe"
# Mesa wants a private runtime folder; a test run must not share the user's.
runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/kesh-test-runtime.XXXXXX")
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR=$runtime_dir

run_tests() {
    bash "$root/scripts/in-private-network.sh" "${network[@]}" bash "$root/scripts/with-xvfb.sh" \
        ctest --test-dir "$1" --output-on-failure --parallel "$jobs" --timeout 600 "${@:2}"
}


# build_config FOLDER TARGETS CMAKE-OPTIONS...: configures a Debug build without benchmarks
# and builds the named targets ("all" for everything).
build_config() {
    local folder=$1 targets=$2
    shift 2
    cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESH_BUILD_BENCH=OFF "$@"
    cmake --build "$folder" --parallel "$jobs" --target $targets
}

asan="$root/build/test"
stage "AddressSanitizer and UndefinedBehaviorSanitizer build" build_config "$asan" all -DKESH_SANITIZER=address
stage "AddressSanitizer and UndefinedBehaviorSanitizer tests: every test" run_tests "$asan" "$@"
VK_DRIVER_FILES=/nonexistent/vulkan-driver.json \
    stage "The suites labelled no-vulkan-driver again, with no Vulkan driver to be found" \
    run_tests "$asan" --label-regex no-vulkan-driver "$@"

# Only the suites that exercise threads.
tsan="$root/build/tsan"
stage "ThreadSanitizer build" build_config "$tsan" kesh-tsan-tests -DKESH_SANITIZER=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    stage "ThreadSanitizer tests: the suites that exercise threads" run_tests "$tsan" "$@"

# The fuzz configuration compiles every library file on its own (no batches), and builds the
# check that every header compiles on its own.
stage "Fuzz targets and the header check: build, then each target for a bounded time over its corpus" bash "$root/scripts/fuzz.sh" "${network[@]}" 20
