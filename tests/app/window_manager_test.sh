#!/usr/bin/env bash
# The window under a real window manager (openbox on a virtual X server of its
# own): the manager offers no maximise for it, and a request to maximise it
# anyway, or a press on the frame's maximise slot, leaves it as it was; three copies open a caption's height apart,
# right and down from the first, which is centred, all on the screen. What a
# manager offers follows from what the window asks for (its size hints and
# its Motif hints), and where a copy lands from the frame the manager puts
# round it, which only a manager can show.
#
#   window_manager_test.sh PROGRAM     (exit 77: a tool is missing, skipped)
set -euo pipefail
program=$1
source "$(dirname "$0")/x_session.sh"
require_tools Xvfb openbox xprop xwininfo wmctrl xdotool
start_x 1024x768
start_window_manager

# Copy N's caption ends in " (N)", the first's in "Updater".
caption() { (($1 == 1)) && echo "Updater\$" || echo "Updater \\($1\\)\$"; }
window_of() { xdotool search --onlyvisible --name "$(caption "$1")" | head -n 1; }
# The frame's extents (left right top bottom), once the manager has framed it.
extents_of() {
    local extents
    extents=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')
    [[ -n $extents ]] && tr , ' ' <<<"$extents"
}
# The frame's top-left corner and the caption's height.
frame_of() {
    local left top x y
    read -r left _ top _ < <(extents_of "$1") || return 1
    x=$(xwininfo -id "$1" | sed -n 's/.*Absolute upper-left X: *//p')
    y=$(xwininfo -id "$1" | sed -n 's/.*Absolute upper-left Y: *//p')
    echo "$((x - left)) $((y - top)) $top"
}

for copy in 1 2 3; do
    QT_QPA_PLATFORM=xcb "$program" >/dev/null 2>&1 &
    started $!
    until_true "copy $copy did not appear" window_of "$copy"
done
window=$(window_of 1)

# --- No maximise -------------------------------------------------------------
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
# The frame: openbox keeps a slot for every button of its title layout that
# lies beyond a button shown (here maximise, beside minimise), drawn but
# disabled. Pressing it must leave the window as it was. The title's buttons
# are its small square windows, close the rightmost and maximise next to it.
frame=$(xwininfo -id "$window" -tree | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')
buttons=()
while read -r id size abs; do
    [[ $(xwininfo -id "$id") == *IsViewable* ]] && buttons+=("${abs#+} $id")
done < <(xwininfo -id "$frame" -tree | awk '{
    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, g, /[x+]/)
        if (g[1] == g[2] && g[1] < 24) print $1, $i, $(i + 1) } }')
if ((${#buttons[@]} < 2)); then
    echo "FAIL: no buttons found in the title of frame $frame"
    exit 1
fi
maximise=$(printf '%s\n' "${buttons[@]}" | sort -n | tail -n 2 | head -n 1 | cut -d' ' -f2)
eval "$(xwininfo -id "$maximise" | awk '/Absolute upper-left X/ {print "bx=" $4}
    /Absolute upper-left Y/ {print "by=" $4} /Width/ {print "bw=" $2}')"
xdotool mousemove $((bx + bw / 2)) $((by + bw / 2)) click 1
# As above: a request whose effect shows, handled after the press.
wmctrl -i -r "$window" -b remove,above
until_true "the manager did not handle the request after the press" \
    bash -c "! xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE"
state=$(xprop -id "$window" _NET_WM_STATE)
after=$(xdotool getwindowgeometry "$window" | grep Geometry)
if grep -q "MAXIMIZED" <<<"$state" || [[ $before != "$after" ]]; then
    echo "FAIL: pressing the frame's maximise slot maximised the window ($before -> $after)"
    exit 1
fi
echo "PASS: no maximise offered or taken, by request or by the frame ($before)"

# --- Copies cascade ----------------------------------------------------------
# A copy places itself again once its frame is known: wait until each stands
# where it should rather than reading it once.
until_true "copy 1 has no frame" extents_of "$window"
read -r left right top bottom < <(extents_of "$window")
frame_w=$(($(xwininfo -id "$window" | awk '/Width:/ {print $2}') + left + right))
frame_h=$(($(xwininfo -id "$window" | awk '/Height:/ {print $2}') + top + bottom))
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
read -r x1 y1 step < <(frame_of "$window")
for copy in 2 3; do
    want="$((x1 + (copy - 1) * step)) $((y1 + (copy - 1) * step)) $step"
    placed() { [[ $(frame_of "$(window_of "$copy")") == "$want" ]]; }
    if ! (until_true "" placed); then
        echo "FAIL: copy $copy's frame at $(frame_of "$(window_of "$copy")"), not $want" \
            "(copy 1 at $x1 $y1)"
        exit 1
    fi
done
# Copy 1 centred (within a pixel of rounding), the last one still on the screen.
x3=$((x1 + 2 * step)) y3=$((y1 + 2 * step))
off_centre_x=$((2 * x1 - (screen_w - frame_w))) off_centre_y=$((2 * y1 - (screen_h - frame_h)))
if ((off_centre_x < -2 || off_centre_x > 2 || off_centre_y < -2 || off_centre_y > 2)); then
    echo "FAIL: copy 1's ${frame_w}x$frame_h frame at $x1,$y1 is not centred on ${screen_w}x$screen_h"
    exit 1
fi
if ((x3 + frame_w > screen_w || y3 + frame_h > screen_h)); then
    echo "FAIL: copy 3's frame at $x3,$y3 leaves the screen"
    exit 1
fi
echo "PASS: copies at $x1,$y1 and $step pixels (the caption) right and down each"
