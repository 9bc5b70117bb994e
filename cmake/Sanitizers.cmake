if(PELTO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "PELTO_FUZZ needs clang (configure with CXX=clang++)")
    endif()
    set(PELTO_SANITIZE ON)
    # Coverage instrumentation for everything, the libFuzzer main only for the fuzz targets.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(PELTO_SANITIZE)
    add_compile_definitions(PELTO_SANITIZED)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC's flow analysis reports false "maybe uninitialized" in inlined library code under ASan.
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang 14 cannot emit the function-type checks for coroutine frames ("Cannot represent a
        # difference across sections").
        add_compile_options(-fno-sanitize=function)
    endif()
endif()
