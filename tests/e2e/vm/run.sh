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
#
# Q4M_E2E_WEB_DIR (optional, not in CI): a folder holding a web page of the
# updater. The guest then also opens Q4M_E2E_WEB_PAGE (the page's path in the
# folder, with any #fragment; default index.html) in the host's headless
# Chromium (the host's /usr shared read-only over 9p, as for Wine) against
# q4m-devsim, and the page must list the device; its screenshot lands in
# BUILD_DIR/e2e-vm/web/page.png. Chromium's first start alone takes a minute
# in the emulated VM. The self-test page lists the ports it sees:
#   Q4M_E2E_WEB_DIR=tests/web/fixtures Q4M_E2E_WEB_PAGE='selftest.html#list' \
#       tests/e2e/vm/run.sh build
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
web_dir=${Q4M_E2E_WEB_DIR:-}
# The limit only stops a hung VM: a loaded host took 98 s for a whole run,
# and 100 s cut two runs short.
web_modules=() boot_limit=600 memory=512 qemu_args=()
if [[ -n $web_dir ]]; then
    [[ -d $web_dir ]] || fail "no web folder '$web_dir'"
    [[ -x /usr/lib/chromium/chromium ]] || fail "chromium is missing (scripts/deps.sh installs it)"
    web_modules=(9p 9pnet_virtio virtio_pci)
    mkdir -p "$stage/e2e/web/site" "$stage/e2e/web/tools"
    cp -rL "$web_dir/." "$stage/e2e/web/site/"
    cp "$vm_here/../../web/browser.py" "$vm_here/../../../scripts/serve_web.py" \
        "$vm_here/web_page_check.py" "$stage/e2e/web/tools/"
    echo "${Q4M_E2E_WEB_PAGE:-index.html}" >"$stage/e2e/web/page"
    vm_host_etc "$stage"
    rm -rf "$work/web"
    mkdir -p "$work/web"
    qemu_args=(-virtfs "local,path=/usr,mount_tag=hostusr,security_model=none,readonly=on,multidevs=remap"
        -virtfs "local,path=$work/web,mount_tag=hostout,security_model=none")
    # Chromium's first start alone takes a minute or more under emulation.
    boot_limit=1800 memory=2048
fi
vm_modules "$stage" snd-seq-dummy snd-virmidi "${web_modules[@]}"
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

vm_boot "$boot_limit" "$memory" "$work/serial.log" "${qemu_args[@]}"
[[ -z $web_dir || ! -s $work/web/page.png ]] || echo "the page in the VM: $work/web/page.png"
vm_result "$work/serial.log" "kernel $kver, prepared in ${prepared} s, total $((SECONDS - vm_start)) s"
