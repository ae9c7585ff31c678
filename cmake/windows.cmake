# Windows builds (cross-built with cmake/mingw-w64-x86_64.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/googletest_source.cmake)

# Resources (dialog templates, strings, icon, manifest, firmware) are compiled
# into each executable that needs them: windres objects inside a static
# library are never linked in.
enable_language(RC)

# CLI11 and nlohmann-json are header-only, but their packages point at
# /usr/include, whose C headers are the build machine's: the cross build gets
# their own folder alone, under the target name the package would give.
# (Defined first, the package's own config then keeps the target.)
function(q4m_header_only_package target folder)
    if(EXISTS ${folder})
        get_filename_component(name ${folder} NAME)
        file(COPY ${folder} DESTINATION ${CMAKE_BINARY_DIR}/${name}-headers/include)
        add_library(${target} INTERFACE IMPORTED GLOBAL)
        set_target_properties(${target} PROPERTIES
            INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/${name}-headers/include)
    endif()
endfunction()
set(Q4M_CLI11_HEADERS /usr/include/CLI CACHE PATH "CLI11's headers (Debian package libcli11-dev)")
set(Q4M_JSON_HEADERS /usr/include/nlohmann CACHE PATH "nlohmann-json's headers (Debian package nlohmann-json3-dev)")
q4m_header_only_package(CLI11::CLI11 ${Q4M_CLI11_HEADERS})
q4m_header_only_package(nlohmann_json::nlohmann_json ${Q4M_JSON_HEADERS})
