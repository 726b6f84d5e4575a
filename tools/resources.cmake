# The native build compiles the program's resource script with windres, as
# the Windows build does, and embeds the .res image in the executable; the
# platform's LoadStringW reads the string blocks out of it.
find_program(DORIX_WINDRES NAMES x86_64-w64-mingw32-windres windres REQUIRED)
set(DORIX_RES ${CMAKE_BINARY_DIR}/dorix.res)
add_custom_command(
    OUTPUT ${DORIX_RES}
    COMMAND ${DORIX_WINDRES} -J rc -O res -I ${CMAKE_SOURCE_DIR}/launcher
            -i ${DORIX_RC} -o ${DORIX_RES}
    DEPENDS ${DORIX_RC} ${DORIX_RC_LANGS}
    COMMENT "Compiling the string table")
add_custom_target(dorix_res DEPENDS ${DORIX_RES})

set(DORIX_RES_ASM ${CMAKE_BINARY_DIR}/dorix_res.S)
file(WRITE ${DORIX_RES_ASM}
     "    .section .rodata\n"
     "    .balign 16\n"
     "    .globl vopa_module_resources\n"
     "vopa_module_resources:\n"
     "    .incbin \"${DORIX_RES}\"\n"
     "    .globl vopa_module_resources_end\n"
     "vopa_module_resources_end:\n"
     "    .section .note.GNU-stack,\"\",@progbits\n")
enable_language(ASM)
set_source_files_properties(${DORIX_RES_ASM} PROPERTIES LANGUAGE ASM OBJECT_DEPENDS ${DORIX_RES})
add_library(dorix_resources OBJECT ${DORIX_RES_ASM})
add_dependencies(dorix_resources dorix_res)

# The platform's tests of the string table read the program's resources.
# Their targets are made later, in tests/; link them once they exist.
function(dorix_link_resources_into_tests)
    foreach(test LoadStringW_test string_table_test)
        if(TARGET ${test})
            target_link_libraries(${test} PRIVATE dorix_resources)
        endif()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL dorix_link_resources_into_tests)
