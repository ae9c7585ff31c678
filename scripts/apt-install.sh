#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet: one
# `apt-get update` first, and only when something is missing (sudo when not
# root). Sourced by the other scripts, it defines apt_install_missing.
#   apt_install_missing [--no-install-recommends] PACKAGE...
apt_install_missing() {
    local options=() missing=() package sudo=""
    if [[ ${1:-} == --no-install-recommends ]]; then
        options=("$1")
        shift
    fi
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    # Another apt at work (an unattended upgrade, a second terminal) is waited
    # for, not failed on. apt-get update does not take the lock timeout for
    # its own lists lock, so it is tried again for as long.
    local tries=0
    until $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq; do
        ((++tries < 30)) || return 1
        echo "apt-get update failed (another apt running?); trying again in 30 s" >&2
        sleep 30
    done
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
        "${options[@]}" "${missing[@]}"
}
