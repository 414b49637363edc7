#!/usr/bin/env bash
# Installs what is missing and builds the Release configuration of both deliverables.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESH_BUILD_BENCH=ON
cmake --build "$build" --parallel "$(nproc)"

echo
echo "Built in '$build':"
find "$build" -maxdepth 3 -type f \( -name 'libVeApi.so' -o -name 'Vespane' -o -name 'libkesh-core.a' \) -printf '  %p\n' | sort
echo "Benchmarks: '$build/bench/kesh-bench'"
