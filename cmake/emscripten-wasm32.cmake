# Builds for WebAssembly (wasm32) with Debian's emscripten, whose own
# toolchain file this wraps; the tests run under node. Debian's emscripten
# works offline from the library cache it ships (leave EM_CACHE unset), and
# its linker needs node's module folder in NODE_PATH (scripts/test-wasm.sh
# sets it).
set(Q4M_EMSCRIPTEN_ROOT /usr/share/emscripten CACHE PATH "Emscripten's folder (Debian package emscripten)")

# node runs the tests, ctest's and the test discovery's alike. This
# emscripten's output loads its .wasm through fetch() where that exists, which
# node's fetch cannot do from a file: node's is turned off (browsers are not
# affected).
find_program(Q4M_NODE NAMES node nodejs REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${Q4M_NODE} --no-experimental-fetch)

include(${Q4M_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
