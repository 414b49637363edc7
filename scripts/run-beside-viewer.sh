#!/usr/bin/env bash
# Runs a program of yours in the private network namespace of the viewer that scripts/run.sh
# started, where the viewer's discovery finds it: a program started as usual runs in the
# host's network, which the viewer does not see. The namespace is found through the file
# build/release/viewer-network that run.sh keeps while its viewer runs (its process ID and
# namespace); the program joins it only when the namespace has no other interface than
# loopback, so nothing it sends leaves this machine either. Needs root, as run.sh does.
#
#   scripts/run-beside-viewer.sh PROGRAM [ARG...]
#
# The program runs in the current folder with the current environment; its exit status is
# this script's.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
record="$root/build/release/viewer-network"

if [[ $# -eq 0 ]]; then
    echo "usage: scripts/run-beside-viewer.sh PROGRAM [ARG...]" >&2
    exit 2
fi

pid=""
namespace=""
if ! read -r pid namespace 2>/dev/null <"$record"; then
    echo "run-beside-viewer: no viewer started by scripts/run.sh is running ('$record' is missing)." >&2
    exit 1
fi
# The process ID alone may name another process by now: its namespace must be the one noted.
# The namespace is held open from here on, so that the one checked is the one joined.
if [[ ! "$pid" =~ ^[0-9]+$ ]] || ! { exec 3<"/proc/$pid/ns/net"; } 2>/dev/null ||
    [[ "$(readlink /proc/self/fd/3)" != "$namespace" ]]; then
    echo "run-beside-viewer: the viewer that scripts/run.sh started has ended." >&2
    exit 1
fi
if [[ "$namespace" == "$(readlink /proc/self/ns/net)" ]]; then
    echo "run-beside-viewer: the viewer runs in this network already; start the program as usual." >&2
    exit 1
fi
if [[ $EUID -ne 0 ]]; then
    echo "run-beside-viewer: joining the viewer's network namespace needs root, as scripts/run.sh did." >&2
    exit 1
fi
interfaces=$(nsenter --net=/proc/self/fd/3 ip -o link show | awk -F': ' '{ print $2 }')
if [[ "$interfaces" != "lo" ]]; then
    echo "run-beside-viewer: the viewer's network namespace has other interfaces than loopback (${interfaces//$'\n'/ }); not joining it." >&2
    exit 1
fi
# The program gets no copy of the namespace's descriptor.
exec nsenter --net=/proc/self/fd/3 -- bash -c 'exec "$@" 3<&-' run-beside-viewer "$@"
