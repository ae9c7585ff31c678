#!/usr/bin/env bash
# The frame a window manager draws round the window has no maximise box. Under
# openbox that cannot be shown (it keeps a disabled slot beside any minimise
# box, and it keeps minimise on every dialog), so this runs xfwm4, which draws
# just the buttons a window allows. Its title layout is set to the maximise
# box alone: any button in the title is then that box. A resizable window
# (xmessage) beside ours shows the check finds one where there is one.
#
#   maximise_box_test.sh PROGRAM       (exit 77: a tool is missing, skipped)
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${Q4M_IN_SESSION:-} ]]; then
    command -v dbus-run-session >/dev/null 2>&1 || { echo "SKIP: dbus-run-session is missing"; exit 77; }
    exec env Q4M_IN_SESSION=1 dbus-run-session -- bash "$0" "$@"
fi
source "$here/x_session.sh"
require_tools Xvfb xfwm4 xprop xwininfo xdotool xmessage

export XDG_CONFIG_HOME=$XDG_RUNTIME_DIR/config
mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfwm4.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="button_layout" type="string" value="|M"/>
  </property>
</channel>
XML
start_x 1024x768
start_window_manager xfwm4

QT_QPA_PLATFORM=xcb "$program" >/dev/null 2>&1 &
started $!
xmessage -geometry 200x100+10+10 "resizable" >/dev/null 2>&1 &
started $!
window_of() { xdotool search --onlyvisible --name "$1" | head -n 1; }
framed() { [[ -n $(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p') ]]; }
until_true "the window did not appear" window_of 'Updater$'
until_true "xmessage did not appear" window_of '^xmessage$'
ours=$(window_of 'Updater$')
control=$(window_of '^xmessage$')
until_true "the manager did not frame the window" framed "$ours"
until_true "the manager did not frame xmessage" framed "$control"

# The title's buttons: the frame's shown children as tall as the caption and
# about as wide (its corners are narrower, its label wider).
buttons_in_title() {
    local frame caption
    frame=$(xwininfo -id "$1" -tree | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')
    caption=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | cut -d, -f3 | tr -d ' ')
    xwininfo -id "$frame" -children | awk '/^ +0x/ {print $1}' | while read -r id; do
        xwininfo -id "$id" | awk -v c="$caption" '/Width:/ {w = $2} /Height:/ {h = $2}
            /Map State: IsViewable/ {v = 1}
            END {if (v && h == c && 2 * w >= c && 2 * w <= 3 * c) print "button"}'
    done | wc -l
}
# The manager lays the title out once it has the window's hints; the control
# shows when that is done.
control_has_its_box() { (($(buttons_in_title "$control") == 1)); }
until_true "xmessage's frame shows no maximise box" control_has_its_box
count=$(buttons_in_title "$ours")
actions=$(xprop -id "$ours" _NET_WM_ALLOWED_ACTIONS)
if ((count != 0)) || grep -q MAXIMIZE <<<"$actions"; then
    echo "FAIL: the frame shows $count maximise box(es); $actions"
    exit 1
fi
echo "PASS: no maximise box on the window's frame (xmessage beside it has one)"
