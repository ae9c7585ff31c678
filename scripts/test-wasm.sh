#!/usr/bin/env bash
# Builds the portable core (engine with its firmware images and strings, the
# simulator, midi/'s virtual and portable parts) and its tests for
# WebAssembly with Debian's emscripten, runs every test under node through
# ctest, and prints the sizes of the .wasm files, code and data apart.
#   bash scripts/test-wasm.sh [BUILD_DIR] [CMAKE_ARGS...]
# Q4M_WERROR=ON makes warnings errors, as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-wasm}
shift || true

source scripts/apt-install.sh
apt_install_missing cmake ninja-build emscripten nodejs googletest

# Debian's emscripten links with node's modules (acorn) from Debian's folder,
# which a node from elsewhere does not search by itself. Its library cache
# is prebuilt and frozen: EM_CACHE must stay unset.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
unset EM_CACHE

# The toolchain is read only when the build directory is first configured.
toolchain=()
[[ -f $dir/CMakeCache.txt ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/emscripten-wasm32.cmake)
nice cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" \
    ${Q4M_WERROR:+-DQ4M_WERROR=$Q4M_WERROR} "$@" >/dev/null
nice cmake --build "$dir" --parallel 2

ctest --test-dir "$dir" --output-on-failure --parallel 2 --timeout 600

# What a page would carry: the code section against the data (the firmware
# images, the string table and constants), per test program.
echo "=== .wasm sizes (KB)"
python3 - "$dir"/bin/*.wasm <<'PY'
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
