#!/usr/bin/env bash
# Runs a command with a virtual X server of its own (Xvfb): the server takes the first free
# display number, listens on no TCP port and has one 1280x800 screen at 24 bits; DISPLAY
# names it for the command, and the server is stopped by its PID when the command ends,
# whatever its outcome. The server and the window manager run in a session of their own
# (setsid), so that a terminal's Ctrl-C, which reaches the whole foreground process group,
# reaches the command alone: a viewer that quits on it still has its display while it saves
# its settings. The window tests need it; a window test without a display fails.
#
# With KESH_SCREEN_SCALE=2 in the environment the screen is a high-density one: 3840x2160 at
# 192 dots per inch, with "Xft.dpi: 192" in the server's resources (xrdb), which is where
# JUCE reads the scale of its windows from; any other value than 1 or 2 is refused.
#
# With --window-manager, or with KESH_WINDOW_MANAGER=openbox in the environment (which the
# command and the servers it starts in turn inherit), a window manager manages the screen
# as on a desktop: Openbox, with its default settings (click to focus, decorated windows);
# the command starts once it manages the screen, and it is stopped by its PID before the
# server.
#
#   scripts/with-xvfb.sh [--window-manager] COMMAND [ARG...]
set -euo pipefail

if [[ "${1:-}" == "--window-manager" ]]; then
    export KESH_WINDOW_MANAGER=openbox
    shift
fi
case "${KESH_WINDOW_MANAGER:-}" in
    "") ;;
    openbox)
        if ! command -v openbox >/dev/null; then
            echo "with-xvfb: openbox is missing (package openbox)." >&2
            exit 1
        fi
        ;;
    *)
        echo "with-xvfb: unknown window manager '$KESH_WINDOW_MANAGER' in KESH_WINDOW_MANAGER (known: openbox)." >&2
        exit 1
        ;;
esac

screen=(-screen 0 1280x800x24)
case "${KESH_SCREEN_SCALE:-1}" in
    1) ;;
    2)
        if ! command -v xrdb >/dev/null; then
            echo "with-xvfb: xrdb is missing (package x11-xserver-utils)." >&2
            exit 1
        fi
        screen=(-screen 0 3840x2160x24 -dpi 192)
        ;;
    *)
        echo "with-xvfb: unknown screen scale '$KESH_SCREEN_SCALE' in KESH_SCREEN_SCALE (known: 1, 2)." >&2
        exit 1
        ;;
esac

if ! command -v Xvfb >/dev/null; then
    echo "with-xvfb: Xvfb is missing (package xvfb)." >&2
    exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesh-xvfb.XXXXXX")
xvfb=""
wm=""
stop_xvfb() {
    if [[ -n "$wm" ]]; then
        kill "$wm" 2>/dev/null || true
        wait "$wm" 2>/dev/null || true
    fi
    if [[ -n "$xvfb" ]]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap stop_xvfb EXIT
# Ended by a hang-up or a termination, the script still stops the server (its EXIT trap): the
# traps run once the command, which the signal reaches too, has ended.
trap 'exit 129' HUP
trap 'exit 143' TERM

# Xvfb writes the display number and a newline to the descriptor once it accepts clients.
# Without -noreset it resets whenever its last client leaves, and a test that connects just
# then is refused.
# A background command of a script is no process group leader, so setsid makes the session in
# the process itself: $! is the server's PID.
# The file is there before the server starts, so that the first look finds it, empty.
: >"$scratch/display"
setsid Xvfb -displayfd 3 -nolisten tcp -noreset "${screen[@]}" 3>"$scratch/display" 2>"$scratch/log" &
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

if [[ "${KESH_SCREEN_SCALE:-1}" == 2 ]]; then
    echo "Xft.dpi: 192" | xrdb -nocpp -merge
fi

if [[ -n "${KESH_WINDOW_MANAGER:-}" ]]; then
    # Openbox runs its --startup command once it has taken the screen and adopted its windows.
    # Its settings and caches go to the scratch folder, not to the user's.
    XDG_CONFIG_HOME="$scratch" XDG_CACHE_HOME="$scratch" \
        setsid openbox --sm-disable --startup "touch '$scratch/wm-ready'" >"$scratch/wm-log" 2>&1 &
    wm=$!
    for _ in $(seq 100); do
        [[ ! -e "$scratch/wm-ready" ]] || break
        kill -0 "$wm" 2>/dev/null || break
        sleep 0.1
    done
    if [[ ! -e "$scratch/wm-ready" ]]; then
        echo "with-xvfb: the window manager did not start; its output:" >&2
        cat "$scratch/wm-log" >&2
        exit 1
    fi
fi

"$@"
