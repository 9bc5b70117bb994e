# Cross-compiling for 64-bit Windows with Debian's mingw-w64.
#
# The posix-thread compilers are called by name: the plain x86_64-w64-mingw32-g++ is an alternative that points to
# the win32-thread variant, whose GCC 12 has no std::thread or std::mutex (Qt 6 needs them). Both variants share
# the binutils and the mingw-w64 headers and import libraries under /usr/x86_64-w64-mingw32.
#
# scripts/windows/toolchain builds Qt with this file and keeps a copy of it in its cache; Qt's own
# qt.toolchain.cmake loads that copy, so the program is configured with
# -DCMAKE_TOOLCHAIN_FILE=<cache>/qt/lib/cmake/Qt6/qt.toolchain.cmake alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELTO_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELTO_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELTO_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELTO_MINGW_TARGET}-windres)
# Libraries, headers and CMake packages come from the Windows side only: nothing of the Linux system (glibc's
# headers, the host's Qt or Boost) may leak into a Windows build. Programs (moc, rcc, uic, the host tools) are the
# Linux ones.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${PELTO_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

