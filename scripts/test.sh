#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite in a private network namespace.
#
#   scripts/test.sh [--host-network] [extra ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
network=()
if [[ "${1:-}" == "--host-network" ]]; then network=(--host-network); shift; fi

bash "$root/scripts/install-deps.sh"

build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESH_SANITIZE=ON -DKESH_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"

bash "$root/scripts/in-private-network.sh" "${network[@]}" \
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
