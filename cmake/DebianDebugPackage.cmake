# Run by cpack after it made the Debian package and its debug package (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/Packaging.cmake), before they are copied out. CPack 3.25 splits the debug information off correctly, but
# writes the debug package's md5sums with the paths of its own staging folder instead of the package's, gives the
# debug files the executable bit, and leaves the package without the documentation folder that names its copyright.
# The debug package is put together again here as Debian's own debug packages are: the same files and control
# fields, md5sums of the package's paths, the debug files 0644, and /usr/share/doc/<package>-dbgsym a link to the
# folder of the package whose files it describes (which it depends on, in the same version).
find_program(pelto_dpkg_deb dpkg-deb)
if(NOT pelto_dpkg_deb)
    message(FATAL_ERROR "dpkg-deb is needed to put the debug package together (Debian package dpkg)")
endif()

foreach(pelto_package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT pelto_package MATCHES "/([^/_]+)-dbgsym_[^/]+\\.ddeb$")
        continue()
    endif()
    set(pelto_for "${CMAKE_MATCH_1}")
    set(pelto_tree "${CPACK_TOPLEVEL_DIRECTORY}/debug-package")
    file(REMOVE_RECURSE "${pelto_tree}")
    execute_process(COMMAND ${pelto_dpkg_deb} --raw-extract "${pelto_package}" "${pelto_tree}"
        RESULT_VARIABLE pelto_status ERROR_VARIABLE pelto_error)
    if(NOT pelto_status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --raw-extract ${pelto_package} failed (${pelto_status}): ${pelto_error}")
    endif()

    file(GLOB_RECURSE pelto_debug_files LIST_DIRECTORIES false RELATIVE "${pelto_tree}" "${pelto_tree}/usr/*")
    if(NOT pelto_debug_files)
        message(FATAL_ERROR "The debug package ${pelto_package} holds no files")
    endif()
    list(SORT pelto_debug_files)
    set(pelto_sums "")
    foreach(pelto_file IN LISTS pelto_debug_files)
        file(CHMOD "${pelto_tree}/${pelto_file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file(MD5 "${pelto_tree}/${pelto_file}" pelto_sum)
        string(APPEND pelto_sums "${pelto_sum}  ${pelto_file}\n")
    endforeach()
    file(WRITE "${pelto_tree}/DEBIAN/md5sums" "${pelto_sums}")
    file(CHMOD "${pelto_tree}/DEBIAN/md5sums" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

    file(MAKE_DIRECTORY "${pelto_tree}/usr/share/doc")
    file(CREATE_LINK "${pelto_for}" "${pelto_tree}/usr/share/doc/${pelto_for}-dbgsym" SYMBOLIC)

    file(REMOVE "${pelto_package}")
    execute_process(
        COMMAND ${pelto_dpkg_deb} --root-owner-group -Z${CPACK_DEBIAN_COMPRESSION_TYPE} --build "${pelto_tree}"
            "${pelto_package}"
        RESULT_VARIABLE pelto_status OUTPUT_VARIABLE pelto_output ERROR_VARIABLE pelto_error)
    if(NOT pelto_status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --build of the debug package failed (${pelto_status}): ${pelto_error}")
    endif()
    file(REMOVE_RECURSE "${pelto_tree}")
endforeach()
