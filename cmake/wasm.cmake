# WebAssembly builds (cmake/emscripten-wasm32.cmake): the portable core and
# its tests, test programs that node runs, and the browser page (tools/web).

# Threads as on the desktop: std::thread on Web Workers (node's worker
# threads, or the browser's), everything compiled for shared memory. main()
# runs on a thread of its own (PROXY_TO_PTHREAD), so that its joins and waits
# never block the JavaScript thread that starts the workers (in a page, the
# thread that draws it and runs Web MIDI).
add_compile_options(-pthread)
add_link_options(-pthread -sPROXY_TO_PTHREAD=1
    # The simulated flash and the sweeps' runs need more than the 16 MB
    # default; growing memory shared between threads is slower, which the
    # tests and a page waiting for MIDI replies do not mind.
    -sALLOW_MEMORY_GROWTH=1 -Wno-pthreads-mem-growth)

# The test programs: the files of the tests (flash files, recorded messages)
# are the machine's own, and so is the environment. No workers are made up
# front: each costs a start of the program's JavaScript (a pool of 4 tripled
# a short test's time), and one a thread has ended in is used again.
set(Q4M_WASM_TEST_LINK_OPTIONS -sEXIT_RUNTIME=1 -sNODERAWFS=1
    --pre-js ${CMAKE_CURRENT_LIST_DIR}/wasm_environment.js)

# The link optimises the whole program once more (binaryen): at -O1 it takes
# a quarter of -O3's time, which over some twenty test programs is most of
# the build. The code was optimised when compiled.
add_link_options(-O1)

# This libc is not Linux's, and GoogleTest takes only Linux and a few others
# for having pthreads: told, it locks its results, which the threaded tests
# report to from threads of theirs.
add_compile_definitions(GTEST_HAS_PTHREAD=1)
include(${CMAKE_CURRENT_LIST_DIR}/googletest_source.cmake)
