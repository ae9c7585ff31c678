# Sourced by the scripts that build for WebAssembly (test-wasm.sh,
# run-web.sh, package.sh web): installs what the build needs, sets up
# Debian's emscripten, configures $dir (first use: the toolchain file) and
# builds the targets named, or everything.
#   wasm_build DIR [TARGET...]       (extra CMake arguments in WASM_CMAKE_ARGS)
source "$(dirname "${BASH_SOURCE[0]}")/apt-install.sh"

wasm_build() {
    local dir=$1
    shift
    apt_install_missing cmake ninja-build emscripten nodejs googletest python3
    # Debian's emscripten links with node's modules (acorn) from Debian's
    # folder, which a node from elsewhere does not search by itself. Its
    # library cache is prebuilt and frozen: EM_CACHE must stay unset.
    export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
    unset EM_CACHE
    # The toolchain is read only when the build directory is first configured.
    local toolchain=()
    [[ -f $dir/CMakeCache.txt ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/emscripten-wasm32.cmake)
    nice cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" \
        ${Q4M_WERROR:+-DQ4M_WERROR=$Q4M_WERROR} ${WASM_CMAKE_ARGS[@]+"${WASM_CMAKE_ARGS[@]}"} >/dev/null
    local targets=()
    (($#)) && targets=(--target "$@")
    nice cmake --build "$dir" --parallel 2 "${targets[@]}"
}
