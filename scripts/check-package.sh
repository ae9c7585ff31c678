#!/usr/bin/env bash
# Checks the packages scripts/package.sh left in dist/: the source package and
# the two binary packages, q4m-updater (the window) and q4m-updater-cli (the
# terminal tools):
# - the source package holds debian/ and no build output;
# - lintian, pedantic and informational tags shown, finds no error, no warning
#   and no hardening tag (every program built with bind-now, fortify, stack
#   protector and PIE);
# - the terminal package needs no Qt, neither through its dependencies nor in
#   what its programs load, and the window's package depends on it;
# - both installed into an empty root: each program's man page in its package,
#   the desktop entry and AppStream data valid, the entry's icon installed, the
#   programs' --version and --help without a display, a whole simulated update;
# - bash completion of the terminal programs' options and option values;
# - the window's WM_CLASS is the desktop entry's StartupWMClass, so that docks
#   match the window to its launcher and icon.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh lintian desktop-file-utils appstream dpkg-dev bash-completion
fail() { echo "FAIL: $*"; exit 1; }
only() {  # only PATTERN: the one file in dist/ that matches
    local files=()
    mapfile -t files < <(compgen -G "dist/$1" || true)
    ((${#files[@]} == 1)) || fail "expected one dist/$1, found ${#files[@]}"
    echo "${files[0]}"
}
gui=$(only "q4m-updater_*_amd64.deb")
cli=$(only "q4m-updater-cli_*_amd64.deb")
only "q4m-updater_*.dsc" >/dev/null
changes=$(only "q4m-updater_*_amd64.changes")
work=$(mktemp -d)
xvfb=""
cleanup() {
    [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

echo "--- lintian $changes (source and binary packages)"
# Informational and pedantic tags shown; errors and warnings fail here.
status=0
lintian --pedantic --display-info --tag-display-limit 0 --fail-on error,warning "$changes" \
    >"$work/lintian.txt" 2>&1 || status=$?
grep -v "^running with root privileges" "$work/lintian.txt" || true
((status == 0)) || fail "lintian found errors or warnings (exit $status)"
! grep -q "hardening-" "$work/lintian.txt" || fail "a program lacks a hardening feature"
echo "lintian: $(grep -c "^[EWIPX]: " "$work/lintian.txt" || true) tags, none an error, warning or hardening tag"

# The source package is the tree as git has it: no build tree or package in it.
source_tar=$(only "q4m-updater_*.tar.*")
tar -tf "$source_tar" >"$work/source.txt"
grep -q "^[^/]*/debian/rules$" "$work/source.txt" || fail "$source_tar has no debian/rules"
! grep -E "^[^/]*/(build[^/]*|dist|obj-[^/]*)/" "$work/source.txt" ||
    fail "$source_tar holds build output (above)"
echo "$(basename "$source_tar"): $(wc -l <"$work/source.txt") entries, no build output"

echo "--- dependencies"
depends=$(dpkg-deb -f "$cli" Depends)
echo "$(basename "$cli"): $depends"
[[ $(dpkg-deb -f "$gui" Depends) == *"q4m-updater-cli (= $(dpkg-deb -f "$gui" Version))"* ]] ||
    fail "$(basename "$gui") does not depend on the same version of q4m-updater-cli"
# Everything installing the terminal package can pull in, whatever this machine has.
mapfile -t direct < <(sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ' | sed '/^$/d')
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${direct[@]}" | sed -n 's/^\([^ <][^ ]*\)$/\1/p' | sort -u >"$work/closure.txt"
! grep -i "qt" "$work/closure.txt" || fail "installing q4m-updater-cli pulls in Qt (above)"
echo "q4m-updater-cli pulls in $(wc -l <"$work/closure.txt") packages, none of Qt"
apt-get install --simulate -qq "./$cli" "./$gui" >/dev/null

echo "--- install into an empty root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The libraries they depend on are this machine's (checked above), not the root's.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$cli" "$gui" >"$work/dpkg.txt" 2>&1 ||
    { cat "$work/dpkg.txt"; exit 1; }
# Each program with its man page, in its own package.
while read -r package programs; do
    for program in $programs; do
        for file in /usr/bin/$program /usr/share/man/man1/$program.1.gz; do
            dpkg --root="$root" -L "$package" | grep -qx "$file" || fail "$package lacks $file"
        done
    done
    echo "$package: $programs"
done <<'PACKAGES'
q4m-updater q4m-updater q4m-updater-demo
q4m-updater-cli q4m-updater-cli q4m-devsim
PACKAGES
for program in q4m-updater-cli q4m-devsim; do
    dpkg --root="$root" -L q4m-updater-cli | grep -qx "/usr/share/bash-completion/completions/$program" ||
        fail "no bash completion for $program"
done
if objdump -p "$root"/usr/bin/q4m-updater-cli "$root"/usr/bin/q4m-devsim | grep -i "NEEDED.*qt"; then
    fail "a terminal program loads Qt"
fi

desktop=$(compgen -G "$root/usr/share/applications/*.desktop")
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
entry() { sed -n "s/^$1=//p" "$desktop"; }
icon=$(entry Icon)
[[ $icon == "$(basename "$desktop" .desktop)" ]] || fail "the entry's icon $icon is not named as the entry"
compgen -G "$root/usr/share/icons/hicolor/*/apps/$icon.*" >/dev/null || fail "icon $icon not installed"

for program in q4m-updater q4m-updater-demo q4m-updater-cli q4m-devsim; do
    # Without any display: --version and --help must not need one.
    line=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$program" --version)
    [[ $line == "$program "[0-9]*" (Release build)" ]] || fail "$program --version: $line"
    help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$program" --help) ||
        fail "$program --help exited $?"
    [[ $help == *--version* ]] || fail "$program --help does not list --version"
    echo "$line"
done

# Its history goes to a file of this check's, not to the user's state folder.
export Q4M_HISTORY_FILE=$work/history.log
"$root/usr/bin/q4m-updater-cli" --simulate --sim-flash-out "$work/flash.bin" >"$work/run.txt"
grep -q "Version update completed." "$work/run.txt"
[[ $(stat -c %s "$work/flash.bin") == 1048576 ]]
"$root/usr/bin/q4m-updater-cli" --history | grep -q "	completed	" ||
    fail "the installed q4m-updater-cli recorded no completed run"
echo "PASS: the installed q4m-updater-cli updated the simulated device and recorded it"

echo "--- man pages at 80 columns"
bash tests/packaging/man_pages_test.sh "$root"/usr/share/man/man1/q4m-*.1.gz ||
    fail "the installed man pages (above)"

echo "--- bash completion"
mkdir -p "$work/files/flash-dir"
touch "$work/files/flash.bin"
# command line (the word completed last) | what must be offered | what must not
while IFS='|' read -r line want unwanted; do
    # As bash would call it, on the installed program (found by its full path).
    got=$(cd "$work/files" && bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1/usr/share/bash-completion/completions/${2%% *}"
        COMP_LINE=$1/usr/bin/$2 COMP_POINT=${#COMP_LINE}
        read -ra COMP_WORDS <<<"$COMP_LINE"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _q4m_tools
        printf "%s\n" "${COMPREPLY[@]}"' _ "$root" "$line" | sort | tr '\n' ' ')
    for word in $want; do
        [[ " $got" == *" $word "* ]] || fail "completing '$line' does not offer $word (offers: $got)"
    done
    for word in $unwanted; do
        [[ " $got" != *" $word "* ]] || fail "completing '$line' offers $word"
    done
    echo "'$line' -> $got"
done <<'CASES'
q4m-updater-cli --sim-fl|--sim-flash-in --sim-flash-out|--flash-in
q4m-updater-cli --li|--list|
q4m-updater-cli --sim-reads stamp|stamp-only stamp-only-error|any
q4m-updater-cli --verify b|best-effort|strict
q4m-updater-cli --verify --no-p|--no-proof|best-effort
q4m-updater-cli --trace fl|flash.bin flash-dir|
q4m-updater-cli --in ||--list
q4m-devsim --dr|--drop|
q4m-devsim --flash-out f|flash.bin|
q4m-devsim --exit-after-end --|--rawmidi --pace-bytes-per-ms --sim-drop|--list
CASES

echo "--- the window and its launcher"
wm_class=$(entry StartupWMClass)
display=90
while [[ -e /tmp/.X$display-lock || -e /tmp/.X11-unix/X$display ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:$display
# A loaded machine may take a while to bring the server up.
for _ in $(seq 600); do xprop -root >/dev/null 2>&1 && break; sleep 0.1; done
xprop -root >/dev/null 2>&1 || fail "Xvfb :$display did not come up"
QT_QPA_PLATFORM=xcb "$root/usr/bin/q4m-updater" >"$work/window.txt" 2>&1 &
window_pid=$!
class=""
for _ in $(seq 300); do  # until the window is mapped, or the program ends
    for id in $(xdotool search --onlyvisible --pid "$window_pid" 2>/dev/null); do
        class=$(xprop -id "$id" WM_CLASS 2>/dev/null |
            sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' || true)
    done
    [[ -n $class ]] || ! kill -0 "$window_pid" 2>/dev/null && break
    sleep 0.1
done
# The window may be gone already: that is what the next line reports.
kill "$window_pid" 2>/dev/null || true
wait "$window_pid" 2>/dev/null || true
[[ -n $class ]] || { cat "$work/window.txt"; fail "q4m-updater showed no window"; }
[[ $class == "$wm_class" ]] || fail "the window's WM_CLASS is $class, the entry's StartupWMClass $wm_class"
echo "PASS: the window's WM_CLASS ($class) is its desktop entry's StartupWMClass"
