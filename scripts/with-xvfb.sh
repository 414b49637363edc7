#!/usr/bin/env bash
# Runs a command with a virtual X server of its own (Xvfb): the server takes the first free
# display number, listens on no TCP port and has one 1280x800 screen at 24 bits; DISPLAY
# names it for the command, and the server is stopped by its PID when the command ends,
# whatever its outcome. The window tests need it; a window test without a display fails.
#
#   scripts/with-xvfb.sh COMMAND [ARG...]
set -euo pipefail

if ! command -v Xvfb >/dev/null; then
    echo "with-xvfb: Xvfb is missing (package xvfb)." >&2
    exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesh-xvfb.XXXXXX")
xvfb=""
stop_xvfb() {
    if [[ -n "$xvfb" ]]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap stop_xvfb EXIT

# Xvfb writes the display number and a newline to the descriptor once it accepts clients.
# Without -noreset it resets whenever its last client leaves, and a test that connects just
# then is refused.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$scratch/display" 2>"$scratch/log" &
xvfb=$!
display=""
for _ in $(seq 100); do
    # `read` succeeds only on a whole line.
    if read -r display <"$scratch/display"; then break; fi
    display=""
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
if [[ -z "$display" ]]; then
    echo "with-xvfb: Xvfb did not start; its output:" >&2
    cat "$scratch/log" >&2
    exit 1
fi

export DISPLAY=":$display"
"$@"
