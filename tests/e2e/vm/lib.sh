# shellcheck shell=bash disable=SC2154 # vm_name, vm_here and initrd: the sourcing script's
# What the VM stages share (sourced by their *run.sh scripts):
# tools, Debian's kernel fetched and unpacked once into the cache, the
# initramfs's modules and programs, the boot under qemu and the reading of
# its result. The sourcing script sets vm_name ("E2E-ALSA", ...) first; every
# failure here ends it with "$vm_name: FAIL ..." (or SKIP where qemu cannot
# run at all).
#
# The guest side prints "E2E-GUEST: ..." lines and one "E2E-RESULT: PASS|FAIL
# ..." line on the serial console; /init (init) loads /modules/order (one
# module file per line, then its parameters) and runs /e2e/guest_test.sh.

vm_start=$SECONDS

fail() {
    echo "$vm_name: FAIL $* ($((SECONDS - vm_start)) s)"
    exit 1
}
# SKIP is for a developer's machine; CI (CI=true) must not pass without the VM.
skip() {
    [[ ${CI:-} != true ]] || fail "$* (CI=true: CI may not skip this test)"
    echo "$vm_name: SKIP $*"
    exit 0
}

# vm_tools LOG EXTRA_PACKAGE...: installs what is missing of qemu, busybox,
# kmod, cpio and the extra packages; skips when qemu cannot be had at all.
vm_tools() {
    local log=$1
    shift
    # shellcheck disable=SC1091 # a path of this tree, checked on its own
    source "$vm_here/../../../scripts/apt-install.sh"
    apt_install_missing --no-install-recommends qemu-system-x86 busybox-static kmod cpio "$@" \
        >"$log" 2>&1 || true
    command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "qemu-system-x86_64 cannot be installed here"
    export PATH=$PATH:/sbin:/usr/sbin
    local tool
    for tool in busybox depmod modprobe cpio; do
        command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (see $log)"
    done
    [[ -x /bin/busybox ]] || fail "/bin/busybox is missing"
}

# last FILE...: the last of the names a glob gave (none: empty).
vm_last() {
    local files=("$@")
    [[ -e ${files[-1]} ]] && echo "${files[-1]}"
    return 0
}

# What of the kernel package every stage's modules come from: sound, USB (host,
# gadget, class drivers), configfs, the media controller snd-usb-audio needs,
# and 9p over virtio for sharing the host's /usr.
vm_kernel_parts=(
    './boot/vmlinuz-*' './lib/modules/*/kernel/sound/*' './lib/modules/*/kernel/fs/*'
    './lib/modules/*/kernel/net/9p/*' './lib/modules/*/kernel/drivers/virtio/*'
    './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/drivers/media/mc/*'
    './lib/modules/*/modules.*'
)

# vm_kernel CACHE LOG: the kernel linux-image-amd64 points at (never a fixed
# version), downloaded into CACHE and unpacked there once. Sets kroot, kver and
# vmlinuz.
vm_kernel() {
    local cache=$1 log=$2 package deb old
    mkdir -p "$cache"
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }') || true
    deb=""
    if [[ -n $package ]]; then
        deb=$(vm_last "$cache/${package}"_*.deb)
        if [[ -z $deb ]]; then
            (cd "$cache" && apt-get download "$package" >"$log" 2>&1) ||
                fail "cannot download $package (see $log)"
            deb=$(vm_last "$cache/${package}"_*.deb)
            # A kernel update replaces the one cached before.
            for old in "$cache"/linux-image-*.deb; do
                [[ $old == "$deb" ]] || rm -rf "$old" "${cache:?}/$(basename "$old" .deb)"
            done
        fi
    else
        deb=$(vm_last "$cache"/linux-image-*.deb) # offline: last one fetched
    fi
    [[ -n $deb ]] || fail "no kernel package found (apt-cache depends linux-image-amd64)"
    kroot=$cache/$(basename "$deb" .deb)
    # The marker names the parts unpacked: a tree with fewer is unpacked again.
    if [[ ! -f $kroot/.unpacked || $(cat "$kroot/.unpacked") != "${vm_kernel_parts[*]}" ]]; then
        rm -rf "$kroot"
        mkdir -p "$kroot"
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kroot" --wildcards "${vm_kernel_parts[@]}"
        kver=$(ls "$kroot/lib/modules")
        depmod -b "$kroot" "$kver"
        echo "${vm_kernel_parts[*]}" >"$kroot/.unpacked"
    fi
    kver=$(ls "$kroot/lib/modules")
    vmlinuz=$kroot/boot/vmlinuz-$kver
}

# vm_modules STAGE MODULE[=PARAMS]...: the modules and everything they depend
# on, dependencies first, into STAGE/modules with their order (and the
# parameters given, e.g. "dummy_hcd=is_high_speed=0") in STAGE/modules/order.
vm_modules() {
    local stage=$1 spec module path file
    shift
    local -A params=()
    mkdir -p "$stage/modules"
    : >"$stage/modules/order"
    : >"$stage/modules/list"
    for spec in "$@"; do
        module=${spec%%=*}
        [[ $spec == *=* ]] && params[${module//-/_}]=${spec#*=}
        modprobe -d "$kroot" -S "$kver" --show-depends "$module" >>"$stage/modules/list" ||
            fail "module $module is not in kernel $kver"
    done
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }' "$stage/modules/list" >"$stage/modules/paths"
    while read -r path; do
        cp "$path" "$stage/modules/"
        file=$(basename "$path")
        module=${file%.ko*}
        echo "$file ${params[${module//-/_}]:-}" >>"$stage/modules/order"
    done <"$stage/modules/paths"
    rm "$stage/modules/list" "$stage/modules/paths"
    # A parameter given for a module that never came would go unnoticed.
    for module in "${!params[@]}"; do
        grep -q "^${module//_/[-_]}\.ko" "$stage/modules/order" || fail "module $module not loaded"
    done
}

# vm_programs STAGE PROGRAM...: the programs into STAGE/e2e, with every shared
# library they load at its own path, and the loader.
vm_programs() {
    local stage=$1 p lib
    shift
    mkdir -p "$stage/e2e"
    for p in "$@"; do cp "$p" "$stage/e2e/"; done
    for p in "$@"; do
        ldd "$p" | awk '/=>/ { print $3 } !/=>/ && /^\s*\// { print $1 }'
    done | sort -u | while read -r lib; do
        [[ -e $lib ]] || continue
        mkdir -p "$stage$(dirname "$lib")"
        cp -L "$lib" "$stage$lib"
    done
    if [[ -e /lib64/ld-linux-x86-64.so.2 && ! -e $stage/lib64/ld-linux-x86-64.so.2 ]]; then
        mkdir -p "$stage/lib64"
        cp -L /lib64/ld-linux-x86-64.so.2 "$stage/lib64/"
    fi
}

# vm_host_etc STAGE: what a root around the host's /usr needs from the
# host's /etc (the guest's host_root puts it there), into STAGE/host-etc.
vm_host_etc() {
    local item
    mkdir -p "$1/host-etc"
    for item in passwd group nsswitch.conf ld.so.cache ld.so.conf ld.so.conf.d fonts; do
        if [[ -e /etc/$item ]]; then cp -a "/etc/$item" "$1/host-etc/"; fi
    done
}

# vm_initramfs STAGE GUEST_SCRIPT OUT: busybox, /init, the guest script as
# /e2e/guest_test.sh beside the guest library, packed into OUT.
vm_initramfs() {
    local stage=$1 guest=$2 out=$3
    mkdir -p "$stage"/{bin,dev,proc,sys,tmp,e2e}
    cp /bin/busybox "$stage/bin/busybox"
    cp "$guest" "$stage/e2e/guest_test.sh"
    cp "$vm_here/guest_lib.sh" "$stage/e2e/"
    cp "$vm_here/init" "$stage/init"
    chmod +x "$stage/init" "$stage/e2e/guest_test.sh"
    (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
}

# vm_boot LIMIT_S MEMORY_MB SERIAL [QEMU_ARG...]: boots vmlinuz with the
# initramfs in $initrd, the console into SERIAL (and SERIAL.txt without CRs);
# sets qemu_status. TCG, not KVM: the paravirtual KVM of some hosts hangs with
# this kernel. The limit only stops a hung VM.
vm_boot() {
    local limit=$1 memory=$2 serial=$3
    shift 3
    qemu_status=0
    timeout "$limit" qemu-system-x86_64 -accel tcg -smp 2 -m "$memory" -nographic -no-reboot \
        -kernel "$vmlinuz" -initrd "$initrd" -append 'console=ttyS0 quiet panic=-1' "$@" \
        </dev/null >"$serial" 2>&1 || qemu_status=$?
    tr -d '\r' <"$serial" >"$serial.txt"
}

# vm_result SERIAL TIMING: prints the guest's lines and "$vm_name: PASS ...",
# or fails with the guest's reason (or skips when qemu could not run at all).
vm_result() {
    local serial=$1 timing=$2 result
    result=$(grep -a '^E2E-RESULT: ' "$serial.txt" | tail -n 1 || true)
    if [[ -z $result ]]; then
        if ! grep -q -a '^E2E-BOOT' "$serial.txt"; then
            # qemu itself refused to run (not a timeout): nothing here can be tested.
            if [[ $qemu_status -ne 0 && $qemu_status -ne 124 ]]; then
                skip "qemu cannot run here (exit $qemu_status: $(tail -n 1 "$serial.txt"))"
            fi
            fail "the VM never reached /init (qemu exit $qemu_status; see $serial.txt)"
        fi
        grep -a '^E2E-GUEST: ' "$serial.txt" | sed 's/^E2E-GUEST: /  /'
        fail "the VM gave no result (qemu exit $qemu_status; see $serial.txt)"
    fi
    grep -a '^E2E-GUEST: ' "$serial.txt" | sed 's/^E2E-GUEST: /  /'
    case $result in
        "E2E-RESULT: PASS"*) echo "$vm_name: PASS ${result#E2E-RESULT: PASS } ($timing)" ;;
        *) fail "${result#E2E-RESULT: FAIL } ($timing; see $serial.txt)" ;;
    esac
}

# vm_prepare BUILD WORK CACHE: what every stage needs on the host before its
# initramfs: the tools, the programs of BUILD (in $programs), the kernel (in
# CACHE) and the reference flash (WORK/expected.bin).
vm_prepare() {
    vm_tools "$2/apt.log"
    programs=()
    local program
    for program in q4m-devsim q4m-updater-cli q4m-alsa-roundtrip; do
        [[ -x $1/bin/$program ]] || fail "$1/bin/$program is missing (is the tree built with ALSA?)"
        programs+=("$1/bin/$program")
    done
    vm_kernel "$3" "$2/download.log"
    vm_reference "$1" "$2/expected.bin" "$2/host-update.log"
}

# vm_reference BUILD OUT LOG: the flash an update leaves, from the in-process
# simulator on the host: what every run in the VM must end with.
vm_reference() {
    rm -f "$2"
    # The host's run leaves the user's history of runs alone.
    Q4M_HISTORY_FILE=/dev/null "$1/bin/q4m-updater-cli" --simulate --sim-flash-out "$2" >"$3" 2>&1 ||
        fail "the reference update on the host failed (see $3)"
}
