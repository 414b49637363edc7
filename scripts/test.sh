#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite (and the suites labelled
# no-vulkan-driver once more with no Vulkan driver to find), then builds the suites marked
# TSAN with ThreadSanitizer and runs them, then builds the fuzz targets with clang and runs
# each for 20 seconds (scripts/fuzz.sh); all of it runs in a private network namespace.
#
#   scripts/test.sh [--host-network] [extra ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
network=()
if [[ "${1:-}" == "--host-network" ]]; then network=(--host-network); shift; fi
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"

run_tests() {
    bash "$root/scripts/in-private-network.sh" "${network[@]}" \
        ctest --test-dir "$1" --output-on-failure --parallel "$jobs" --timeout 600 "${@:2}"
}

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build: every test"
asan="$root/build/test"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESH_SANITIZER=address -DKESH_BUILD_BENCH=OFF
cmake --build "$asan" --parallel "$jobs"
run_tests "$asan" "$@"

echo "== The suites labelled no-vulkan-driver again, with no Vulkan driver to be found"
VK_DRIVER_FILES=/nonexistent/vulkan-driver.json run_tests "$asan" --label-regex no-vulkan-driver "$@"

echo "== ThreadSanitizer build: the suites that exercise threads"
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESH_SANITIZER=thread -DKESH_BUILD_BENCH=OFF
cmake --build "$tsan" --parallel "$jobs" --target kesh-tsan-tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests "$tsan" "$@"

echo "== Fuzz targets: each for a bounded time over its corpus"
bash "$root/scripts/fuzz.sh" "${network[@]}" 20
