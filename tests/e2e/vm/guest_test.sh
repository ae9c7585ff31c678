#!/bin/sh
# Runs inside the VM (see run.sh), with snd-seq-dummy ("Midi Through") and
# snd-virmidi loaded. Prints "E2E-GUEST: ..." lines for the log and one
# "E2E-RESULT: PASS|FAIL ..." line.
#
#  1. 8192-byte SysEx through the ALSA backend, out and in: raw MIDI to raw
#     MIDI (two snd-virmidi devices wired back to back) and sequencer to
#     sequencer (Midi Through); and 70000 bytes raw to raw, more than the
#     raw output buffer holds.
#  2. A send to a receiver that never reads, ended by closing the port from
#     another thread. A sequencer port that appears and goes away is
#     announced to the port watcher (the window's hot-plug) both times.
#  3. A device that answers within a millisecond, on the raw side of one
#     snd-virmidi device, to the updater's side on another: the reply to the
#     first request after the input opens must not be lost, in any of many
#     runs, with busy loops on both CPUs.
#  4. A whole update with q4m-updater-cli against q4m-devsim over the raw
#     path (q4m-devsim on raw device 3 of snd-virmidi, the updater on device
#     2, the two wired both ways), and again over the sequencer (the device's
#     own port, chosen by the updater's name rule). Each saved flash must
#     equal the host's reference byte for byte, with no block sent twice; a run
#     with damaged blocks must show its retries (so the count can see them)
#     and still end with the same flash.
#     --list shows the ports' ALSA addresses, and --in/--out take them.
#     Two q4m-updater-cli on one device: the second is refused, naming the
#     first, which updates the device.
#  5. With a ThreadSanitizer build of the round-trip tool (when run.sh found
#     one): 1 and 2 again under it.
#  6. No "overrun" in the kernel log: nothing was dropped by a MIDI buffer.
#  7. Only when run.sh was given a web page (Q4M_E2E_WEB_DIR): the page in
#     the host's headless Chromium, Web MIDI granted, must list q4m-devsim
#     ("VEXA Q Series" on the sequencer); the updater's page then updates
#     it, and the flash q4m-devsim saves must equal the reference. The
#     times Chromium takes are shown.
cd /e2e || exit 1
. ./guest_lib.sh

[ -c /dev/snd/seq ] || {
    bad "no /dev/snd/seq in the VM"
    finish
}
card=$(awk '/VirMIDI/ { print $1; exit }' /proc/asound/cards)
[ -n "$card" ] || {
    bad "snd-virmidi made no card"
    finish
}

./q4m-alsa-roundtrip list >/tmp/ports.txt 2>&1
# The raw ports of the first two virmidi devices (first subdevice each).
raw0=$(sed -n "s/^out *[0-9]*: \(.* $card-0-0\)\$/\1/p" /tmp/ports.txt | head -n 1)
raw1=$(sed -n "s/^in *[0-9]*: \(.* $card-1-0\)\$/\1/p" /tmp/ports.txt | head -n 1)
say "ports: $(wc -l </tmp/ports.txt) listed; raw '$raw0' and '$raw1'"

# --- 1. 8192 bytes each way ---------------------------------------------------
client0=$(sed -n "s/^Client *[0-9]* : \"\(.* $card-0\)\".*/\1/p" /proc/asound/seq/clients | head -n 1)
client1=$(sed -n "s/^Client *[0-9]* : \"\(.* $card-1\)\".*/\1/p" /proc/asound/seq/clients | head -n 1)
if ./q4m-alsa-roundtrip link "$client0" "$client1" >/tmp/link.log 2>&1 &&
    ./q4m-alsa-roundtrip send "$raw0" "$raw1" 8192 >/tmp/rt-raw.log 2>&1; then
    ok "8192 B raw->raw intact"
else
    cat /tmp/link.log /tmp/rt-raw.log
    bad "8192 B raw->raw"
fi
say "$(cat /tmp/rt-raw.log)"
# Longer than the raw output buffer (64 KiB): goes out in pieces, each once
# the buffer is empty, and comes back joined from the receive buffers.
if ./q4m-alsa-roundtrip send "$raw0" "$raw1" 70000 >/tmp/rt-long.log 2>&1; then
    ok "70000 B raw->raw in pieces intact"
else
    bad "70000 B raw->raw in pieces"
fi
say "$(cat /tmp/rt-long.log)"
if ./q4m-alsa-roundtrip send "Midi Through" "Midi Through" 8192 >/tmp/rt-seq.log 2>&1; then
    ok "8192 B seq->seq intact"
else
    bad "8192 B seq->seq"
fi
say "$(cat /tmp/rt-seq.log)"

# --- 2. A stalled send ends on close ----------------------------------------------
if ./q4m-alsa-roundtrip stall >/tmp/stall.log 2>&1; then
    ok "stalled send ended by close"
else
    bad "stalled send not ended by close"
fi
say "$(cat /tmp/stall.log)"
if ./q4m-alsa-roundtrip watch >/tmp/watch.log 2>&1; then
    ok "ports coming and going announced"
else
    bad "ports coming and going not announced"
fi
say "$(cat /tmp/watch.log)"

# --- 3. A reply that comes at once -----------------------------------------------
# The kernel passes raw MIDI input on only once it has been read or polled, and
# drops what comes before. Devices 2 and 3 are wired both ways: the device
# answers on 3, the updater's side opens 2 as for an update, with busy loops on
# both CPUs. Its threads held to one CPU, the input's reader thread tends to
# run last, after the whole request and reply, so a late first look loses
# nearly every reply; on both CPUs now and then.
raw2=$(sed -n "s/^in *[0-9]*: \(.* $card-2-0\)\$/\1/p" /tmp/ports.txt | head -n 1)
client2=$(sed -n "s/^Client *[0-9]* : \"\(.* $card-2\)\".*/\1/p" /proc/asound/seq/clients | head -n 1)
client3=$(sed -n "s/^Client *[0-9]* : \"\(.* $card-3\)\".*/\1/p" /proc/asound/seq/clients | head -n 1)
one_cpu="taskset -c 1"
command -v taskset >/dev/null 2>&1 || one_cpu=""
answers=""
# answered WHERE [COMMAND PREFIX...]
answered() {
    where=$1
    shift
    "$@" ./q4m-alsa-roundtrip answer "$raw2" "hw:$card,3" 100 >/tmp/answer.log 2>&1
    rc=$?
    say "$where: $(cat /tmp/answer.log)"
    figures=$(sed -n 's#^roundtrip: answer: \([0-9]*\) runs, \([0-9]*\) first replies lost.*#\2/\1#p' /tmp/answer.log)
    answers="$answers${answers:+, }${figures:-no figures} $where"
    return $rc
}
if ./q4m-alsa-roundtrip link "$client2" "$client3" >/tmp/answer-link.log 2>&1 &&
    ./q4m-alsa-roundtrip link "$client3" "$client2" >>/tmp/answer-link.log 2>&1; then
    spin() { while :; do :; done; }
    spin &
    spin1=$!
    spin &
    spin2=$!
    # shellcheck disable=SC2086
    answered "on one CPU" $one_cpu
    one=$?
    answered "on two CPUs"
    two=$?
    kill $spin1 $spin2
    wait $spin1 $spin2 2>/dev/null
    if [ $one -eq 0 ] && [ $two -eq 0 ]; then
        ok "replies at once: lost $answers"
    else
        bad "replies at once: lost $answers"
    fi
else
    cat /tmp/answer-link.log
    bad "replies at once: devices 2 and 3 not wired"
fi

# --- 4. Whole updates ---------------------------------------------------------
# update NAME DEVSIM_ARGS none|some CLI_ARGS...  (none|some: the retries expected)
update() {
    name=$1
    devsim_args=$2
    expect=$3
    shift 3
    rm -f "/tmp/$name.bin" "/tmp/$name.trace"
    # shellcheck disable=SC2086
    if ! start_devsim "/tmp/devsim-$name.log" $devsim_args --flash-out "/tmp/$name.bin" --exit-after-end; then
        bad "$name: q4m-devsim did not start"
        return
    fi
    t0=$(now_ms)
    ./q4m-updater-cli "$@" --trace "/tmp/$name.trace" >"/tmp/cli-$name.log" 2>&1
    rc=$?
    t1=$(now_ms)
    stop_devsim
    say "$name: $(tail -n 1 "/tmp/devsim-$name.log")"
    n=$(blocks "/tmp/$name.trace")
    r=$(retries "/tmp/$name.trace")
    if [ $rc -ne 0 ]; then
        tail -n 5 "/tmp/cli-$name.log"
        bad "$name update: q4m-updater-cli exit $rc"
    elif ! cmp -s "/tmp/$name.bin" expected.bin; then
        bad "$name update: flash differs from the reference"
    elif [ "$expect" = none ] && [ "$r" -ne 0 ]; then
        show_retries "/tmp/$name.trace"
        bad "$name update: $r retries on an instant fault-free link"
    elif [ "$expect" = some ] && [ "$r" -eq 0 ]; then
        bad "$name update: no retries seen although blocks were damaged"
    else
        ok "$name update $(secs "$t0" "$t1") s, $n blocks, flash identical, $r retries"
    fi
}

# Generous time limits (x5) on the fault-free runs: an emulated VM on a busy
# host may stall for a second, and that must not read as a lost message. A
# message really lost is still sent again, after 5 s, and counted.
# The raw runs use devices 2 and 3, wired both ways above.
update raw "--rawmidi hw:$card,3" none --in "hw:$card,2,0" --out "hw:$card,2" --time-scale 5
update seq "" none --time-scale 5
update raw-damaged "--rawmidi hw:$card,3 --corrupt 0.05 --seed 7" some \
    --in "$raw2" --out "$raw2" --time-scale 0.1

# --list shows ALSA's addresses: the raw ports' hw:C,D,S (virmidi's sequencer
# side is the other end of its cable, not the same port: no client:port), and
# a sequencer client's port as client:port, which --in/--out then take.
if start_devsim /tmp/devsim-list.log; then
    ./q4m-updater-cli --list >/tmp/list.txt 2>&1
    seq=$(sed -n 's/^  [0-9]*: VEXA Q Series  \[\([0-9]*:[0-9]*\)\]  (chosen)$/\1/p' /tmp/list.txt | head -n 1)
    ./q4m-updater-cli --in "${seq:-none}" --out "${seq:-none}" --time-scale 5 >/tmp/cli-addr.log 2>&1
    rc=$?
    stop_devsim
    if grep -q "^  [0-9]*: .* $card-2-0  \[hw:$card,2,0\]\$" /tmp/list.txt && [ -n "$seq" ] && [ $rc -eq 0 ]; then
        ok "--list shows hw:$card,2,0 and $seq; --in/--out $seq updated the device"
    else
        sed 's/^/E2E-GUEST:   list /' /tmp/list.txt
        tail -n 3 /tmp/cli-addr.log
        bad "ALSA addresses: listed or taken wrongly (sequencer port '${seq}', exit $rc)"
    fi
else
    bad "addresses: q4m-devsim did not start"
fi

# Two devices on the sequencer at once, named as instances 1 and 2: --info
# finds both, --all updates both side by side, each on a client of its own.
rm -f /tmp/all-1.bin /tmp/all-2.bin
rm -rf /tmp/all-traces && mkdir -p /tmp/all-traces
if start_devsim /tmp/devsim-all-1.log --flash-out /tmp/all-1.bin --exit-after-end; then
    first=$devsim
    if start_devsim /tmp/devsim-all-2.log --instance 2 --flash-out /tmp/all-2.bin --exit-after-end; then
        ./q4m-updater-cli --info >/tmp/info.txt 2>&1
        info=$?
        t0=$(now_ms)
        ./q4m-updater-cli --all --time-scale 5 --trace-dir /tmp/all-traces >/tmp/cli-all.log 2>&1
        rc=$?
        t1=$(now_ms)
        stop_devsim
        devsim=$first
        stop_devsim
        found=$(grep -c "3C000200  supported" /tmp/info.txt)
        if [ $info -ne 0 ] || [ "$found" != 2 ]; then
            sed 's/^/E2E-GUEST:   info /' /tmp/info.txt
            bad "--info: exit $info, $found devices of 2"
        elif [ $rc -ne 0 ]; then
            tail -n 8 /tmp/cli-all.log
            bad "--all: q4m-updater-cli exit $rc"
        elif ! cmp -s /tmp/all-1.bin expected.bin || ! cmp -s /tmp/all-2.bin expected.bin; then
            bad "--all: a flash differs from the reference"
        elif [ ! -s /tmp/all-traces/device-1.trace ] || [ ! -s /tmp/all-traces/device-2.trace ]; then
            bad "--all: a trace is missing"
        else
            ok "--info found both devices; --all updated both in $(secs "$t0" "$t1") s, flashes identical"
        fi
    else
        devsim=$first
        stop_devsim
        bad "--all: the second q4m-devsim did not start"
    fi
else
    bad "--all: q4m-devsim did not start"
fi

# One device, two programs: the second finds the device locked by the first,
# sends nothing and exits 3 naming it; the first updates the device whole. A
# slow flash keeps the first run going while the second tries.
rm -f /tmp/two.bin
if start_devsim /tmp/devsim-two.log --program-ms 20 --flash-out /tmp/two.bin --exit-after-end; then
    ./q4m-updater-cli --time-scale 5 >/tmp/cli-two-1.log 2>&1 &
    first_cli=$!
    locks=${XDG_RUNTIME_DIR:-/tmp/q4m-updater-$(id -u)}
    holder="q4m-updater-cli (process $first_cli)"
    i=0
    while ! grep -qs "^$holder\$" "$locks"/device*.lock && [ $i -lt 100 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    ./q4m-updater-cli --time-scale 5 >/tmp/cli-two-2.log 2>&1
    second=$?
    wait $first_cli
    first=$?
    stop_devsim
    if [ $second -ne 3 ] || ! grep -q "in use by $holder" /tmp/cli-two-2.log; then
        cat /tmp/cli-two-2.log
        bad "two programs: the second exited $second without naming '$holder'"
    elif [ $first -ne 0 ] || ! cmp -s /tmp/two.bin expected.bin; then
        tail -n 5 /tmp/cli-two-1.log
        bad "two programs: the first exited $first or its flash differs"
    else
        ok "two programs on one device: the second refused (exit 3, naming $holder), the first updated it"
    fi
else
    bad "two programs: q4m-devsim did not start"
fi

# q4m-devsim saves its flash when stopped by a signal too.
start_devsim /tmp/devsim-signal.log --flash-out /tmp/signalled.bin
kill -TERM $devsim
wait $devsim
if [ "$(wc -c </tmp/signalled.bin 2>/dev/null)" = 1048576 ]; then
    ok "q4m-devsim saved its flash on SIGTERM"
else
    bad "q4m-devsim did not save its flash on SIGTERM"
fi

# --- 5. Under ThreadSanitizer ---------------------------------------------------
if [ -x ./q4m-alsa-roundtrip-tsan ]; then
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
    if ./q4m-alsa-roundtrip-tsan send "$raw0" "$raw1" 8192 >/tmp/tsan.log 2>&1 &&
        ./q4m-alsa-roundtrip-tsan send "Midi Through" "Midi Through" 8192 >>/tmp/tsan.log 2>&1 &&
        ./q4m-alsa-roundtrip-tsan stall >>/tmp/tsan.log 2>&1; then
        ok "ThreadSanitizer: round trips and stalled send clean"
        sed 's/^/E2E-GUEST:   tsan /' /tmp/tsan.log
    else
        head -n 40 /tmp/tsan.log
        bad "ThreadSanitizer run"
    fi
else
    say "no ThreadSanitizer build of the round-trip tool given"
fi

# --- 6. Kernel log ----------------------------------------------------------------
if dmesg | grep -i -q overrun; then
    dmesg | grep -i overrun | head -n 5
    bad "a MIDI buffer overran (kernel log)"
else
    ok "no overrun in the kernel log"
fi

# --- 7. The web page in Chromium -----------------------------------------------
web_page() {
    page=$(cat /e2e/web/page)
    # Chromium shows no ALSA port at all while a sound card is loaded that
    # udev never announced (there is no udevd here): snd-virmidi goes first,
    # once the links made above (which hold it) are undone.
    {
        ./q4m-alsa-roundtrip unlink "$client0" "$client1"
        ./q4m-alsa-roundtrip unlink "$client2" "$client3"
        ./q4m-alsa-roundtrip unlink "$client3" "$client2"
    } >/tmp/rmmod.log 2>&1
    if ! rmmod snd_virmidi >>/tmp/rmmod.log 2>&1; then
        sed 's/^/E2E-GUEST:   web /' /tmp/rmmod.log
        bad "web page: cannot unload snd-virmidi"
        return
    fi
    ifconfig lo 127.0.0.1 up
    if ! host_root /web-root; then
        bad "web page: no root around the host's /usr"
        return
    fi
    mkdir -p /web-root/out
    mount -t 9p -o trans=virtio,version=9p2000.L hostout /web-root/out ||
        say "web page: no shared folder for the screenshot"
    if ! start_devsim /tmp/devsim-web.log --flash-out /tmp/web.bin; then
        bad "web page: q4m-devsim did not start"
        return
    fi
    t0=$(now_ms)
    timeout 1500 chroot /web-root /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root USER=root \
        LANG=C.UTF-8 python3 /e2e/web/tools/web_page_check.py /e2e/web/tools /e2e/web/site \
        "$page" "VEXA Q Series" /out/page.png >/tmp/web.log 2>&1
    rc=$?
    t1=$(now_ms)
    kill "$devsim" 2>/dev/null
    wait "$devsim" 2>/dev/null
    sed 's/^/E2E-GUEST:   web /' /tmp/web.log
    if [ $rc -ne 0 ]; then
        bad "web page $page: VEXA Q Series not listed or not updated in Chromium (exit $rc)"
    elif ! grep -q "^update ended" /tmp/web.log; then
        ok "web page $page lists VEXA Q Series in Chromium ($(secs "$t0" "$t1") s in all)"
    elif ! cmp -s /tmp/web.bin expected.bin; then
        bad "web page $page: completed, but the flash differs from the reference"
    else
        ok "web page $page updated VEXA Q Series from Chromium, flash identical ($(secs "$t0" "$t1") s in all)"
    fi
}
[ -f /e2e/web/page ] && web_page

finish
