# Warnings on for our own targets: call pelto_warnings(target).
function(pelto_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(PELTO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
