#!/usr/bin/env bash
# The window under a real window manager (openbox on a virtual X server of its
# own): the manager offers no maximise for it, and a request to maximise it
# anyway leaves it as it was. What a manager offers follows from what the
# window asks for (its size hints and its Motif hints), which only a manager
# can show.
#
#   window_manager_test.sh PROGRAM     (exit 77: a tool is missing, skipped)
set -euo pipefail
program=$1
for tool in Xvfb openbox xprop wmctrl xdotool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing"; exit 77; }
done

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# Polls a condition for up to 30 s: the bound of a hang, not of the machine's speed.
until_true() {
    local what=$1
    shift
    for _ in $(seq 300); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "FAIL: $what"
    exit 1
}

# The server picks a free display itself and names it once it listens; it
# must not reset when a client leaves (a probe's), or the next client may
# find it gone for a moment.
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
pids+=($!)
read -r -t 30 number <"$fifo" || { echo "FAIL: the X server did not start"; exit 1; }
rm -f "$fifo"
export DISPLAY=:$number
until_true "the X server did not start" xprop -root
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
until_true "openbox did not take the screen" bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"

QT_QPA_PLATFORM=xcb "$program" >/dev/null 2>&1 &
pids+=($!)
until_true "the window did not appear" xdotool search --onlyvisible --name "Updater"
window=$(xdotool search --onlyvisible --name "Updater" | head -n 1)
until_true "the manager set no allowed actions" \
    bash -c "xprop -id $window _NET_WM_ALLOWED_ACTIONS | grep -q _NET_WM_ACTION_CLOSE"

actions=$(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS)
if grep -q "MAXIMIZE" <<<"$actions"; then
    echo "FAIL: the manager offers maximise: $actions"
    exit 1
fi
before=$(xdotool getwindowgeometry "$window" | grep Geometry)

# Maximise asked for all the same; then a second request whose effect shows,
# handled after the first by a manager that handles them in order.
wmctrl -i -r "$window" -b add,maximized_vert,maximized_horz
wmctrl -i -r "$window" -b add,above
until_true "the manager did not handle the requests" \
    bash -c "xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE"
state=$(xprop -id "$window" _NET_WM_STATE)
after=$(xdotool getwindowgeometry "$window" | grep Geometry)
if grep -q "MAXIMIZED" <<<"$state" || [[ $before != "$after" ]]; then
    echo "FAIL: the window was maximised ($before -> $after; $state)"
    exit 1
fi
echo "PASS: no maximise offered or taken ($before)"
