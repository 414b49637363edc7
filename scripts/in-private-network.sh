#!/usr/bin/env bash
# Runs a command inside a fresh network namespace whose only interface is loopback, so
# nothing it sends (discovery broadcasts included) can leave this machine, and fixed
# ports never collide with the host's.
#
#   scripts/in-private-network.sh [--host-network] [--record FILE] COMMAND [ARG...]
#
# Where no namespace can be made (no root, no user namespaces) it says so and stops;
# --host-network runs the command in the host's network instead, on the caller's word.
# --record writes the command's process ID and its namespace ("net:[...]") into FILE, so that
# another program can join the namespace while the command runs (scripts/run-beside-viewer.sh
# does); the caller removes the file once the command has ended. In the host's network nothing
# is written.
set -euo pipefail

host_network=0
record=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --host-network) host_network=1; shift ;;
        --record) record=$2; shift 2 ;;
        *) break ;;
    esac
done

if [[ $host_network -eq 1 ]]; then
    echo "in-private-network: running in the host's network as asked: '$*'" >&2
    export KESH_HOST_NETWORK=1
    exec "$@"
fi

if ! unshare --net true 2>/dev/null; then
    echo "in-private-network: cannot create a private network namespace (needs root or user namespaces)." >&2
    echo "in-private-network: refusing to run '$*' in the host's network; pass --host-network to do so anyway." >&2
    exit 1
fi
# The shell inside becomes the command (exec), so its process ID is the command's.
exec unshare --net bash -c '
    ip link set lo up || exit 1
    if [[ -n "$1" ]]; then
        echo "$$ $(readlink /proc/$$/ns/net)" >"$1.partial" && mv -f "$1.partial" "$1"
    fi
    shift
    exec "$@"' in-private-network "$record" "$@"
