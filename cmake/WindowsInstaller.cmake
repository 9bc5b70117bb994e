# The program's install rules and its installer on Windows, made by `cmake --build <build> --target package` (CPack's
# NSIS generator with the template host/windows/NSIS.template.in): a 64-bit installer for one user, without
# administrator rights, into %LOCALAPPDATA%\Programs\PELTO VARAREV, with a Start menu entry, the sign-in scheme in
# the user's registry and an uninstaller that removes both. scripts/windows/build makes it.
#
# The program's folder holds what it loads beside it: Qt's and libcurl's DLLs, mingw-w64's
# runtime and Qt's plugins, copied from the toolchain's cache by scripts/windows/deploy at install time.

set(PELTO_PACKAGE_NAME "pelto-vararev")
set(PELTO_PACKAGE_COMPONENT "program")
set(PELTO_HOMEPAGE_URL "https://pelto.jp/" CACHE STRING "Home page the installer names")

# The toolchain's cache, where the DLLs come from: Qt's package lies in <cache>/qt/lib/cmake/Qt6.
get_filename_component(PELTO_WINDOWS_TOOLCHAIN_CACHE "${Qt6_DIR}/../../../.." ABSOLUTE)

# Installs the program `program` with everything it loads, as component `component`, all in the installation's top
# folder (Windows looks for DLLs beside the program). Its settings library `library` is static on Windows, inside the
# program (app/CMakeLists.txt). Further arguments go to every install rule.
function(pelto_install_program program library component)
    install(TARGETS ${program} RUNTIME DESTINATION . COMPONENT ${component} ${ARGN})
    get_target_property(name ${program} OUTPUT_NAME)
    if(NOT name)
        set(name ${program})
    endif()
    # The DLLs the installed program loads, found through their import tables, stripped of their
    # symbols (a third of the size).
    install(CODE "
        set(folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/scripts/windows/deploy\" --strip
                --cache \"${PELTO_WINDOWS_TOOLCHAIN_CACHE}\" \"\${folder}/${name}.exe\" \"\${folder}\"
            RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR \"scripts/windows/deploy failed for \${folder}/${name}.exe\")
        endif()" COMPONENT ${component} ${ARGN})
endfunction()

# ---- CPack -----------------------------------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME "PELTO VARAREV")
set(CPACK_PACKAGE_VENDOR "PELTO")
set(CPACK_PACKAGE_VERSION "${PELTO_VERSION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PELTO_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the PELTO proximity voice chat")
set(CPACK_PACKAGE_FILE_NAME "PELTO-VARAREV-${PELTO_VERSION}-windows-x64-setup")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "PELTO VARAREV")
set(CPACK_GENERATOR NSIS)
# One package of the program's component: the tests' programs stay out.
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${PELTO_PACKAGE_COMPONENT};/")
# The template that makes the installer per user (CPack looks for NSIS.template.in here).
set(CPACK_MODULE_PATH "${PROJECT_SOURCE_DIR}/host/windows")
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# What the template uses beyond CPack's own variables.
set(CPACK_PELTO_ICON "${CMAKE_BINARY_DIR}/windows/pelto_vududed.ico")
set(CPACK_PELTO_NUMERIC_VERSION "${PROJECT_VERSION}.0")
set(CPACK_PELTO_HOMEPAGE "${PELTO_HOMEPAGE_URL}")
# The settings the program was built with: an unconfigured build is not packaged (cmake/PackagingCheck.cmake).
set(CPACK_PELTO_BACKEND_URL "${PELTO_BACKEND_URL}")
set(CPACK_PELTO_PUBLISHABLE_KEY "${PELTO_PUBLISHABLE_KEY}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagingCheck.cmake)
include(CPack)
