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
# (its settings are saved) and then stops the virtual server. Once the viewer is up, it says how
# to run a program of one's own in the viewer's network (scripts/run-beside-viewer.sh).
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
# The viewer's network namespace, for scripts/run-beside-viewer.sh, while the viewer runs.
record="$build/viewer-network"
announcer=""
finish() {
    [[ -z "$announcer" ]] || kill "$announcer" 2>/dev/null || true
    # Another run's viewer may have taken the file over and still run.
    local pid="" namespace=""
    read -r pid namespace 2>/dev/null <"$record" || true
    if [[ -z "$pid" || "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$namespace" ]]; then
        rm -f "$record"
    fi
}
trap finish EXIT

# Says how to run a program of one's own beside the viewer once the viewer's log tells that
# it is up (the log of this start: written after it began).
announce_when_up() {
    local log="${XDG_DATA_HOME:-$HOME/.local/share}/keshsoft/Vespane/log.log" started
    started=$(date +%s)
    for _ in $(seq 1200); do
        sleep 0.5
        [[ -f "$record" && -f "$log" ]] || continue
        (($(stat -c %Y "$log") >= started)) || continue
        grep -q "Application initialization succeeded." "$log" || continue
        echo
        echo "The viewer is up. To profile a program of yours, run it in the viewer's private network,"
        echo "where its discovery finds it (see \"Profile your own program\" in README.md):"
        echo "  bash scripts/run-beside-viewer.sh PROGRAM [ARG...]"
        echo
        return
    done
}
announce_when_up &
announcer=$!

echo
status=0
if [[ -n "${DISPLAY:-}" ]]; then
    echo "Starting the viewer on display $DISPLAY (Ctrl-C quits)."
    bash "$root/scripts/in-private-network.sh" --record "$record" "$viewer" "$@" || status=$?
else
    bash "$root/scripts/in-private-network.sh" --record "$record" bash "$root/scripts/with-xvfb.sh" \
        bash "$root/scripts/run-on-virtual-display.sh" "$build/screenshots/latest.png" "$viewer" "$@" || status=$?
fi
exit $status
