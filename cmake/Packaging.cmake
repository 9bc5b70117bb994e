# The program's packages, made by `cmake --build <build> --target package` (CPack): on Linux a Debian package
# (pelto-vararev_<version>_<arch>.deb) with the desktop integration, on macOS a disk image with the application
# bundle. Packaging refuses a build without the backend's two settings (cmake/PackagingCheck.cmake): its program
# would only show the notice of an unconfigured build.
#
# The tests package a second program of the same build, made with settings of their own (tests/package): the
# install rules below are a function for that reason, and cpack is told which component to take.

include(GNUInstallDirs)

# ---- The flags Debian builds a package with ---------------------------------------------------------------------
# A distribution compiles and links every package with flags of its own; on Debian those of dpkg-buildflags, with
# every hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all): the strong stack protector, fortified libc
# calls (_FORTIFY_SOURCE=2, which needs the -O2 that comes with them), read-only relocations bound at start, format
# checks, and the debug information that goes into the debug package. They are read here at configure time, from
# the dpkg of the system that builds, and put on every target after the build type's own flags, so that their
# -g -O2 also win over a Release build's -O3: the package is what Debian would have built from these sources, and
# the tests' package is made from the same objects. Off under the sanitizers, whose interceptors do not see the
# fortified calls.
if(UNIX AND NOT APPLE)
    find_program(PELTO_DPKG_BUILDFLAGS dpkg-buildflags)
endif()
set(pelto_flags_default OFF)
if(PELTO_DPKG_BUILDFLAGS AND NOT PELTO_SANITIZE)
    set(pelto_flags_default ON)
endif()
option(PELTO_DISTRIBUTION_FLAGS
    "Compile and link with the flags of dpkg-buildflags (hardening=+all), as Debian builds its packages"
    ${pelto_flags_default})
if(PELTO_DISTRIBUTION_FLAGS)
    if(PELTO_SANITIZE)
        message(FATAL_ERROR "PELTO_DISTRIBUTION_FLAGS and the sanitizers (PELTO_SANITIZE, PELTO_FUZZ) exclude each "
            "other: the sanitizers' interceptors do not see the fortified libc calls. Configure with "
            "-DPELTO_DISTRIBUTION_FLAGS=OFF for a sanitizer build.")
    endif()
    if(NOT PELTO_DPKG_BUILDFLAGS)
        message(FATAL_ERROR "PELTO_DISTRIBUTION_FLAGS needs dpkg-buildflags (Debian package dpkg-dev)")
    endif()
    foreach(pelto_kind CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
        # From the source folder: the file-prefix-map that dpkg-buildflags gives then maps it to ".", so that the
        # binaries and their debug information name no folder of the machine that built them.
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${PELTO_DPKG_BUILDFLAGS} --get ${pelto_kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE pelto_flags RESULT_VARIABLE pelto_status ERROR_VARIABLE pelto_error
            OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT pelto_status EQUAL 0)
            message(FATAL_ERROR "dpkg-buildflags --get ${pelto_kind} failed (${pelto_status}): ${pelto_error}")
        endif()
        separate_arguments(PELTO_DEB_${pelto_kind} UNIX_COMMAND "${pelto_flags}")
    endforeach()
    # Debian 12's dpkg (1.21) does not know the hardening features "stackclash" and "branch" yet; from dpkg 1.22
    # (Debian 13) hardening=+all turns them on as well. They are added where dpkg-buildflags did not give them
    # and the compiler has them, so that this build is hardened as far as the current release of Debian hardens.
    include(CheckCXXCompilerFlag)
    set(pelto_later_features -fstack-clash-protection)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
        list(APPEND pelto_later_features -fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        list(APPEND pelto_later_features -mbranch-protection=standard)
    endif()
    foreach(pelto_flag IN LISTS pelto_later_features)
        string(MAKE_C_IDENTIFIER "PELTO_COMPILER_HAS${pelto_flag}" pelto_has_flag)
        check_cxx_compiler_flag(${pelto_flag} ${pelto_has_flag})
        if(${pelto_has_flag})
            foreach(pelto_kind CFLAGS CXXFLAGS)
                if(NOT pelto_flag IN_LIST PELTO_DEB_${pelto_kind})
                    list(APPEND PELTO_DEB_${pelto_kind} ${pelto_flag})
                endif()
            endforeach()
        endif()
    endforeach()
    add_compile_options(${PELTO_DEB_CPPFLAGS})
    foreach(pelto_flag IN LISTS PELTO_DEB_CXXFLAGS)
        add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${pelto_flag}>)
    endforeach()
    foreach(pelto_flag IN LISTS PELTO_DEB_CFLAGS)
        add_compile_options($<$<COMPILE_LANGUAGE:C>:${pelto_flag}>)
    endforeach()
    add_link_options(${PELTO_DEB_LDFLAGS})
    list(JOIN PELTO_DEB_CPPFLAGS " " pelto_cppflags)
    list(JOIN PELTO_DEB_CXXFLAGS " " pelto_cxxflags)
    list(JOIN PELTO_DEB_LDFLAGS " " pelto_ldflags)
    message(STATUS "Distribution flags (dpkg-buildflags, hardening=+all): ${pelto_cppflags} ${pelto_cxxflags}; "
        "linking ${pelto_ldflags}")
endif()

set(PELTO_PACKAGE_NAME "pelto-vararev")
# The program's id among desktop programs: the AppStream component, the desktop entry and its icon are named by it,
# and it is the scheme of the sign-in redirects.
set(PELTO_APPSTREAM_ID "jp.pelto.vududed")
# Debian orders a pre-release before its release only when a tilde separates it: 0.1.0~alpha.10 < 0.1.0. The
# upstream version comes from project() and PELTO_VERSION_PRERELEASE alone; the revision after it counts the
# packages made of that one version (a packaging fix makes 0.1.0~alpha.10-2).
set(PELTO_DEBIAN_REVISION "1" CACHE STRING "Debian revision of the package: the packages made of this one version")
if(PELTO_VERSION_PRERELEASE)
    set(PELTO_DEBIAN_UPSTREAM_VERSION "${PROJECT_VERSION}~${PELTO_VERSION_PRERELEASE}")
else()
    set(PELTO_DEBIAN_UPSTREAM_VERSION "${PROJECT_VERSION}")
endif()
set(PELTO_DEBIAN_VERSION "${PELTO_DEBIAN_UPSTREAM_VERSION}-${PELTO_DEBIAN_REVISION}")
# The component of the program's files; a package takes this one component.
set(PELTO_PACKAGE_COMPONENT "program")

set(PELTO_PACKAGE_MAINTAINER "PELTO <support@pelto.jp>" CACHE STRING
    "Maintainer of the packages (name and address), as the Debian package and its changelog name it")
set(PELTO_HOMEPAGE_URL "https://pelto.jp/" CACHE STRING "Home page the packages and the AppStream file name")
set(PELTO_SCREENSHOT_BASE_URL "https://pelto.jp/vararev/screenshots" CACHE STRING
    "Address under which the files of docs/screenshots are published; the AppStream file names its screenshots there")

# The program's settings library is its own, not one other programs link: it goes into a folder of the package's
# own, where the program finds it through its run path (lib/x86_64-linux-gnu/pelto-vararev on Debian). Under the
# architecture's folder, where the system has one, because CPack gives a library in any direct subfolder of
# /usr/lib calls of ldconfig in the package's scripts, which a private library does not need.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(PELTO_INSTALL_LIBRARYDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/${PELTO_PACKAGE_NAME}")
else()
    set(PELTO_INSTALL_LIBRARYDIR "lib/${PELTO_PACKAGE_NAME}")
endif()
set(PELTO_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/${PELTO_PACKAGE_NAME}")

if(UNIX AND NOT APPLE)
    # The date of this version in the AppStream file, the changelog and the manual page: SOURCE_DATE_EPOCH where
    # the environment sets one (reproducible builds), else the time of the commit built, else now. Read at
    # configure time.
    set(pelto_date_from_commit FALSE)
    if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
        find_package(Git QUIET)
        if(GIT_FOUND)
            execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                OUTPUT_VARIABLE pelto_commit_time RESULT_VARIABLE pelto_git_status
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(pelto_git_status EQUAL 0 AND pelto_commit_time MATCHES "^[0-9]+$")
                set(ENV{SOURCE_DATE_EPOCH} "${pelto_commit_time}")
                set(pelto_date_from_commit TRUE)
            endif()
        endif()
    endif()
    string(TIMESTAMP PELTO_RELEASE_DATE "%Y-%m-%d" UTC)
    string(TIMESTAMP PELTO_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
    if(pelto_date_from_commit)
        unset(ENV{SOURCE_DATE_EPOCH})
    endif()

    # The files the package describes itself with, made at configure time in the build folder.
    set(PELTO_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
    string(REGEX REPLACE "/+$" "" PELTO_SCREENSHOT_BASE "${PELTO_SCREENSHOT_BASE_URL}")
    configure_file(${PROJECT_SOURCE_DIR}/host/linux/${PELTO_APPSTREAM_ID}.metainfo.xml.in
        ${PELTO_PACKAGING_DIR}/${PELTO_APPSTREAM_ID}.metainfo.xml @ONLY)
    # The package's changelog: with a Debian revision the package is not a native one, and Debian names its
    # changelog changelog.Debian.
    configure_file(${PROJECT_SOURCE_DIR}/host/linux/changelog.in ${PELTO_PACKAGING_DIR}/changelog.Debian @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/host/linux/pelto_vududed.1.in ${PELTO_PACKAGING_DIR}/pelto_vududed.1 @ONLY)
    # Debian keeps manual pages and changelogs compressed, with the highest level and no name or time in the header.
    foreach(pelto_file changelog.Debian pelto_vududed.1)
        execute_process(COMMAND gzip -9 -n -c ${PELTO_PACKAGING_DIR}/${pelto_file}
            OUTPUT_FILE ${PELTO_PACKAGING_DIR}/${pelto_file}.gz RESULT_VARIABLE pelto_gzip_status)
        if(NOT pelto_gzip_status EQUAL 0)
            message(FATAL_ERROR "gzip could not compress ${PELTO_PACKAGING_DIR}/${pelto_file}")
        endif()
    endforeach()
endif()

# Installs the program `program`, the settings library `library` it links, and on Linux the desktop integration,
# all as component `component`. Further arguments go to every install rule (EXCLUDE_FROM_ALL for a program that
# only the tests package).
function(pelto_install_program program library component)
    if(APPLE)
        # The bundle (host/CMakeLists.txt) with its library in Frameworks. Qt's frameworks and the signature come
        # afterwards (host/macos/README.md; for the disk image cmake/MacBundleDeploy.cmake).
        install(TARGETS ${program} BUNDLE DESTINATION . COMPONENT ${component} ${ARGN})
        get_target_property(bundle_name ${program} OUTPUT_NAME)
        if(NOT bundle_name)
            set(bundle_name ${program})
        endif()
        install(TARGETS ${library} LIBRARY DESTINATION ${bundle_name}.app/Contents/Frameworks
            COMPONENT ${component} ${ARGN})
    elseif(UNIX)
        file(RELATIVE_PATH to_library /${CMAKE_INSTALL_BINDIR} /${PELTO_INSTALL_LIBRARYDIR})
        set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_library}")
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component} ${ARGN})
        install(TARGETS ${library} LIBRARY DESTINATION ${PELTO_INSTALL_LIBRARYDIR} COMPONENT ${component} ${ARGN})
        # The menu entry, which also claims the scheme of the sign-in redirects, and its icon in every size. Both
        # are named by the AppStream id, as desktop programs name them: software centres and Wayland compositors
        # find the entry by the id, and the entry's icon by the entry's name. The drawings keep the program's name
        # in assets/branding, where the bundle's icon set and the built-in sizes are made from them.
        install(FILES ${PROJECT_SOURCE_DIR}/host/linux/${PELTO_APPSTREAM_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${component} ${ARGN})
        file(GLOB icons RELATIVE ${PROJECT_SOURCE_DIR}/assets/branding/hicolor
            ${PROJECT_SOURCE_DIR}/assets/branding/hicolor/*/apps/pelto_vududed.*)
        if(NOT icons)
            message(FATAL_ERROR "No program icons in ${PROJECT_SOURCE_DIR}/assets/branding/hicolor")
        endif()
        foreach(icon IN LISTS icons)
            get_filename_component(folder ${icon} DIRECTORY)
            get_filename_component(extension ${icon} LAST_EXT)
            install(FILES ${PROJECT_SOURCE_DIR}/assets/branding/hicolor/${icon}
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${folder} RENAME ${PELTO_APPSTREAM_ID}${extension}
                COMPONENT ${component} ${ARGN})
        endforeach()
        install(FILES ${PELTO_PACKAGING_DIR}/${PELTO_APPSTREAM_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT ${component} ${ARGN})
        install(FILES ${PELTO_PACKAGING_DIR}/pelto_vududed.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component} ${ARGN})
        install(FILES ${PROJECT_SOURCE_DIR}/host/linux/copyright ${PELTO_PACKAGING_DIR}/changelog.Debian.gz
            DESTINATION ${PELTO_INSTALL_DOCDIR} COMPONENT ${component} ${ARGN})
    else()
        install(TARGETS ${program} ${library} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT ${component} ${ARGN})
    endif()
endfunction()

# ---- CPack -----------------------------------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME "${PELTO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "PELTO")
set(CPACK_PACKAGE_VERSION "${PELTO_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PELTO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PELTO_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the PELTO proximity voice chat")
set(CPACK_VERBATIM_VARIABLES ON)
# One package of the program's component: the tests' program (another component of the same build) stays out.
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${PELTO_PACKAGE_COMPONENT};/")
set(CPACK_STRIP_FILES ON)
# The settings the program was built with, read by the check that refuses an unconfigured build.
set(CPACK_PELTO_BACKEND_URL "${PELTO_BACKEND_URL}")
set(CPACK_PELTO_PUBLISHABLE_KEY "${PELTO_PUBLISHABLE_KEY}")
string(STRIP "${PELTO_BACKEND_URL}" pelto_url)
string(STRIP "${PELTO_PUBLISHABLE_KEY}" pelto_key)
if(pelto_url STREQUAL "" OR pelto_key STREQUAL "")
    message(STATUS "No backend settings (PELTO_BACKEND_URL, PELTO_PUBLISHABLE_KEY): the program shows the notice of "
        "an unconfigured build, and the package target refuses to package it")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagingCheck.cmake)

if(APPLE)
    # A disk image with the bundle and a link to /Applications. Before it is made, macdeployqt puts Qt's frameworks
    # into the staged bundle and codesign signs it (cmake/MacBundleDeploy.cmake).
    set(CPACK_GENERATOR DragNDrop)
    set(CPACK_PACKAGE_FILE_NAME "PELTO-VARAREV-${PELTO_VERSION}")
    set(CPACK_DMG_VOLUME_NAME "PELTO VARAREV")
    set(CPACK_DMG_FORMAT UDZO)
    set(CPACK_PACKAGE_ICON ${PROJECT_SOURCE_DIR}/assets/branding/pelto_vududed.icns)
    get_target_property(pelto_qmake Qt6::qmake LOCATION)
    get_filename_component(pelto_qt_bin "${pelto_qmake}" DIRECTORY)
    find_program(PELTO_MACDEPLOYQT macdeployqt HINTS "${pelto_qt_bin}")
    set(PELTO_CODESIGN_IDENTITY "-" CACHE STRING
        "codesign identity for the disk image's bundle (\"Developer ID Application: ...\"; - signs ad hoc)")
    set(CPACK_PELTO_MACDEPLOYQT "${PELTO_MACDEPLOYQT}")
    set(CPACK_PELTO_CODESIGN_IDENTITY "${PELTO_CODESIGN_IDENTITY}")
    set(CPACK_PELTO_ENTITLEMENTS ${PROJECT_SOURCE_DIR}/host/macos/pelto_vududed.entitlements)
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/MacBundleDeploy.cmake)
elseif(UNIX)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_VERSION "${PELTO_DEBIAN_UPSTREAM_VERSION}")
    set(CPACK_DEBIAN_PACKAGE_RELEASE "${PELTO_DEBIAN_REVISION}")
    # The debug information goes into a package of its own, pelto-vararev-dbgsym (.ddeb), as Debian's debug
    # packages hold it: one file per ELF file of the package under /usr/lib/debug/.build-id, found by the ELF file's
    # build-id. CPack splits it off and strips the package's ELF files itself; CPACK_STRIP_FILES would strip them
    # before, and nothing would be left to split off.
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
    set(CPACK_STRIP_FILES OFF)
    # CPack 3.25 leaves the debug package's md5sums and file modes wrong; this puts it together again.
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianDebugPackage.cmake)
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
PELTO VARAREV runs on the same computer as an online game and carries the
player's in-game position, facing, life state and link state from the game's
adapter to the PELTO backend, so that the phones in the same voice call can
place each voice in space. Members sign in with the account of the PELTO phone
app and pair with the code the phone shows; a built-in self-test plays the
adapter's part.

It handles no audio, no game log-in data and no game memory.]])
    # The libraries the program and its library link, as dpkg-shlibdeps finds them (it follows the program's run
    # path into the package), and what the program uses by name only: the CJK face it draws every text with, and
    # libsecret, which QtKeychain opens at run time to reach the credential store.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, libsecret-1-0")
    # xdg-open, through which a browser sign-in starts.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
    # A Secret Service keeps the session between starts; without one it lives in memory until the program closes.
    # The face's heavy weights (800 and 900; 214 MB): without them those texts are drawn in the bold weight.
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, fonts-noto-cjk-extra")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
else()
    set(CPACK_GENERATOR ZIP)
endif()

include(CPack)
unset(pelto_url)
unset(pelto_key)
unset(pelto_date_from_commit)
unset(pelto_commit_time)
unset(pelto_git_status)
unset(pelto_gzip_status)
