#!/usr/bin/env bash
# Checks the Windows installer that scripts/package.sh left in dist/, under
# Wine in a fresh prefix: a silent install (/S) puts the three programs, the
# licence and the uninstaller under "Program Files\Q4m Updater", with the
# Start-menu shortcuts and the entry among installed programs (with version,
# publisher, size and icon); each installed program carries a version resource
# of the installer's version, and answers --version; and the installed CLI completes a whole simulated
# update (its flash compared byte for byte with REFERENCE_CLI's, when given);
# a silent uninstall then removes all of it but a file of the user's.
# Usage: check-windows-package.sh [REFERENCE_CLI]
set -euo pipefail
cd "$(dirname "$0")/.."
reference=${1:-}
shopt -s nullglob
installers=(dist/*-win64-setup.exe)
((${#installers[@]} == 1)) || { echo "FAIL: expected one installer in dist/, found ${#installers[@]}"; exit 1; }
installer=$(cd dist && pwd)/$(basename "${installers[0]}")
for tool in wine wineboot wineserver; do
    command -v $tool >/dev/null || { echo "FAIL: $tool missing (bash scripts/build-windows.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d"
# Console programs and a silent installer need no display.
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    timeout 20 wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

timeout 120 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w

echo "--- silent install of $(basename "$installer")"
timeout 120 wine "$installer" /S
timeout 60 wineserver -w
dir="$WINEPREFIX/drive_c/Program Files/Q4m Updater"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Q4m Updater"
installed=(bin/q4m-updater.exe bin/q4m-updater-demo.exe bin/q4m-updater-cli.exe copyright.txt Uninstall.exe)
for file in "${installed[@]}"; do
    [[ -s $dir/$file ]] || fail "not installed: $file"
done
shortcuts=("Q4m Updater.lnk" "Q4m Updater (simulated device).lnk" "Uninstall Q4m Updater.lnk")
for link in "${shortcuts[@]}"; do
    [[ -s $menu/$link ]] || fail "no Start-menu shortcut $link"
done
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Q4m Updater'
entry=$(timeout 60 wine reg query "$key" | tr -d '\r')
grep -q "DisplayName *REG_SZ *Q4m Updater$" <<<"$entry" || fail "no entry among installed programs"
grep -q 'QuietUninstallString .*Uninstall.exe" /S$' <<<"$entry" || fail "no silent uninstall command"
version=$(basename "$installer" | sed 's/^q4m-updater-\(.*\)-win64-setup\.exe$/\1/')
value() { sed -n "s/^ *$1 *REG_[A-Z]* *//p" <<<"$entry"; }
[[ $(value DisplayVersion) == "$version" ]] || fail "uninstall entry's version: $(value DisplayVersion)"
[[ -n $(value Publisher) ]] || fail "uninstall entry without publisher"
[[ $(value DisplayIcon) == *'\bin\q4m-updater.exe' ]] || fail "uninstall entry's icon: $(value DisplayIcon)"
size=$(($(value EstimatedSize)))
actual=$(du -sk --apparent-size "$dir" | cut -f1)
((size > actual / 2 && size < actual * 2)) || fail "uninstall entry's size $size KB, installed $actual KB"
echo "${#installed[@]} files, ${#shortcuts[@]} shortcuts, uninstall entry: $version, $(value Publisher), $size KB"

# What Explorer shows in a program's Properties > Details: the fixed file
# version, then the strings of its version resource (UTF-16 key, value).
python3 - "$version" "$dir"/bin/*.exe <<'PYTHON' || fail "a program's version resource"
import re, struct, sys
want, failed = sys.argv[1], False
for path in sys.argv[2:]:
    data = open(path, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        print(f"{path}: no version resource"); failed = True; continue
    ms, ls = struct.unpack_from("<II", data, at + 8)
    fixed = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    def text(key):
        found = re.search(re.escape(key.encode("utf-16-le")) + rb"\0\0(?:\0\0)*((?:[^\0].|\0[^\0])*?)\0\0", data, re.S)
        return found.group(1).decode("utf-16-le", "replace") if found else ""
    strings = {key: text(key) for key in ("FileVersion", "ProductVersion", "FileDescription", "CompanyName", "ProductName")}
    ok = fixed == want + ".0" and strings["FileVersion"] == want == strings["ProductVersion"] \
        and all(strings[key] for key in ("FileDescription", "CompanyName", "ProductName"))
    failed |= not ok
    print(f"{path.rsplit('/', 1)[-1]}: {fixed}, {strings}" + ("" if ok else "  <- wrong"))
sys.exit(failed)
PYTHON

for program in q4m-updater q4m-updater-demo q4m-updater-cli; do
    line=$(timeout 60 wine "$dir/bin/$program.exe" --version | tr -d '\r')
    [[ $line == "$program "[0-9]*" (Release build)" ]] || fail "$program --version: $line"
    echo "$line"
done

(cd "$work" && timeout 300 wine "$dir/bin/q4m-updater-cli.exe" --simulate --sim-flash-out flash.bin) |
    tr -d '\r' >"$work/run.txt" || { cat "$work/run.txt"; fail "the installed CLI's update failed"; }
grep -q "Version update completed." "$work/run.txt" || fail "no completion message"
[[ $(stat -c %s "$work/flash.bin") == 1048576 ]] || fail "flash file not 1 MiB"
if [[ -n $reference ]]; then
    "$reference" --simulate --sim-flash-out "$work/reference.bin" >/dev/null
    cmp "$work/flash.bin" "$work/reference.bin" || fail "flash differs from $reference's"
    echo "flash identical to $reference's"
fi
echo "PASS: the installed q4m-updater-cli.exe updated the simulated device"

echo "--- silent uninstall"
echo "kept" >"$dir/my-notes.txt"
timeout 120 wine "$dir/Uninstall.exe" /S
# The uninstaller runs on from a copy of itself: wait for every process.
timeout 60 wineserver -w
for file in "${installed[@]}"; do
    [[ ! -e $dir/$file ]] || fail "left behind: $file"
done
[[ ! -e $menu ]] || fail "Start-menu folder left behind"
! timeout 60 wine reg query "$key" >/dev/null 2>&1 || fail "uninstall entry left behind"
[[ $(cat "$dir/my-notes.txt") == kept ]] || fail "the user's own file was removed"
echo "PASS: uninstalled, the user's own file kept"
