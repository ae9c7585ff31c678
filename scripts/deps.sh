#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and any
# further ones named as arguments (the packaging scripts' tools).
set -euo pipefail
PACKAGES=(
    build-essential cmake ninja-build pkg-config python3
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev libgl-dev libasound2-dev libcli11-dev nlohmann-json3-dev
    xvfb xauth dbus-daemon
    # The man pages' check at 80 columns.
    man-db
    # The window under real window managers, and as a screen reader finds it.
    openbox xfwm4 wmctrl xdotool x11-utils
    at-spi2-core gir1.2-atspi-2.0 python3-gi
    # Japanese: Qt's own button texts, and the window's font (IPAPGothic).
    qt6-translations-l10n fonts-ipafont-gothic
    # The web page's tests: a headless browser driven over its DevTools pipe.
    chromium
    "$@"
)
source "$(dirname "$0")/apt-install.sh"
apt_install_missing "${PACKAGES[@]}"
