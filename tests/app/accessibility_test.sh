#!/usr/bin/env bash
# What a screen reader finds of the window, in English and in Japanese: the
# window started on a virtual X server with the accessibility bus of a
# private session, its tree read over AT-SPI (role, name and states of every
# control) and compared with the table beside this script.
#
#   accessibility_test.sh PROGRAM      (exit 77: a tool is missing, skipped)
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
launcher=/usr/libexec/at-spi-bus-launcher
[[ -x $launcher ]] || { echo "SKIP: at-spi-bus-launcher is missing"; exit 77; }
# Debian's python3 (gi lives there), not one earlier on PATH.
python=/usr/bin/python3
"$python" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    { echo "SKIP: python3-gi with Atspi 2.0 is missing"; exit 77; }

if [[ -z ${Q4M_IN_SESSION:-} ]]; then
    command -v dbus-run-session >/dev/null 2>&1 || { echo "SKIP: dbus-run-session is missing"; exit 77; }
    # A session bus of the test's own, so that the accessibility bus and
    # registry it starts are the test's too.
    exec env Q4M_IN_SESSION=1 dbus-run-session -- bash "$0" "$@"
fi
source "$here/x_session.sh"
require_tools Xvfb xprop

start_x 1024x768
"$launcher" --launch-immediately >/dev/null 2>&1 &
started $!
name=$(basename "$program")
failed=0
for language in en ja; do
    locale=C.UTF-8
    [[ $language == ja ]] && locale=ja_JP.UTF-8
    LC_ALL=$locale QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb \
        "$program" >/dev/null 2>&1 &
    pid=$!
    started $pid
    tree=$(mktemp)
    # Read until the window is there with its controls filled in (the port
    # lists are filled after the window opens).
    until_true "the $language window did not appear on the accessibility bus" \
        bash -c "'$python' '$here/atspi_tree.py' '$name' >'$tree' && grep -q 'list item' '$tree'"
    expected="$here/accessible_tree.$language.txt"
    if ! diff -u <(grep -v '^#' "$expected") "$tree"; then
        echo "FAIL: the $language tree differs from $expected (- expected, + found)"
        failed=1
    fi
    rm -f "$tree"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
done
((failed)) || echo "PASS: the window's accessible tree in English and Japanese"
exit $failed
