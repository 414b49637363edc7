#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration of both deliverables and the
# benchmarks (the tests build in the test command's configurations only), then starts the
# viewer in a private network namespace, so that its discovery broadcasts stay on this machine.
#
#   scripts/run.sh [--build-only] [VIEWER ARGUMENTS...]
#
# With an X display in DISPLAY the viewer's window opens there. Without one the viewer runs on
# a virtual X server (Xvfb): its display number is printed and a screenshot of the screen is
# written every 5 s to build/release/screenshots/latest.png. Ctrl-C quits the viewer cleanly
# (its settings are saved) and then stops the virtual server.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_only=0
if [[ "${1:-}" == "--build-only" ]]; then build_only=1; shift; fi

bash "$root/scripts/install-deps.sh"

# clang, as in the test command's builds, so the program built here is the one the tests check.
# CMake keeps the compiler a folder was configured with: one made with another is made afresh.
build="$root/build/release"
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -Eq '^CMAKE_CXX_COMPILER:FILEPATH=.*/clang\+\+$' "$build/CMakeCache.txt"; then
    echo "run: $build was configured with another compiler than clang++; configuring it afresh"
    rm -rf "$build"
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESH_BUILD_BENCH=ON \
    -DKESH_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

echo
echo "Built in '$build':"
find "$build" -maxdepth 3 -type f \( -name 'libVeApi.so' -o -name 'VeApiExample' -o -name 'Vespane' \) -printf '  %p\n' | sort
echo "Benchmarks in '$build/bench/'. The example program and benchmarks that open a TCP output"
echo "broadcast: run them only through scripts/in-private-network.sh."
[[ $build_only -eq 1 ]] && exit 0

viewer="$build/viewer/app/Vespane"
echo
if [[ -n "${DISPLAY:-}" ]]; then
    echo "Starting the viewer on display $DISPLAY (Ctrl-C quits)."
    exec bash "$root/scripts/in-private-network.sh" "$viewer" "$@"
fi
exec bash "$root/scripts/in-private-network.sh" bash "$root/scripts/with-xvfb.sh" \
    bash "$root/scripts/run-on-virtual-display.sh" "$build/screenshots/latest.png" "$viewer" "$@"
