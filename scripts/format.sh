#!/usr/bin/env bash
# clang-format over our own C++ sources (.clang-format at the top):
#   bash scripts/format.sh           rewrites the files that need it
#   bash scripts/format.sh --check   changes nothing, lists what would change, fails if any
# Only the folders below, and only files git knows or would add: build
# directories (ignored) and generated sources (they live in build directories)
# stay out. The layout depends on clang-format's version: CI and developers use
# Debian 12's (14).
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case ${1:-} in
--check) check=1 ;;
"") ;;
*) echo "usage: bash scripts/format.sh [--check]" >&2; exit 2 ;;
esac

source scripts/apt-install.sh
command -v clang-format >/dev/null || apt_install_missing clang-format

dirs=(app bench engine midi platform sim tests tools)
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
    "${dirs[@]/%//*.cpp}" "${dirs[@]/%//*.h}")
((${#files[@]})) || { echo "no sources found" >&2; exit 1; }

if ((check)); then
    # One run over all files; each finding starts with its file's name.
    status=0
    report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) || status=$?
    mapfile -t bad < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$report" | sort -u)
    if ((status && !${#bad[@]})); then
        echo "FAIL: clang-format could not check the sources:"
        echo "$report"
        exit 1
    fi
    if ((${#bad[@]})); then
        echo "FAIL: ${#bad[@]} of ${#files[@]} files need clang-format ($(clang-format --version)):"
        printf '  %s\n' "${bad[@]}"
        echo "fix with: bash scripts/format.sh"
        exit 1
    fi
    echo "PASS: ${#files[@]} files formatted"
else
    clang-format -i "${files[@]}"
fi
