#!/usr/bin/env bash
# Builds the packages into dist/: "deb" (the Debian source package and its two
# binary packages, q4m-updater and q4m-updater-cli, made by dpkg-buildpackage
# from debian/), "windows" (the Windows cross build, then its NSIS
# installer) and "web" (the updater's page as a static folder in a .tar.gz,
# for any HTTPS host that sends the headers README names). deb and windows
# when none is named.
#   bash scripts/package.sh [deb] [windows] [web]
# The .debs are built from a clean copy of the tree in build-deb/ (what git
# tracks, plus new files it does not ignore), as from a fresh clone: no build
# directory ends up in the source package. DEB_BUILD_OPTIONS is passed on:
# "nocheck" skips the tests and builds only the packaged programs.
# Another apt or dpkg at work is waited for, not a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
((${#kinds[@]})) || kinds=(deb windows)
mkdir -p dist

sudo=""
[[ $(id -u) -ne 0 ]] && sudo=sudo
# dpkg's lock through apt's own option, also for the apt runs of the scripts
# called below; the package lists' lock, which that option does not cover,
# by trying again.
apt_conf=$(mktemp)
trap 'rm -f "$apt_conf"' EXIT
echo 'DPkg::Lock::Timeout "900";' >"$apt_conf"
export APT_CONFIG=$apt_conf
apt_update() {
    local try log
    log=$(mktemp)
    for try in $(seq 90); do
        if $sudo apt-get update -qq 2>"$log"; then
            rm -f "$log"
            return 0
        fi
        grep -q "Could not get lock" "$log" || { cat "$log" >&2; rm -f "$log"; return 1; }
        ((try == 1)) && echo "waiting for another apt to finish..." >&2
        sleep 10
    done
    cat "$log" >&2
    rm -f "$log"
    return 1
}
install_missing() {
    local package missing=()
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    apt_update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

package_deb() {
    local stage=build-deb name version tree profile=""
    install_missing dpkg-dev debhelper lintian
    name=$(dpkg-parsechangelog -S Source)
    version=$(dpkg-parsechangelog -S Version)
    tree=$stage/$name-$version
    rm -rf "$stage"
    mkdir -p "$tree"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do
                [[ -e $file || -L $file ]] && printf '%s\0' "$file"
            done | tar -c --null -T - | tar -x -C "$tree"
    else
        tar -c --anchored --exclude='./build*' --exclude=./dist --exclude=./.git . | tar -x -C "$tree"
    fi

    # Without the tests, their tools are not needed either (Build-Depends <!nocheck>).
    [[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]] && profile=nocheck
    if ! (cd "$tree" && dpkg-checkbuilddeps ${profile:+-P "$profile"} 2>/dev/null); then
        apt_update
        (cd "$tree" && DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -qq ${profile:+-P "$profile"} ./)
    fi
    [[ ${DEB_BUILD_OPTIONS:-} == *parallel=* ]] ||
        export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)"
    # Unsigned: the source package and both binary packages, in build-deb/.
    (cd "$tree" && dpkg-buildpackage -us -uc ${profile:+--build-profiles="$profile"})

    # With the debug symbols' packages (-dbgsym) and what the source package is made of.
    rm -f dist/*.deb dist/*.dsc dist/*.tar.* dist/*.changes dist/*.buildinfo
    cp "$stage"/*.deb "$stage"/*.dsc "$stage"/*.tar.* "$stage"/*.buildinfo "$stage"/*.changes dist/
    ls -l dist/*.deb dist/*.dsc
}

package_windows() {
    local dir=${Q4M_WINDOWS_BUILD_DIR:-build-windows}
    install_missing nsis
    bash scripts/build-windows.sh "$dir"
    cmake --build "$dir" --target q4m_installer >/dev/null
    rm -f dist/*-win64-setup.exe
    cp "$(sed -n 's/^Q4M_INSTALLER:INTERNAL=//p' "$dir/CMakeCache.txt")" dist/
    ls -l dist/*-win64-setup.exe
}

package_web() {
    local dir=${Q4M_WASM_BUILD_DIR:-build-wasm} name
    (source scripts/wasm-build.sh && wasm_build "$dir" q4m-web)
    name=q4m-updater-web-$(dpkg-parsechangelog -S Version)
    rm -f dist/q4m-updater-web-*.tar.gz
    # The folder's files only, under one folder of the package's name.
    tar -C "$dir/web" --transform "s|^\\.|$name|" --owner=0 --group=0 -czf "dist/$name.tar.gz" .
    tar -tzf "dist/$name.tar.gz"
    ls -l "dist/$name.tar.gz"
}

for kind in "${kinds[@]}"; do
    case $kind in
    deb) package_deb ;;
    windows) package_windows ;;
    web) package_web ;;
    *) echo "usage: bash scripts/package.sh [deb] [windows] [web]" >&2; exit 2 ;;
    esac
done
