# Sourced by the window's tests that need a real X server: a virtual one of
# the test's own, a window manager on it, and the processes started cleaned
# up on exit. Each bound below is that of a hang, not of the machine's speed.
#
#   require_tools TOOL...      exit 77 (skipped) when one is missing
#   start_x [WIDTHxHEIGHT]     Xvfb on a free display; exports DISPLAY
#   start_window_manager [xfwm4]
#                              openbox (or xfwm4), once it has taken the screen
#   started PID                killed on exit
#   until_true WHAT CMD...     polls CMD for up to 60 s, fails with WHAT

x_session_pids=()
x_session_cleanup() {
    local pid
    for pid in "${x_session_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$XDG_RUNTIME_DIR"
}
trap x_session_cleanup EXIT

# The window's copies number themselves through locks in the runtime folder:
# one of the test's own, so that copies of other tests (or a user's) running
# meanwhile take none of its numbers. Runs go to a history of its own too.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR Q4M_HISTORY_FILE=$XDG_RUNTIME_DIR/history.log

started() { x_session_pids+=("$1"); }

require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing"; exit 77; }
    done
}

until_true() {
    local what=$1 deadline=$((SECONDS + 60))
    shift
    while ((SECONDS < deadline)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "FAIL: $what"
    exit 1
}

# The server picks a free display itself and names it once it listens; it
# must not reset when a client leaves (a probe's), or the next client may
# find it gone for a moment.
start_x() {
    local fifo number
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "${1:-1024x768}x24" -nolisten tcp -noreset 3>"$fifo" \
        >/dev/null 2>&1 &
    started $!
    read -r -t 60 number <"$fifo" || { echo "FAIL: the X server did not start"; exit 1; }
    rm -f "$fifo"
    export DISPLAY=:$number
    until_true "the X server did not start" xprop -root
}

# xfwm4 reads its settings from $XDG_CONFIG_HOME through a daemon the session
# bus starts with the bus's own environment, so the bus is told that folder;
# the bus must be the test's own (dbus-run-session), so that the daemon ends
# with the test. It draws no compositing effects.
start_window_manager() {
    local manager=${1:-openbox}
    case $manager in
    openbox) openbox --sm-disable >/dev/null 2>&1 & ;;
    xfwm4)
        dbus-update-activation-environment XDG_CONFIG_HOME
        NO_AT_BRIDGE=1 xfwm4 --compositor=off --sm-client-disable >/dev/null 2>&1 &
        ;;
    esac
    started $!
    until_true "$manager did not take the screen" \
        bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
}
