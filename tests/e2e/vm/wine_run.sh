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
vm_here=$(cd "$(dirname "$0")" && pwd)
vm_name=E2E-WINE
# shellcheck source=lib.sh
source "$vm_here/lib.sh"
[[ -d ${1:-build} ]] || fail "no build directory '${1:-build}'"
[[ -d ${2:-build-windows} ]] || fail "no Windows build directory '${2:-build-windows}'"
build=$(cd "${1:-build}" && pwd)
winbuild=$(cd "${2:-build-windows}" && pwd)
work=$build/e2e-wine
mkdir -p "$work"

vm_tools "$work/apt.log" wine wine64 fonts-wine
for tool in wineboot wineserver; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (see $work/apt.log)"
done
wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || fail "$wine64 is missing (see $work/apt.log)"
for program in q4m-devsim q4m-updater-cli; do
    [[ -x $build/bin/$program ]] || fail "$build/bin/$program is missing (is the tree built with ALSA?)"
done
exe=$winbuild/bin/q4m-updater-cli.exe
[[ -f $exe ]] || fail "$exe is missing (scripts/build-windows.sh)"
vm_kernel "$build/e2e-vm/cache" "$work/download.log"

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

vm_reference "$build" "$work/expected.bin" "$work/host-update.log"

# --- Initramfs ---------------------------------------------------------------
# The programs' libraries are not put in: the guest runs them in a root around
# the host's /usr.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
vm_modules "$stage" snd-seq-dummy snd-seq 9p 9pnet_virtio virtio_pci
vm_host_etc "$stage"
mkdir -p "$stage/e2e"
cp "$build/bin/q4m-devsim" "$exe" "$work/expected.bin" "$stage/e2e/"
cp -a "$prefix" "$stage/e2e/prefix"
initrd=$work/initramfs.cpio.gz
vm_initramfs "$stage" "$vm_here/wine_guest.sh" "$initrd"
prepared=$((SECONDS - vm_start))

# --- Boot ------------------------------------------------------------------------
# The limit only stops a hung VM: Wine's first start alone can take 80 s there.
vm_boot 900 2048 "$work/serial.log" \
    -virtfs local,path=/usr,mount_tag=hostusr,security_model=none,readonly=on,multidevs=remap
vm_result "$work/serial.log" \
    "kernel $kver, $wine_version, prepared in ${prepared} s, total $((SECONDS - vm_start)) s"
