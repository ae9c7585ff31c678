#!/bin/sh
# Runs inside the VM (see wine_run.sh; installed there as /e2e/guest_test.sh,
# which /init starts) with the sequencer modules loaded and the host's /usr
# on the 9p tag "hostusr". Prints "E2E-GUEST: ..." lines for the log and one
# "E2E-RESULT: PASS|FAIL ..." line.
#
# Builds a root around the host's /usr (where Wine and q4m-devsim's libraries
# live), chroots into it and runs two whole updates with q4m-updater-cli.exe
# under Wine (WinMM over winealsa) against q4m-devsim's sequencer port: the
# first with the ports chosen by their --list index, the second by their exact
# "client - port" name. Each saved flash must equal the host's reference and
# each trace must end with the end request acknowledged. Wine's exit status
# is only reported: Wine 8 can crash at exit after a good run.
cd /e2e || exit 1
. ./guest_lib.sh
# Wine's server goes before the result line.
cleanup() { [ -n "$root" ] && inroot /usr/lib/wine/wineserver -k >/dev/null 2>&1; }

root=""
[ -c /dev/snd/seq ] || {
    bad "no /dev/snd/seq in the VM"
    finish
}

# --- The root: host /usr, links as on the host, a few /etc files ---------------
r=/wine-root
if ! host_root $r; then
    bad "cannot mount the host's /usr over 9p"
    finish
fi
# Wine refuses a prefix its user does not own.
chown -R -h 0:0 /e2e/prefix 2>/dev/null
root=$r

inroot() {
    chroot $r /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root USER=root LANG=C.UTF-8 \
        WINEPREFIX=/e2e/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}

# One server for every run: Wine's first start (its services, without a
# display) is the slow part under emulation, and later ones reuse it.
t0=$(now_ms)
inroot /usr/lib/wine/wineserver -p >/tmp/wineserver.log 2>&1
timeout 400 chroot $r /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root USER=root LANG=C.UTF-8 \
    WINEPREFIX=/e2e/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    /usr/lib/wine/wine64 /e2e/q4m-updater-cli.exe --version >/tmp/version.log 2>&1
rc=$?
t1=$(now_ms)
say "Wine's first start $(secs "$t0" "$t1") s (exit $rc): $(tr -d '\r' </tmp/version.log | head -n 1)"

# index_of LIST_FILE IN|OUT NAME: the index --list gives the port NAME.
index_of() {
    tr -d '\r' <"$1" | awk -v kind="$2" -v name="$3" '
        /^MIDI [A-Z]+ ports:/ { section = $2; next }
        section == kind && match($0, /^  [0-9]+: /) {
            n = substr($0, RSTART + 2, RLENGTH - 4)
            rest = substr($0, RLENGTH + 1); sub(/  \(.*$/, "", rest)
            if (rest == name) print n
        }' | head -n 1
}

# update NAME index|name: one whole update, ports chosen the way named.
update() {
    name=$1
    how=$2
    rm -f "$r/tmp/$name.bin" "$r/tmp/$name.trace"
    inroot /e2e/q4m-devsim --flash-out "/tmp/$name.bin" --exit-after-end >"/tmp/devsim-$name.log" 2>&1 &
    devsim=$!
    i=0
    while ! grep -q ready "/tmp/devsim-$name.log" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 300 ] || ! kill -0 $devsim 2>/dev/null; then
            cat "/tmp/devsim-$name.log"
            bad "$name: q4m-devsim did not start"
            kill $devsim 2>/dev/null
            return
        fi
        sleep 0.1
    done
    # ready as C:P "NAME": Wine calls its port "NAME - PORT"; PORT is looked up.
    client=$(sed -n 's/.*ready as [0-9]*:[0-9]* "\([^"]*\)".*/\1/p' "/tmp/devsim-$name.log" | head -n 1)
    t0=$(now_ms)
    timeout 300 chroot $r /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root USER=root LANG=C.UTF-8 \
        WINEPREFIX=/e2e/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        /usr/lib/wine/wine64 /e2e/q4m-updater-cli.exe --list >"/tmp/list-$name.log" 2>&1
    # The list for the log, without winealsa's complaints about missing PCM cards.
    [ "$how" = index ] && tr -d '\r' <"/tmp/list-$name.log" | grep -v '^ALSA lib' | sed 's/^/E2E-GUEST:   list /'
    port=$(tr -d '\r' <"/tmp/list-$name.log" | sed -n "s/^  [0-9]*: \\($client - [^(]*[^ (]\\).*/\\1/p" | head -n 1)
    in=$(index_of "/tmp/list-$name.log" IN "$port")
    out=$(index_of "/tmp/list-$name.log" OUT "$port")
    if [ -z "$port" ] || [ -z "$in" ] || [ -z "$out" ]; then
        tr -d '\r' <"/tmp/list-$name.log" | sed 's/^/E2E-GUEST:   list /'
        bad "$name: '$client' not in Wine's port list"
        kill $devsim 2>/dev/null
        wait $devsim 2>/dev/null
        return
    fi
    if [ "$how" = index ]; then
        set -- --in "$in" --out "$out"
    else
        set -- --in "$port" --out "$port"
    fi
    t1=$(now_ms)
    # Generous time limits (x5): an emulated VM on a busy host may stall.
    timeout 300 chroot $r /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root USER=root LANG=C.UTF-8 \
        WINEPREFIX=/e2e/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        /usr/lib/wine/wine64 /e2e/q4m-updater-cli.exe "$@" --time-scale 5 \
        --trace "Z:\\tmp\\$name.trace" >"/tmp/cli-$name.log" 2>&1
    rc=$?
    t2=$(now_ms)
    i=0
    while kill -0 $devsim 2>/dev/null && [ $i -lt 100 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    kill $devsim 2>/dev/null  # saves its flash on SIGTERM too
    wait $devsim 2>/dev/null
    say "$name: $(tail -n 1 "/tmp/devsim-$name.log")"
    trace=/tmp/$name.trace.txt
    tr -d '\r' <"$r/tmp/$name.trace" >"$trace" 2>/dev/null
    what="$name (ports by $how: in $in, out $out '$port'): list $(secs "$t0" "$t1") s, update $(secs "$t1" "$t2") s, Wine exit $rc, $(blocks "$trace") blocks"
    if [ ! -s "$trace" ]; then
        tr -d '\r' <"/tmp/cli-$name.log" | tail -n 5 | sed 's/^/E2E-GUEST:   cli /'
        bad "$what: no trace"
    elif ! cmp -s "$r/tmp/$name.bin" expected.bin; then
        tr -d '\r' <"/tmp/cli-$name.log" | tail -n 5 | sed 's/^/E2E-GUEST:   cli /'
        tail -n 3 "$trace" | sed 's/^/E2E-GUEST:   trace /'
        bad "$what: flash differs from the reference"
    elif [ "$(ended "$trace")" != yes ]; then
        tail -n 3 "$trace" | sed 's/^/E2E-GUEST:   trace /'
        bad "$what: the trace does not end with the end request acknowledged"
    else
        ok "$what, flash identical, trace complete"
    fi
}

update wine-1 index
update wine-2 name

finish
