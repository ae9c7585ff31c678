#!/usr/bin/env bash
# End to end on a real kernel's ALSA stack: boots a throwaway VM (qemu, TCG)
# with Debian's kernel and its sound modules, and runs guest_test.sh there
# against the programs of BUILD_DIR. Prints one line "E2E-ALSA: PASS ...",
# "E2E-ALSA: FAIL ..." (exit 1) or "E2E-ALSA: SKIP ..." (only where qemu cannot
# run at all, and never with CI=true: there that is a failure). Downloads are
# cached under BUILD_DIR/e2e-vm.
#
#   tests/e2e/vm/run.sh BUILD_DIR [TSAN_BUILD_DIR]
#
# TSAN_BUILD_DIR (default: build-tsan beside BUILD_DIR, as CI makes it): where
# a ThreadSanitizer build of q4m-alsa-roundtrip is found, to run the backend's
# threads under it on the real kernel too. Without one that part is left out.
set -euo pipefail
vm_here=$(cd "$(dirname "$0")" && pwd)
vm_name=E2E-ALSA
# shellcheck source=lib.sh
source "$vm_here/lib.sh"
[[ -d ${1:-build} ]] || fail "no build directory '${1:-build}'"
build=$(cd "${1:-build}" && pwd)
tsan_build=${2:-$(dirname "$build")/build-tsan}
tsan_tool=$tsan_build/bin/q4m-alsa-roundtrip
[[ -x $tsan_tool ]] || tsan_tool=""
work=$build/e2e-vm
mkdir -p "$work"

vm_prepare "$build" "$work" "$work/cache"

# --- Initramfs: sound modules, programs, ALSA's configuration, the expected flash
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
vm_modules "$stage" snd-seq-dummy snd-virmidi
if [[ -n $tsan_tool ]]; then
    cp "$tsan_tool" "$work/q4m-alsa-roundtrip-tsan"
    programs+=("$work/q4m-alsa-roundtrip-tsan")
fi
vm_programs "$stage" "${programs[@]}"
mkdir -p "$stage/usr/share/alsa"
cp /usr/share/alsa/alsa.conf "$stage/usr/share/alsa/"
cp "$work/expected.bin" "$stage/e2e/expected.bin"
initrd=$work/initramfs.cpio.gz
vm_initramfs "$stage" "$vm_here/guest_test.sh" "$initrd"
prepared=$((SECONDS - vm_start))

vm_boot 100 512 "$work/serial.log"
vm_result "$work/serial.log" "kernel $kver, prepared in ${prepared} s, total $((SECONDS - vm_start)) s"
