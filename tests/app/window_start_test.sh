#!/usr/bin/env bash
# A window program started where it cannot open its window, or with words it
# does not know: one line of its own and a documented status, never Qt's
# abort (134) or a window opened regardless.
#
#   window_start_test.sh PROGRAM TERMINAL_COMMAND
set -uo pipefail
program=$1 terminal=$2
name=$(basename "$program")
failed=0

# expected status | stderr must contain | arguments
cases=(
    "4|$name: no display to open the window on|"
    "4|run $terminal for the same in a terminal|"
    "2|$name: unknown option '--bogus'; see $name --help|--bogus"
    "2|unknown option '--bogus'|-style fusion --bogus"
    "2|unexpected argument 'now'|now"
    "2|-platform: a value is missing|-platform"
    "0||--version"
    "0||--help"
)
for case in "${cases[@]}"; do
    IFS='|' read -r want text args <<<"$case"
    # No display of any kind, and Qt left to pick its platform as on a desktop.
    err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 \
        "$program" $args 2>&1 >/dev/null)
    status=$?
    lines=$(grep -c . <<<"$err")
    if [[ $status != "$want" || ($want != 0 && $lines != 1) || $err != *"$text"* ]]; then
        echo "FAIL: '$name $args': status $status (want $want), stderr: $err"
        failed=1
    fi
done
# The display named but not there: the line says which.
err=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:999 timeout 60 "$program" 2>&1 >/dev/null)
status=$?
if [[ $status != 4 || $err != *"the display could not be opened (DISPLAY=:999)"* ]]; then
    echo "FAIL: '$name' on DISPLAY=:999: status $status, stderr: $err"
    failed=1
fi
# The help tells the statuses.
if ! "$program" --help | grep -q "4 no display"; then
    echo "FAIL: --help does not name status 4"
    failed=1
fi
((failed)) || echo "PASS: $name without a display and with bad words"
exit $failed
