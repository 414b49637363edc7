#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite (and the suites labelled
# no-vulkan-driver once more with no Vulkan driver to find), then builds the suites marked
# TSAN with ThreadSanitizer and runs them, then builds the fuzz targets with clang and runs
# each for 20 seconds (scripts/fuzz.sh); all of it runs in a private network namespace.
# The tests run with an X server of their own (Xvfb, scripts/with-xvfb.sh) for the window tests.
# The Vulkan loader sees lavapipe, Mesa's CPU driver, and nothing else, so the GPU tests run
# the same on every machine.
#
#   scripts/test.sh [--host-network] [extra ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
network=()
if [[ "${1:-}" == "--host-network" ]]; then network=(--host-network); shift; fi
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"

lavapipe=/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json
if [[ ! -f "$lavapipe" ]]; then
    echo "test: lavapipe's driver file '$lavapipe' is missing (package mesa-vulkan-drivers)." >&2
    exit 1
fi
export VK_DRIVER_FILES="$lavapipe"
# Mesa wants a private runtime folder; a test run must not share the user's.
XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kesh-test-runtime.XXXXXX")
chmod 700 "$XDG_RUNTIME_DIR"
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

run_tests() {
    bash "$root/scripts/in-private-network.sh" "${network[@]}" bash "$root/scripts/with-xvfb.sh" \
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
