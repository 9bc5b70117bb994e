# QCoro's header-only part as the targets the program links, QCoro6::Core and QCoro6::Network, for builds that have
# no compiled QCoro: the Windows build, whose toolchain (scripts/windows/toolchain) copies the headers of Debian's
# qcoro-qt6-dev, the version the Linux build links, into its cache.
#
# What the program uses of QCoro outside Linux-only code lives in headers: QCoro::Task and the awaiting of a signal
# with a time limit (qCoro(object, &Signal, limit)). A call into QCoro's compiled library (qCoro(socket).wait...,
# qCoro(process)...) finds no declaration here, or no definition at the link, and fails the build there.
find_path(PELTO_QCORO_INCLUDE_DIR NAMES QCoro/QCoroTask qcoro/qcorotask.h PATH_SUFFIXES qcoro6
    DOC "The folder with QCoro's QCoro/ and qcoro/ headers")
if(NOT PELTO_QCORO_INCLUDE_DIR)
    message(FATAL_ERROR "QCoro's headers were not found: on Windows they come with the toolchain's cache "
        "(scripts/windows/toolchain); elsewhere install qcoro-qt6-dev")
endif()
if(NOT TARGET QCoro6::Core)
    add_library(QCoro6::Core INTERFACE IMPORTED)
    set_target_properties(QCoro6::Core PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES
            "${PELTO_QCORO_INCLUDE_DIR};${PELTO_QCORO_INCLUDE_DIR}/QCoro;${PELTO_QCORO_INCLUDE_DIR}/qcoro"
        INTERFACE_LINK_LIBRARIES Qt6::Core
        # What QCoro's own qcoro_enable_coroutines() adds for GCC.
        INTERFACE_COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fcoroutines>")
    add_library(QCoro6::Network INTERFACE IMPORTED)
    set_target_properties(QCoro6::Network PROPERTIES INTERFACE_LINK_LIBRARIES "QCoro6::Core;Qt6::Network")
endif()
