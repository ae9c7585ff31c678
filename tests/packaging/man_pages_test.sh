#!/usr/bin/env bash
# Each man page given reads well on an 80-column terminal: man formats it at
# MANWIDTH=80 without complaint, no line is wider, and it has an EXAMPLES
# section. Exit 77 (skipped) where man itself is missing.
set -uo pipefail
command -v man >/dev/null || { echo "SKIP: no man here"; exit 77; }
status=0
for page in "$@"; do
    name=$(basename "$page")
    if ! text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>&1 >/dev/null); then
        echo "FAIL: man cannot format $name"
        status=1
        continue
    fi
    [[ -z $text ]] || { echo "FAIL: $name: man says: $text"; status=1; }
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    grep -qx "EXAMPLES" <<<"$text" || { echo "FAIL: $name has no EXAMPLES section"; status=1; }
    # Counted in characters: man hyphenates with U+2010.
    while IFS= read -r line; do
        if (($(LC_ALL=C.UTF-8 wc -m <<<"$line") - 1 > 80)); then
            echo "FAIL: $name has a line over 80 columns: $line"
            status=1
        fi
    done <<<"$text"
    ((status)) || echo "ok: $name"
done
exit $status
