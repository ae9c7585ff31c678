#!/usr/bin/env bash
# End to end over a real USB-MIDI link: boots a throwaway VM (qemu, TCG) with
# Debian's kernel, where dummy_hcd joins a software USB host controller to a
# software device controller at full speed. The device side is a USB MIDI
# gadget made through configfs ("VEXA Q Series", one port each way) with
# q4m-devsim on its raw MIDI device; the host side reaches it through the
# kernel's USB-MIDI class driver (snd-usb-audio), as a user's machine does.
# usb_guest.sh runs the updates there. Prints one line "E2E-USB: PASS ...",
# "E2E-USB: FAIL ..." (exit 1) or "E2E-USB: SKIP ..." (only where qemu
# cannot run at all). Work files under BUILD_DIR/e2e-usb; the kernel package
# is shared with run.sh's cache.
#
#   tests/e2e/vm/usb_run.sh BUILD_DIR
set -euo pipefail
vm_here=$(cd "$(dirname "$0")" && pwd)
vm_name=E2E-USB
# shellcheck source=lib.sh
source "$vm_here/lib.sh"
[[ -d ${1:-build} ]] || fail "no build directory '${1:-build}'"
build=$(cd "${1:-build}" && pwd)
work=$build/e2e-usb
mkdir -p "$work"

vm_prepare "$build" "$work" "$build/e2e-vm/cache"

# The updater's limits mid-flash, from its own sources, for the guest to
# measure the unplugged run against.
engine=$vm_here/../../../engine
limit() { sed -n "s/.*Ms $1{\([0-9]*\)}.*/\1/p" "$engine/timings.h"; }
block_ms=$(limit blockReply)
retry_ms=$(limit retryPause)
erase_ms=$(limit eraseReply)
block_failures=$(sed -n 's/.*MaxBlockFailures = \([0-9]*\);.*/\1/p' "$engine/plan_walk.h")
[[ -n $block_ms && -n $retry_ms && -n $erase_ms && -n $block_failures ]] ||
    fail "cannot read the time limits from $engine"

# --- Initramfs ------------------------------------------------------------------
# dummy_hcd at full speed, as the device is; the gadget's parts; the class
# driver; the sequencer's MIDI bridge, whose clients announce each card's
# arrival to the port watcher.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
vm_modules "$stage" dummy_hcd=is_high_speed=0 libcomposite usb_f_midi snd-usb-audio snd-seq-midi
vm_programs "$stage" "${programs[@]}"
mkdir -p "$stage/usr/share/alsa"
cp /usr/share/alsa/alsa.conf "$stage/usr/share/alsa/"
cp "$work/expected.bin" "$stage/e2e/expected.bin"
echo "block_ms=$block_ms retry_ms=$retry_ms erase_ms=$erase_ms block_failures=$block_failures" \
    >"$stage/e2e/limits"
initrd=$work/initramfs.cpio.gz
vm_initramfs "$stage" "$vm_here/usb_guest.sh" "$initrd"
prepared=$((SECONDS - vm_start))

vm_boot 300 512 "$work/serial.log"
vm_result "$work/serial.log" "kernel $kver, prepared in ${prepared} s, total $((SECONDS - vm_start)) s"
