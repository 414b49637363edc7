#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer with clang, the fuzz targets and the header check among it, and
# runs the whole test suite (and the suites labelled no-vulkan-driver once more with no Vulkan
# driver to find), then builds the suites marked TSAN with ThreadSanitizer, also with clang, and runs
# them, then runs each fuzz target of the clang build for 20 seconds (scripts/fuzz.sh); all of
# it runs in a private network namespace.
# The tests run with an X server of their own (Xvfb, scripts/with-xvfb.sh) for the window tests.
# The Vulkan loader sees lavapipe, Mesa's CPU driver, and nothing else, so the GPU tests run
# the same on every machine. Every configuration compiles through ccache when it is installed
# (cmake/KeshCompilerCache.cmake). At its end, even after a failure, the script prints how
# long each stage took. KESH_TEST_JOBS sets the parallel jobs (default: every core).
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
# CPU time (user and system), cold ccache, 6 cores shared with other builds (load average 15 to
# 30, which inflates CPU time too):
#   before: the gcc AddressSanitizer build about 69 CPU-minutes (68.6 job-minutes, quiet), the
#     clang fuzz configuration with the header check about 34: about 103 for the two
#   clang AddressSanitizer build, batched as gcc's, no fuzz targets: 58.2 CPU-minutes (400 of
#     its 423 steps; load average 30)
#   the one clang build as now (fuzz coverage for the libraries the fuzz targets link, every
#     library file alone, the header check, the fuzz targets): 67.8 CPU-minutes, 753 steps,
#     load average 20 (the header check about 14 of them, the renderer's files alone about 12,
#     against 6.5 batched)
#
#   scripts/test.sh [--host-network] [extra ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
network=()
if [[ "${1:-}" == "--host-network" ]]; then network=(--host-network); shift; fi
# KESH_TEST_JOBS: parallel compile jobs and tests (default: every core).
jobs=${KESH_TEST_JOBS:-$(nproc)}

# Each stage runs through `stage NAME COMMAND...`, which keeps its wall time, and the CPU time
# (user and system) of the processes it ran, for the table printed at the end.
stage_names=()
stage_seconds=()
stage_cpu_ticks=()
runtime_dir=""
current_stage=""
current_start=0
# The CPU time, in clock ticks, of every finished child process of this shell so far (the
# kernel's count, read without starting a process: one would count only its own children).
children_cpu_ticks() {
    local fields
    read -r -a fields </proc/$$/stat
    echo $((fields[15] + fields[16]))
}
ticks_per_second=$(getconf CLK_TCK)
stage() {
    current_stage=$1
    current_start=$SECONDS
    local cpu_start
    cpu_start=$(children_cpu_ticks)
    shift
    echo "== $current_stage"
    "$@"
    stage_names+=("$current_stage")
    stage_seconds+=($((SECONDS - current_start)))
    stage_cpu_ticks+=($(($(children_cpu_ticks) - cpu_start)))
    current_stage=""
}
print_stage_times() {
    local status=$? i
    echo
    echo "Stage times (wall, then CPU in minutes):"
    for i in "${!stage_names[@]}"; do
        printf '  %4d:%02d  %6.1f  %s\n' $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60)) \
            "$(awk -v t="${stage_cpu_ticks[i]}" -v hz="$ticks_per_second" 'BEGIN { print t / hz / 60 }')" "${stage_names[i]}"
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


# build_config FOLDER COMPILER TARGETS CMAKE-OPTIONS...: configures a Debug build without
# benchmarks with the compiler (gcc or clang) and builds the named targets ("all" for everything).
build_config() {
    local folder=$1 compiler=$2 targets=$3
    shift 3
    local cc=gcc cxx=g++ configured='/(g|c)\+\+$'
    if [[ "$compiler" == "clang" ]]; then cc=clang cxx=clang++ configured='/clang\+\+$'; fi
    # CMake keeps the compiler a folder was configured with: one configured with the other
    # compiler is made afresh.
    if [[ -f "$folder/CMakeCache.txt" ]] && ! grep -Eq "^CMAKE_CXX_COMPILER:FILEPATH=.*$configured" "$folder/CMakeCache.txt"; then
        echo "test: $folder was configured with another compiler than $cxx; configuring it afresh"
        rm -rf "$folder"
    fi
    CC=$cc CXX=$cxx cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESH_BUILD_BENCH=OFF "$@"
    cmake --build "$folder" --parallel "$jobs" --target $targets
}

# The AddressSanitizer build is clang's: its precompiled Vulkan-Hpp loads in a fraction of the
# time gcc's takes. It builds the fuzz targets and the header check too, and every library file
# on its own (only the test suites in batches), so a file that compiles only beside its batch
# neighbours fails here.
asan="$root/build/test"
stage "AddressSanitizer and UndefinedBehaviorSanitizer build (clang), with the fuzz targets and the header check" \
    build_config "$asan" clang "all kesh-header-check" -DKESH_SANITIZER=address -DKESH_BUILD_FUZZ=ON \
    -DKESH_UNITY_BUILD_LIBRARIES=OFF
stage "AddressSanitizer and UndefinedBehaviorSanitizer tests: every test" run_tests "$asan" "$@"
VK_DRIVER_FILES=/nonexistent/vulkan-driver.json \
    stage "The suites labelled no-vulkan-driver again, with no Vulkan driver to be found" \
    run_tests "$asan" --label-regex no-vulkan-driver "$@"

# Only the suites that exercise threads.
tsan="$root/build/tsan"
stage "ThreadSanitizer build (clang)" build_config "$tsan" clang kesh-tsan-tests -DKESH_SANITIZER=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    stage "ThreadSanitizer tests: the suites that exercise threads" run_tests "$tsan" "$@"

stage "Fuzz targets: each for a bounded time over its corpus" \
    bash "$root/scripts/fuzz.sh" "${network[@]}" --built "$asan" 20
