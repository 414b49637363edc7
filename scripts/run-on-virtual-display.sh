#!/usr/bin/env bash
# Runs a program on the virtual display that scripts/with-xvfb.sh made (DISPLAY), prints the
# display, and writes a screenshot of the screen to SCREENSHOT every 5 s while the program
# runs. Ctrl-C (or SIGTERM) is passed on to the program, which quits cleanly; its exit status
# is this script's.
#
#   scripts/run-on-virtual-display.sh SCREENSHOT PROGRAM [ARG...]
set -uo pipefail

screenshot=$1
shift
mkdir -p "$(dirname "$screenshot")"
echo "The viewer runs on the virtual display $DISPLAY; a screenshot every 5 s goes to '$screenshot'."
echo "Ctrl-C quits."

"$@" &
program=$!
stop_program() { kill -INT "$program" 2>/dev/null || true; }
trap stop_program INT TERM

take_screenshot() {
    # Written beside the target and renamed, so that a viewer of the file never sees half of it.
    local partial="$screenshot.partial.png"
    if xwd -root -silent | convert xwd:- "png:$partial" 2>/dev/null; then
        mv -f "$partial" "$screenshot"
    else
        rm -f "$partial"
    fi
}

while kill -0 "$program" 2>/dev/null; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.5
    done
    kill -0 "$program" 2>/dev/null && take_screenshot
done
wait "$program"
status=$?
# A wait cut short by the trapped signal returns above 128 while the program still ends.
while kill -0 "$program" 2>/dev/null; do
    wait "$program"
    status=$?
done
exit $status
