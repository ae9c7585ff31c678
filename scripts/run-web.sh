#!/usr/bin/env bash
# Builds the updater's page (WebAssembly, in build-wasm/web) and serves it on
# this machine only, with the headers its threads need (COOP/COEP), until
# Ctrl-C. Open the address it prints in a Chromium-based browser (Chrome,
# Edge, Opera): the page asks to use MIDI devices with SysEx. With ?demo it
# updates a simulated device in the page, without Web MIDI.
#   bash scripts/run-web.sh [PORT]        (default 8080)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-8080}
source scripts/wasm-build.sh
wasm_build build-wasm q4m-web
echo "the updater's page: http://127.0.0.1:$port/ (simulated device: http://127.0.0.1:$port/?demo)"
exec python3 scripts/serve_web.py build-wasm/web --port "$port"
