# What the guest scripts share (sourced inside the VM, busybox sh): result
# lines, clocks, trace figures and starting q4m-devsim. A script ends with
# finish, which runs cleanup (a script may define its own) and prints the one
# "E2E-RESULT: PASS|FAIL ..." line the host side reads.
failed=""
passed=""
# The guest has no home folder: the updater's history of runs goes here.
export Q4M_HISTORY_FILE=/tmp/q4m-history.log
say() { echo "E2E-GUEST: $*"; }
ok() {
    say "ok   $1"
    passed="$passed${passed:+; }$1"
}
bad() {
    say "FAIL $1"
    failed="$failed${failed:+; }$1"
}
cleanup() { :; }
finish() {
    cleanup
    if [ -n "$failed" ]; then
        echo "E2E-RESULT: FAIL $failed"
    else
        echo "E2E-RESULT: PASS $passed"
    fi
    exit 0
}
now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }
# secs T0 T1: the time between two now_ms readings, in seconds with one decimal.
secs() { echo "$((($2 - $1) / 1000)).$((($2 - $1) % 1000 / 100))"; }

# Trace figures. Blocks: WriteBlockRequests (byte 4 = 02); sent again: one
# with a header and address seen before.
blocks() { awk '$2 == ">" && $7 == "02" { n++ } END { print n + 0 }' "$1"; }
retries() {
    awk '$2 == ">" && $7 == "02" { key = $3 $4 $5 $6 $7 $8 $9 $10 $11 $12; if (seen[key]++) n++ }
         END { print n + 0 }' "$1"
}
# yes when the last request is the end request (04) and the device's last
# word after it is "done, no error".
ended() {
    awk '$2 == ">" { last = $7; reply = "" } $2 == "<" { reply = $0 }
        END { sub(/^[0-9.]+ < /, "", reply); print (last == "04" && reply == "F0 7D 00 3C 00 00 F7") ? "yes" : "no" }' "$1"
}
# The trace around each block sent again (time, direction, first bytes).
show_retries() {
    awk '{ line[NR] = $1 " " $2 " " $3 " " $4 " " $5 " " $6 " " $7 " " $8 " " $9 " " $10 " " $11 " " $12 " (" NF - 2 " bytes)" }
         $2 == ">" && $7 == "02" { key = $3 $4 $5 $6 $7 $8 $9 $10 $11 $12
             if (seen[key]++) for (i = NR - 4; i <= NR + 1; i++) print "E2E-GUEST:   trace " line[i] }' "$1"
}

# start_devsim LOG ARGS...: q4m-devsim in the background, its pid in $devsim;
# false (with its log shown) when it does not report ready.
start_devsim() {
    log=$1
    shift
    ./q4m-devsim "$@" >"$log" 2>&1 &
    devsim=$!
    i=0
    while ! grep -q ready "$log" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 100 ] || ! kill -0 "$devsim" 2>/dev/null; then
            cat "$log"
            kill "$devsim" 2>/dev/null
            return 1
        fi
        sleep 0.1
    done
}
# stop_devsim: lets q4m-devsim end by itself for up to 5 s, then stops it
# (it saves its flash on SIGTERM too).
stop_devsim() {
    i=0
    while kill -0 "$devsim" 2>/dev/null && [ $i -lt 50 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    kill "$devsim" 2>/dev/null
    wait "$devsim" 2>/dev/null
}

# host_root ROOT: a root around the host's /usr (9p tag "hostusr", read-only)
# at ROOT, for programs of the host too large for the initramfs: the /etc
# files from /host-etc, the guest's /proc, /sys and /dev, tmpfs /tmp and
# /dev/shm, /e2e bound in. False (with the reason said) when /usr cannot be
# mounted. Run a program there with: chroot ROOT /usr/bin/env -i ... PROGRAM
host_root() {
    mkdir -p "$1"
    mount -t tmpfs tmpfs "$1"
    mkdir -p "$1/usr" "$1/proc" "$1/sys" "$1/dev" "$1/tmp" "$1/e2e" "$1/root" "$1/etc" "$1/run"
    if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostusr "$1/usr"; then
        say "cannot mount the host's /usr over 9p"
        return 1
    fi
    for d in bin lib lib64 sbin; do ln -s usr/$d "$1/$d"; done
    cp -a /host-etc/. "$1/etc/"
    ln -sf /proc/self/fd /dev/fd
    ln -sf /proc/self/fd/0 /dev/stdin
    ln -sf /proc/self/fd/1 /dev/stdout
    ln -sf /proc/self/fd/2 /dev/stderr
    mkdir -p /dev/pts /dev/shm
    mount -t devpts devpts /dev/pts
    mount -t tmpfs tmpfs /dev/shm
    mount -o bind /proc "$1/proc"
    mount -o bind /sys "$1/sys"
    mount -o rbind /dev "$1/dev"
    mount -t tmpfs tmpfs "$1/tmp"
    mount -o bind /e2e "$1/e2e"
}
