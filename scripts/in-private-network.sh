#!/usr/bin/env bash
# Runs a command inside a fresh network namespace whose only interface is loopback, so
# nothing it sends (discovery broadcasts included) can leave this machine, and fixed
# ports never collide with the host's.
#
#   scripts/in-private-network.sh [--host-network] COMMAND [ARG...]
#
# Where no namespace can be made (no root, no user namespaces) it says so and stops;
# --host-network runs the command in the host's network instead, on the caller's word.
set -euo pipefail

if [[ "${1:-}" == "--host-network" ]]; then
    shift
    echo "in-private-network: running in the host's network as asked: '$*'" >&2
    export KESH_HOST_NETWORK=1
    exec "$@"
fi

if ! unshare --net true 2>/dev/null; then
    echo "in-private-network: cannot create a private network namespace (needs root or user namespaces)." >&2
    echo "in-private-network: refusing to run '$*' in the host's network; pass --host-network to do so anyway." >&2
    exit 1
fi
exec unshare --net bash -c 'ip link set lo up && exec "$@"' in-private-network "$@"
