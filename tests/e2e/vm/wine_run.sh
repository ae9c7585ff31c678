#!/usr/bin/env bash
# End to end for the Windows command-line program: boots a throwaway VM
# (qemu, TCG) with Debian's kernel and its sequencer, and runs
# q4m-updater-cli.exe of WINDOWS_BUILD_DIR under Wine there (Wine's WinMM on
# real ALSA) against q4m-devsim of BUILD_DIR, whole updates, each checked
# against the reference flash. Prints one line "E2E-WINE: PASS ...",
# "E2E-WINE: FAIL ..." (exit 1) or "E2E-WINE: SKIP ..." (only where qemu
# cannot run at all, and never with CI=true: there that is a failure). Work
# files under BUILD_DIR/e2e-wine; the kernel package is shared with run.sh's
# cache.
#
#   tests/e2e/vm/wine_run.sh BUILD_DIR WINDOWS_BUILD_DIR
#
# Wine is not put into the VM: the host's /usr is shared read-only over 9p
# and the guest chroots into a root built around it (see wine_guest.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
start=$SECONDS

fail() {
    echo "E2E-WINE: FAIL $* ($((SECONDS - start)) s)"
    exit 1
}
# SKIP is for a developer's machine; CI (CI=true) must not pass without the VM.
skip() {
    [[ ${CI:-} != true ]] || fail "$* (CI=true: CI may not skip this test)"
    echo "E2E-WINE: SKIP $*"
    exit 0
}

[[ -d ${1:-build} ]] || fail "no build directory '${1:-build}'"
[[ -d ${2:-build-windows} ]] || fail "no Windows build directory '${2:-build-windows}'"
build=$(cd "${1:-build}" && pwd)
winbuild=$(cd "${2:-build-windows}" && pwd)
work=$build/e2e-wine
cache=$build/e2e-vm/cache
mkdir -p "$work" "$cache"

# --- Tools -----------------------------------------------------------------
# shellcheck disable=SC1091 # a path of this tree, checked on its own
source "$here/../../../scripts/apt-install.sh"
apt_install_missing --no-install-recommends qemu-system-x86 busybox-static kmod cpio \
    wine wine64 fonts-wine >"$work/apt.log" 2>&1 || true
command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "qemu-system-x86_64 cannot be installed here"
export PATH=$PATH:/sbin:/usr/sbin
for tool in busybox depmod modprobe cpio wineboot wineserver; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (see $work/apt.log)"
done
[[ -x /bin/busybox ]] || fail "/bin/busybox is missing"
wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || fail "$wine64 is missing (see $work/apt.log)"
for program in q4m-devsim q4m-updater-cli; do
    [[ -x $build/bin/$program ]] || fail "$build/bin/$program is missing (is the tree built with ALSA?)"
done
exe=$winbuild/bin/q4m-updater-cli.exe
[[ -f $exe ]] || fail "$exe is missing (scripts/build-windows.sh)"

# --- Kernel: the one linux-image-amd64 points at, never a fixed version ----
# last FILE...: the last of the names a glob gave (none: empty).
last() {
    local files=("$@")
    [[ -e ${files[-1]} ]] && echo "${files[-1]}"
    return 0
}
package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }') || true
deb=""
if [[ -n $package ]]; then
    deb=$(last "$cache/${package}"_*.deb)
    if [[ -z $deb ]]; then
        (cd "$cache" && apt-get download "$package" >"$work/download.log" 2>&1) ||
            fail "cannot download $package (see $work/download.log)"
        deb=$(last "$cache/${package}"_*.deb)
    fi
else
    deb=$(last "$cache"/linux-image-*.deb)  # offline: last one fetched
fi
[[ -n $deb ]] || fail "no kernel package found (apt-cache depends linux-image-amd64)"
# Unpacked apart from run.sh's tree: this one also needs virtio and 9p.
kroot=$work/$(basename "$deb" .deb)
if [[ ! -f $kroot/.unpacked ]]; then
    rm -rf "$work"/linux-image-*
    mkdir -p "$kroot"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kroot" --wildcards \
        './boot/vmlinuz-*' './lib/modules/*/kernel/sound/*' './lib/modules/*/kernel/fs/*' \
        './lib/modules/*/kernel/net/9p/*' './lib/modules/*/kernel/drivers/virtio/*' \
        './lib/modules/*/modules.*'
    kver=$(ls "$kroot/lib/modules")
    depmod -b "$kroot" "$kver"
    touch "$kroot/.unpacked"
fi
kver=$(ls "$kroot/lib/modules")
vmlinuz=$kroot/boot/vmlinuz-$kver

# --- Wine prefix, made here (no sound needed for that), kept while Wine is the same
prefix=$work/prefix
wine_version=$("$wine64" --version 2>/dev/null || echo unknown)
if [[ ! -f $prefix/.ready || $(cat "$prefix/.ready") != "$wine_version" ]]; then
    rm -rf "$prefix"
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    { DISPLAY="" wineboot -i &&
        "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Audio /t REG_SZ /d alsa /f &&
        wineserver -w; } >"$work/prefix.log" 2>&1 || fail "cannot make the Wine prefix (see $work/prefix.log)"
    unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
    # Files identical to Wine's own become links into the shared /usr: the
    # prefix goes into the initramfs, ~700 MB otherwise.
    declare -A own=()
    while IFS= read -r -d '' file; do
        own[${file##*/}]+="$file"$'\n'
    done < <(find /usr/lib/x86_64-linux-gnu/wine /usr/lib/wine /usr/share/wine -type f -print0 2>/dev/null)
    while IFS= read -r -d '' file; do
        while IFS= read -r candidate; do
            if [[ -n $candidate ]] && cmp -s "$file" "$candidate"; then
                ln -sf "$candidate" "$file"
                break
            fi
        done <<<"${own[${file##*/}]:-}"
    done < <(find "$prefix/drive_c" -type f -print0)
    echo "$wine_version" >"$prefix/.ready"
fi

# --- Expected flash: the same update against the in-process simulator ------
expected=$work/expected.bin
rm -f "$expected"
"$build/bin/q4m-updater-cli" --simulate --sim-flash-out "$expected" >"$work/host-update.log" 2>&1 ||
    fail "the reference update on the host failed (see $work/host-update.log)"

# --- Initramfs ---------------------------------------------------------------
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,modules,e2e,host-etc}
cp /bin/busybox "$stage/bin/busybox"
for module in snd-seq-dummy snd-seq 9p 9pnet_virtio virtio_pci; do
    modprobe -d "$kroot" -S "$kver" --show-depends "$module"
done | awk '$1 == "insmod" { print $2 }' | awk '!seen[$0]++' >"$work/modules.list"
: >"$stage/modules/order"
while read -r path; do
    cp "$path" "$stage/modules/"
    basename "$path" >>"$stage/modules/order"
done <"$work/modules.list"
# What the chroot needs from /etc beside the shared /usr.
for item in passwd group nsswitch.conf ld.so.cache ld.so.conf ld.so.conf.d fonts; do
    [[ -e /etc/$item ]] && cp -a "/etc/$item" "$stage/host-etc/"
done
cp "$build/bin/q4m-devsim" "$exe" "$expected" "$stage/e2e/"
cp -a "$prefix" "$stage/e2e/prefix"
# The existing /init runs /e2e/guest_test.sh: here that is the Wine test.
cp "$here/wine_guest.sh" "$stage/e2e/guest_test.sh"
cp "$here/init" "$stage/init"
chmod +x "$stage/init" "$stage/e2e/guest_test.sh"
initrd=$work/initramfs.cpio.gz
(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd"
prepared=$((SECONDS - start))

# --- Boot ------------------------------------------------------------------------
# TCG, not KVM: the paravirtual KVM of some hosts hangs with this kernel. The
# limit only stops a hung VM: Wine's first start alone can take 80 s there.
serial=$work/serial.log
qemu_status=0
timeout 900 qemu-system-x86_64 -accel tcg -smp 2 -m 2048 -nographic -no-reboot \
    -kernel "$vmlinuz" -initrd "$initrd" -append 'console=ttyS0 quiet panic=-1' \
    -virtfs local,path=/usr,mount_tag=hostusr,security_model=none,readonly=on,multidevs=remap \
    </dev/null >"$serial" 2>&1 || qemu_status=$?
tr -d '\r' <"$serial" >"$serial.txt"

result=$(grep -a '^E2E-RESULT: ' "$serial.txt" | tail -n 1 || true)
if [[ -z $result ]]; then
    if ! grep -q -a '^E2E-BOOT' "$serial.txt"; then
        if [[ $qemu_status -ne 0 && $qemu_status -ne 124 ]]; then
            skip "qemu cannot run here (exit $qemu_status: $(tail -n 1 "$serial.txt"))"
        fi
        fail "the VM never reached /init (qemu exit $qemu_status; see $serial.txt)"
    fi
    grep -a '^E2E-GUEST: ' "$serial.txt" | sed 's/^E2E-GUEST: /  /'
    fail "the VM gave no result (qemu exit $qemu_status; see $serial.txt)"
fi
grep -a '^E2E-GUEST: ' "$serial.txt" | sed 's/^E2E-GUEST: /  /'
timing="kernel $kver, $wine_version, prepared in ${prepared} s, total $((SECONDS - start)) s"
case $result in
    "E2E-RESULT: PASS"*) echo "E2E-WINE: PASS ${result#E2E-RESULT: PASS } ($timing)" ;;
    *) fail "${result#E2E-RESULT: FAIL } ($timing; see $serial.txt)" ;;
esac
