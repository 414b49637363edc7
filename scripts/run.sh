#!/usr/bin/env bash
# Installs what is missing and builds the Release configuration of both deliverables and the
# benchmarks (the tests build in the test command's configurations only).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESH_BUILD_BENCH=ON -DKESH_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

echo
echo "Built in '$build':"
find "$build" -maxdepth 3 -type f \( -name 'libVeApi.so' -o -name 'VeApiExample' -o -name 'Vespane' \) -printf '  %p\n' | sort
echo "Benchmarks in '$build/bench/'. The example program and benchmarks that open a TCP output"
echo "broadcast: run them only through scripts/in-private-network.sh."
