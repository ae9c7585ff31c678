#!/usr/bin/env bash
# Builds the portable core (engine with its firmware images and strings, the
# simulator, midi/'s virtual and portable parts) and its tests for
# WebAssembly with Debian's emscripten, and the updater's page (BUILD_DIR/web);
# runs every test through ctest: the core's under node, the page's in
# headless Chromium (screenshots in BUILD_DIR/web-screenshots); and prints
# the sizes of the .wasm files, code and data apart, and what the page
# transfers.
#   bash scripts/test-wasm.sh [BUILD_DIR] [CMAKE_ARGS...]
# Q4M_WERROR=ON makes warnings errors, as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-wasm}
shift || true

source scripts/wasm-build.sh
apt_install_missing chromium
WASM_CMAKE_ARGS=("$@")
wasm_build "$dir"

ctest --test-dir "$dir" --output-on-failure --parallel 2 --timeout 600

# What a page would carry: the code section against the data (the firmware
# images, the string table and constants), per test program.
echo "=== .wasm sizes (KB)"
python3 - "$dir"/bin/*.wasm "$dir"/web/q4m-web.wasm <<'PY'
import os, sys

def leb(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos

print(f"{'program':40} {'total':>7} {'code':>7} {'data':>7}")
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    sizes = {}
    pos = 8  # magic and version
    while pos < len(data):
        section = data[pos]
        size, pos = leb(data, pos + 1)
        sizes[section] = sizes.get(section, 0) + size
        pos += size
    name = os.path.basename(path)[: -len(".wasm")]
    print(f"{name:40} {len(data) / 1024:7.0f} {sizes.get(10, 0) / 1024:7.0f} "
          f"{sizes.get(11, 0) / 1024:7.0f}")
PY

# What a browser fetches for the page: every file of the folder, as stored and
# as a server that compresses would send it; the .wasm's data section (the
# firmware images, which do not compress, and the texts) apart.
echo "=== the page's files (KB)"
python3 - "$dir"/web <<'PY'
import gzip, os, sys
folder = sys.argv[1]
total = packed = 0
for name in sorted(os.listdir(folder)):
    data = open(os.path.join(folder, name), "rb").read()
    small = len(gzip.compress(data, 9))
    total += len(data)
    packed += small
    print(f"{name:24} {len(data) / 1024:8.0f} {small / 1024:8.0f} (gzip)")
print(f"{'total':24} {total / 1024:8.0f} {packed / 1024:8.0f} (gzip)")
PY
