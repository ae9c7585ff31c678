# CLI11 for a cross build: Debian's package is headers only, but its
# folder, /usr/include, must not come before the cross compiler's own C
# library. The headers are reached through a folder of their own instead.
if(TARGET CLI11::CLI11)
    return()
endif()
find_path(Q4M_CLI11_HEADERS CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(Q4M_CLI11_FOLDER ${CMAKE_BINARY_DIR}/cli11)
file(MAKE_DIRECTORY ${Q4M_CLI11_FOLDER})
file(CREATE_LINK ${Q4M_CLI11_HEADERS}/CLI ${Q4M_CLI11_FOLDER}/CLI SYMBOLIC)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${Q4M_CLI11_FOLDER})
