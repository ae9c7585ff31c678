# Windows: `cmake --install` puts the three programs in bin\ and the licence
# beside them; the q4m_installer target (scripts/package.sh) turns that tree
# into the NSIS installer windows/installer.nsi describes.
set(programs q4m-updater q4m-updater-demo q4m-updater-cli)
# The names Explorer shows for the programs and the installer. The vendor is a
# placeholder until the company's registered name is settled.
set(Q4M_PRODUCT "Q4m Updater")
set(Q4M_VENDOR "Vexa")

# Each program's version resource (Properties > Details): file and product
# version, what it is, who makes it.
set(q4m-updater_description "Vexa Q4m firmware updater")
set(q4m-updater-demo_description "Vexa Q4m firmware updater on a simulated device")
set(q4m-updater-cli_description "Vexa Q4m firmware updater for the terminal")
foreach(program ${programs})
    set(Q4M_RC_PROGRAM ${program})
    set(Q4M_RC_DESCRIPTION ${${program}_description})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/version/${program}.rc)
    configure_file(windows/version.rc.in ${rc} @ONLY)
    target_sources(${program} PRIVATE ${rc})
endforeach()
install(TARGETS ${programs} RUNTIME DESTINATION bin)
# Windows readers expect a .txt.
install(FILES copyright DESTINATION . RENAME copyright.txt)

find_program(MAKENSIS makensis)
if(NOT MAKENSIS)
    message(STATUS "makensis not found: no Windows installer (apt-get install nsis)")
    return()
endif()
set(stage ${CMAKE_BINARY_DIR}/installer/stage)
set(Q4M_INSTALLER ${CMAKE_BINARY_DIR}/installer/q4m-updater-${PROJECT_VERSION}-win64-setup.exe
    CACHE INTERNAL "The Windows installer q4m_installer builds")
add_custom_target(q4m_installer
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${stage} --strip
    COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage}
            "-DPRODUCT=${Q4M_PRODUCT}" -DVENDOR=${Q4M_VENDOR}
            -DICON=${Q4M_WIN32_ICON} -DOUTFILE=${Q4M_INSTALLER}
            ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.nsi
    DEPENDS ${programs} ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.nsi q4m_win32_icon
    COMMENT "Windows installer ${Q4M_INSTALLER}"
    VERBATIM)
