#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer with clang, the fuzz targets and the header check among it, and
# runs the whole test suite (and the suites labelled no-vulkan-driver once more with no Vulkan
# driver to find), then builds the suites marked TSAN with ThreadSanitizer with clang and runs
# them, then runs each fuzz target of the clang build for 20 seconds (scripts/fuzz.sh); all of
# it runs in a private network namespace.
# The tests run with an X server of their own (Xvfb, scripts/with-xvfb.sh) for the window tests;
# the suites marked WINDOW_MANAGER run once more with Openbox managing their screens.
# The Vulkan loader sees lavapipe, Mesa's CPU driver, and nothing else, so the GPU tests run
# the same on every machine. Every configuration compiles through ccache when it is installed
# (cmake/KeshCompilerCache.cmake). At its end, even after a failure, the script prints how
# long each stage took. KESH_TEST_JOBS sets the parallel jobs (default: every core).
#
# Measured on 2 cores (taskset -c 0,1), fresh clones, each with an empty ccache of its own, while
# other builds and test runs used the other 6 cores (so these are upper bounds):
#   gcc builds (AddressSanitizer, ThreadSanitizer) and a separate clang fuzz configuration:
#     packages 0:03, AddressSanitizer build 53:09, its tests 15:02, the no-driver rerun 0:25,
#     ThreadSanitizer build 17:06, its tests 5:27 until a failure stopped them; about 110
#     minutes in all with the fuzz stage (153 CPU-minutes before it)
#   clang builds, also the ThreadSanitizer one, the fuzz targets and the header check inside
#     the AddressSanitizer build, linked with lld (wall, CPU-minutes); the last column is a
#     fresh clone in another folder with the cache the cold run before it filled:
#                                    cold, load 8-12     cold, load 3-9    cold, load 15-24   warm, load 1
#     packages                          0:03                0:02              0:06            0:02
#     AddressSanitizer build           27:28   53.8        20:10   39.8      38:25   67.6    3:46   7.2
#     its tests (1,076; 1,081)          6:36   11.1         6:49             12:59   21.4    5:34   9.0
#     no-driver rerun                   0:07    0.2         0:09    0.3       0:18    0.5    0:07   0.2
#     ThreadSanitizer build             8:57   17.4         9:42   18.6      10:13   19.3    1:11   2.1
#     its tests (446; 447)              2:49    4.1         5:05              3:34    5.6    (2:39, stopped)
#     fuzz, 17 or 18 targets x 20 s     3:14    6.0         3:19              3:13    6.0
#     in all                           49:15               45:16             68:48           about 16:30
#   (the second run's stages were summed: a test that fails now and then stopped it twice and
#   the rest ran on in the same folder; both tests are mended). The ThreadSanitizer build went
#   back to gcc for a while (about 8 minutes more on 2 cores) and is clang's again (see its stage).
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

# A contributor's build folder often lies outside the repository: the default configuration is
# made in one with clang, and one precompiled header is built there (it passes the compiler
# cache's launcher, which rewrites the paths of the compiles below the repository).
build_outside() {
    local folder status=0
    folder=$(mktemp -d "${TMPDIR:-/tmp}/kesh-outside-build.XXXXXX")
    CC=clang CXX=clang++ cmake -S "$root" -B "$folder" -G Ninja >"$folder.log" 2>&1 &&
        cmake --build "$folder" --target kesh-gfx/kesh-vkll/CMakeFiles/kesh-vkll.dir/cmake_pch.hxx.pch || status=$?
    ((status == 0)) || cat "$folder.log"
    rm -rf "$folder" "$folder.log"
    return $status
}
stage "A build folder outside the repository (clang, default configuration): one precompiled header" build_outside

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
# time gcc's takes. It batches the renderer's libraries as every configuration does by default,
# so the suites link against the objects a contributor's build makes, and builds the fuzz
# targets and the header check too, which also compiles every batched library file on its own:
# a file that compiles only beside its batch neighbours fails here.
asan="$root/build/test"
stage "AddressSanitizer and UndefinedBehaviorSanitizer build (clang), with the fuzz targets and the header check" \
    build_config "$asan" clang "all kesh-header-check" -DKESH_SANITIZER=address -DKESH_BUILD_FUZZ=ON
stage "AddressSanitizer and UndefinedBehaviorSanitizer tests: every test" run_tests "$asan" "$@"
VK_DRIVER_FILES=/nonexistent/vulkan-driver.json \
    stage "The suites labelled no-vulkan-driver again, with no Vulkan driver to be found" \
    run_tests "$asan" --label-regex no-vulkan-driver "$@"

# Only the suites that exercise threads.
tsan="$root/build/tsan"
# clang's, which builds it in about half the time gcc takes. The sampling session that at times
# never named its thread under it started its first cycle within 50 ms of the library's load,
# which any compiler's build could do; that is mended.
stage "ThreadSanitizer build (clang)" build_config "$tsan" clang kesh-tsan-tests -DKESH_SANITIZER=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    stage "ThreadSanitizer tests: the suites that exercise threads" run_tests "$tsan" "$@"

stage "Fuzz targets: each for a bounded time over its corpus" \
    bash "$root/scripts/fuzz.sh" "${network[@]}" --built "$asan" 20
