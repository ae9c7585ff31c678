#!/bin/sh
# Runs inside the VM (see usb_run.sh; installed there as /e2e/guest_test.sh,
# which /init starts) with dummy_hcd (full speed), the USB gadget modules,
# snd-usb-audio and snd-seq-midi loaded. Prints "E2E-GUEST: ..." lines for the
# log and one "E2E-RESULT: PASS|FAIL ..." line.
#
# The device is a USB MIDI gadget made through configfs: product "VEXA Q
# Series", one MIDI port each way. q4m-devsim runs behind the gadget's raw
# MIDI device, taking and sending bytes at the rate of USB-MIDI at full speed;
# q4m-updater-cli runs on the host side, through snd-usb-audio, its ports
# chosen by the device's name as a user's would be.
#
#  1. --list shows the USB device, chosen both ways.
#  2. A whole update: the flash equal to the host's reference, no block sent
#     again, the trace complete; its time against the time the bytes take on
#     the wire at that rate.
#  3. The gadget unbound (the cable pulled) mid-flash: the updater ends with a
#     failure (a transfer error or a time-out) within 5 s, at the product's
#     limits: its first send that fails ends the run; nothing reported
#     completed; q4m-devsim sees its device go and keeps the flash as it was
#     left.
#  4. Bound again while a port watcher runs: it is announced and listed both
#     ways; then the update from the flash the cut left: exact again. This one
#     unpaced, as fast as dummy_hcd carries it: the device keeps up with a
#     link far faster than the real one too.
#  5. A line station (--line --count 5) while five units are plugged in one
#     after another, the third unplugged mid-flash: four exact flashes, one
#     failure, each unit reported and recorded once, the slot's figures.
#  6. No "overrun" in the kernel log.
cd /e2e || exit 1
. ./guest_lib.sh

# Bytes per ms per cable at full speed: 16 events of 3 SysEx bytes per 1 ms frame.
rate=48
name="VEXA Q Series"
# Whole updates run with generous time limits (x5): a VM on a busy host may
# stall for a second, and that must not read as a lost message. The unplugged
# run uses the product's: after the cut the updater waits at most for the
# reply in flight (a block's limit), and its next send fails and ends the run.
# Waiting out the limits instead, an erase's reply or (MaxBlockFailures + 1) *
# (block reply + retry pause) for one block (./limits: the values of
# engine/timings.h and engine/plan_walk.h), would take far longer; the hang
# guard allows three times that.
exact_scale=5
cut_scale=1
cut_bound_ms=5000
block_ms="" retry_ms="" erase_ms="" block_failures=""
# shellcheck source=/dev/null # written by usb_run.sh
. ./limits
cut_block_ms=$(awk -v s=$cut_scale -v n="$block_failures" -v b="$block_ms" -v r="$retry_ms" \
    'BEGIN { printf "%d", (n + 1) * (b + r) * s }')
cut_erase_ms=$(awk -v s=$cut_scale -v e="$erase_ms" 'BEGIN { printf "%d", e * s }')
cut_limit_ms=$((cut_block_ms > cut_erase_ms ? cut_block_ms : cut_erase_ms))

mount -t configfs configfs /sys/kernel/config 2>/dev/null
udc=""
for u in /sys/class/udc/*; do [ -e "$u" ] && udc=${u##*/} && break; done
[ -n "$udc" ] || {
    bad "no USB device controller (dummy_hcd)"
    finish
}
[ -c /dev/snd/seq ] || {
    bad "no /dev/snd/seq in the VM"
    finish
}

# --- The gadget ------------------------------------------------------------------
g=/sys/kernel/config/usb_gadget/q4m
if ! {
    mkdir -p $g/strings/0x409 $g/configs/c.1/strings/0x409 $g/functions/midi.usb0 &&
        echo 0x1d6b >$g/idVendor && echo 0x0104 >$g/idProduct &&
        echo Vexa >$g/strings/0x409/manufacturer && echo "$name" >$g/strings/0x409/product &&
        echo 0001 >$g/strings/0x409/serialnumber &&
        echo MIDI >$g/configs/c.1/strings/0x409/configuration &&
        echo 1 >$g/functions/midi.usb0/in_ports && echo 1 >$g/functions/midi.usb0/out_ports &&
        echo QGadget >$g/functions/midi.usb0/id &&
        ln -s $g/functions/midi.usb0 $g/configs/c.1/
}; then
    bad "cannot make the MIDI gadget through configfs"
    finish
fi

# plug: binds the gadget and waits for both sides' cards; sets gcard (the
# gadget's card number). False when they do not come.
plug() {
    echo "$udc" >$g/UDC || return 1
    i=0
    while :; do
        gcard=$(awk '/\[QGadget/ { print $1; exit }' /proc/asound/cards)
        [ -n "$gcard" ] && grep -q "USB-Audio - $name" /proc/asound/cards && return 0
        i=$((i + 1))
        [ $i -gt 100 ] && return 1
        sleep 0.1
    done
}
unplug() { echo "" >$g/UDC; }

# The bytes the gadget's raw MIDI input has taken so far.
received() {
    awk '/^Input/ { input = 1 } input && /Rx bytes/ { print $4; exit }' \
        "/proc/asound/card$gcard/midi0" 2>/dev/null
}
# turns TRACE: the mean time from a block's request to its reply, and from
# that reply to the next request (ms): where an update's time beyond the
# wire's goes.
turns() {
    awk '$2 == ">" { if (replied) { gap += $1 - at; gaps++ } replied = 0; block = $7 == "02"; at = $1 }
         $2 == "<" && block && !replied { turn += $1 - at; turns++; replied = 1; at = $1 }
         END { printf "block to reply %.1f ms, reply to next request %.1f ms", turns ? turn / turns : 0, gaps ? gap / gaps : 0 }' "$1"
}
# wire_ms TRACE: how long the trace's bytes take on the wire at $rate, both ways.
wire_ms() { awk -v rate=$rate '$2 == ">" || $2 == "<" { n += NF - 2 } END { printf "%d", n / rate }' "$1"; }

if ! plug; then
    cat /proc/asound/cards
    bad "the gadget or its host-side card did not appear"
    finish
fi
speed=""
for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/product" 2>/dev/null)" = "$name" ] && speed=$(cat "$d/speed")
done
say "USB: '$name' at $speed Mbit/s; gadget card $gcard; cards:"
sed 's/^/E2E-GUEST:   /' /proc/asound/cards
[ "$speed" = 12 ] || bad "the link is not full speed (${speed:-no device} Mbit/s)"

# --- 1. What a user sees -------------------------------------------------------------
./q4m-updater-cli --list >/tmp/list.log 2>&1
sed 's/^/E2E-GUEST:   list /' /tmp/list.log
# Each side listed with its raw device and the sequencer's bridge port to it.
if [ "$(grep -c "^  [0-9]*: $name  \[hw:[0-9]*,0,0 [0-9]*:0\]  (chosen)\$" /tmp/list.log)" = 2 ]; then
    ok "--list: '$name' chosen both ways, with its ALSA addresses"
else
    bad "--list: '$name' not chosen both ways with hw:C,0,0 and its sequencer port"
fi

# run_cli NAME SCALE GUARD_S: q4m-updater-cli in the background, its ports
# chosen by the device's name; pid in $cli, start in $t0. The guard only stops
# a hung run (exit 124).
run_cli() {
    run=$1
    rm -f "/tmp/$run.trace"
    t0=$(now_ms)
    timeout "$3" ./q4m-updater-cli --time-scale "$2" --trace "/tmp/$run.trace" \
        >"/tmp/cli-$run.log" 2>&1 &
    cli=$!
}

# exact NAME FLASH RC T0 T1: the checks of a run that must complete.
exact() {
    run=$1 flash=$2 rc=$3
    trace=/tmp/$run.trace
    n=$(blocks "$trace")
    r=$(retries "$trace")
    wire=$(wire_ms "$trace")
    took=$(($5 - $4))
    say "$run: $(tail -n 1 "/tmp/devsim-$run.log")"
    say "$run: mean turns: $(turns "$trace")"
    pct=$(((took - wire) * 100 / wire))
    [ $pct -ge 0 ] && pct=+$pct
    what="$run update $(secs "$4" "$5") s against $(secs 0 "$wire") s on the wire at $rate B/ms"
    what="$what ($pct%), $n blocks, $r sent again"
    if [ "$rc" -ne 0 ]; then
        tail -n 5 "/tmp/cli-$run.log" | sed 's/^/E2E-GUEST:   cli /'
        bad "$what: q4m-updater-cli exit $rc"
    elif ! cmp -s "$flash" expected.bin; then
        bad "$what: flash differs from the reference"
    elif [ "$r" -ne 0 ]; then
        show_retries "$trace"
        bad "$what: blocks sent again on a fault-free link"
    elif [ "$(ended "$trace")" != yes ]; then
        tail -n 3 "$trace" | sed 's/^/E2E-GUEST:   trace /'
        bad "$what: the trace does not end with the end request acknowledged"
    elif ! grep -q " 0 input overruns, 0 partial" "/tmp/devsim-$run.log"; then
        bad "$what: the device lost bytes"
    else
        ok "$what, flash identical, trace complete"
    fi
}

# exact_run NAME: the update against the q4m-devsim just started, which must
# complete exact; its flash is /tmp/NAME.bin.
exact_run() {
    run_cli "$1" $exact_scale 200
    wait $cli
    rc=$?
    t1=$(now_ms)
    stop_devsim
    exact "$1" "/tmp/$1.bin" $rc "$t0" "$t1"
}

paced="--rawmidi hw:$gcard,0 --pace-bytes-per-ms $rate"

# --- 2. A whole update -------------------------------------------------------------------
# shellcheck disable=SC2086 # paced is words
if start_devsim /tmp/devsim-usb.log $paced --flash-out /tmp/usb.bin --exit-after-end; then
    exact_run usb
else
    bad "usb: q4m-devsim did not start on hw:$gcard,0"
fi

# --- 3. Unplugged mid-flash ------------------------------------------------------------------
# shellcheck disable=SC2086
if start_devsim /tmp/devsim-cut.log $paced --flash-out /tmp/cut.bin; then
    # The count goes on from the runs before.
    base=$(received)
    run_cli cut $cut_scale $((cut_limit_ms * 3 / 1000 + 30))
    # A quarter of the image in: in the middle of a run of block writes,
    # far from an erase (whose reply the updater waits for longer).
    while kill -0 $cli 2>/dev/null && [ $(($(received) - base)) -lt 220000 ]; do sleep 0.1; done
    cut_at=$(($(received) - base))
    tu=$(now_ms)
    unplug
    wait $cli
    rc=$?
    t1=$(now_ms)
    stop_devsim
    say "cut: $(tail -n 1 /tmp/devsim-cut.log)"
    message=$(grep -v "Data transmit" /tmp/cli-cut.log | tail -n 1 | sed 's/^[0-9]*\/[0-9]* //')
    written=$(sed -n 's/.* \([0-9]*\) blocks written.*/\1/p' /tmp/devsim-cut.log)
    failed_sends=$(grep -c "^# the send above failed" /tmp/cut.trace)
    what="unplugged after $cut_at bytes, ${written:-?} blocks written: q4m-updater-cli exit $rc"
    what="$what $(secs "$tu" "$t1") s later (limits at x$cut_scale: a block $(secs 0 "$cut_block_ms") s,"
    what="$what an erase $(secs 0 "$cut_erase_ms") s),"
    what="$what '$message', $failed_sends sends failed"
    if [ "$rc" -ne 1 ]; then
        tail -n 5 /tmp/cli-cut.log | sed 's/^/E2E-GUEST:   cli /'
        bad "$what (1 wanted; 124: stopped by the hang guard)"
    elif [ $((t1 - tu)) -gt $cut_bound_ms ]; then
        bad "$what: the failure came more than $(secs 0 $cut_bound_ms) s after the unplug"
    elif grep -q "completed" /tmp/cli-cut.log; then
        bad "$what: reported completed"
    elif ! grep -q -e "Transfer error" -e "Time out error" /tmp/cli-cut.log; then
        tail -n 5 /tmp/cli-cut.log | sed 's/^/E2E-GUEST:   cli /'
        bad "$what: no transfer error or time-out reported"
    elif ! grep -q "device gone" /tmp/devsim-cut.log; then
        bad "$what: q4m-devsim did not see its device go"
    elif [ ! -s /tmp/cut.bin ] || cmp -s /tmp/cut.bin expected.bin; then
        bad "$what: the device's flash is not a cut one"
    else
        ok "$what"
    fi
else
    bad "cut: q4m-devsim did not start on hw:$gcard,0"
fi

# --- 4. Plugged in again, found, and recovered -----------------------------------------------
./q4m-alsa-roundtrip await "$name" 60 >/tmp/await.log 2>&1 &
watcher=$!
i=0
while ! grep -q watching /tmp/await.log && kill -0 $watcher 2>/dev/null && [ $i -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
done
plug || bad "the gadget did not come back"
wait $watcher
rc=$?
say "$(tail -n 1 /tmp/await.log)"
if [ $rc -eq 0 ]; then
    ok "plugged in again: announced and listed both ways"
else
    bad "plugged in again: not seen by the port watcher"
fi
if [ -s /tmp/cut.bin ] && start_devsim /tmp/devsim-recovery.log --rawmidi "hw:$gcard,0" \
    --flash-in /tmp/cut.bin --flash-out /tmp/recovery.bin --exit-after-end; then
    exact_run recovery
else
    bad "recovery: no cut flash, or q4m-devsim did not start on hw:$gcard,0"
fi

# --- 5. A line station ------------------------------------------------------------
# Each unit is the gadget bound with a fresh q4m-devsim behind it (unpaced);
# unit 3 is pulled after a quarter of its image. The station runs throughout.
unplug
sleep 1
line_history=/tmp/line-history.log
Q4M_HISTORY_FILE=$line_history timeout 900 ./q4m-updater-cli --line --count 5 --json \
    --time-scale $exact_scale >/tmp/line.json 2>/tmp/line.err &
station=$!
results() { grep -c '"event":"result"' /tmp/line.json; }
for unit in 1 2 3 4 5; do
    plug || {
        bad "line: unit $unit: the gadget did not come back"
        break
    }
    until_end=--exit-after-end
    [ $unit = 3 ] && until_end=""
    # shellcheck disable=SC2086 # until_end is a word or none
    start_devsim /tmp/devsim-line$unit.log --rawmidi "hw:$gcard,0" \
        --flash-out /tmp/line$unit.bin $until_end || bad "line: unit $unit: q4m-devsim did not start"
    if [ $unit = 3 ]; then
        base=$(received)
        i=0
        while [ $(($(received) - base)) -lt 220000 ] && [ $i -lt 1200 ]; do
            i=$((i + 1))
            sleep 0.1
        done
        unplug
    fi
    # The unit's result, as soon as it has ended (the hang guard: 10 min).
    i=0
    while [ "$(results)" -lt $unit ] && kill -0 $station 2>/dev/null && [ $i -lt 6000 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    [ $unit = 3 ] || unplug
    stop_devsim
    sleep 0.5
done
wait $station
rc=$?
completed=$(grep '"event":"result"' /tmp/line.json | grep -c '"result":"completed"')
failed_unit=$(grep '"event":"result"' /tmp/line.json | grep -v '"result":"completed"' |
    sed -n 's/.*"unit":\([0-9]*\).*/\1/p')
recorded=$(grep -c -v '^#' $line_history 2>/dev/null)
all=$(grep '"event":"slot"' /tmp/line.json | grep '"slot":"all"')
what="line: 5 units, $completed completed, unit ${failed_unit:-none} failed, $recorded recorded, exit $rc"
say "line: $all"
exact_flashes=0
for unit in 1 2 4 5; do cmp -s /tmp/line$unit.bin expected.bin && exact_flashes=$((exact_flashes + 1)); done
if [ $rc -ne 1 ] || [ "$(results)" -ne 5 ] || [ "$completed" -ne 4 ] || [ "$failed_unit" != 3 ]; then
    tail -n 5 /tmp/line.err | sed 's/^/E2E-GUEST:   station /'
    bad "$what (1 wanted, 4 completed, unit 3 failed)"
elif [ "$recorded" -ne 5 ]; then
    bad "$what: the history holds $recorded runs, not 5"
elif [ $exact_flashes -ne 4 ]; then
    bad "$what: $exact_flashes of 4 flashes exact"
elif ! echo "$all" | grep -q '"failures":1,.*"units":5'; then
    bad "$what: the figures do not say 5 units, 1 failure"
else
    ok "$what, 4 flashes exact, figures right"
fi

# --- 6. Kernel log ----------------------------------------------------------------
if dmesg | grep -i -q overrun; then
    dmesg | grep -i overrun | head -n 5 | sed 's/^/E2E-GUEST:   dmesg /'
    bad "a MIDI buffer overran (kernel log)"
else
    ok "no overrun in the kernel log"
fi
finish
