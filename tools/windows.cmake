# The Windows image: dorix as the layer ships it, a PE32+ console program for
# x86-64 that runs on ucrtbase.dll and the system DLLs, marked as one of the
# layer's builtin modules.

# ---------------------------------------------------------------- headers

include(${CMAKE_CURRENT_LIST_DIR}/windows_flags.cmake)

# ---------------------------------------------------------------- libraries
#
# The default libraries of the toolchain name msvcrt.dll; the image links an
# explicit list instead. libgcc and libstdc++ come from their archives, so
# that no libgcc_s, libstdc++ or winpthread DLL is needed. CRT_noglob.o turns
# off wildcard expansion of the command line in the start-up code.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=CRT_noglob.o
                OUTPUT_VARIABLE DORIX_CRT_NOGLOB OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${DORIX_CRT_NOGLOB}" OR NOT EXISTS "${DORIX_CRT_NOGLOB}")
    message(FATAL_ERROR "The toolchain has no CRT_noglob.o")
endif()

# _vsnprintf comes from ntdll.dll. An import library of that one name keeps
# every other runtime function on ucrtbase.dll; it is linked ahead of
# libucrtbase.a, which has a _vsnprintf of its own.
find_program(DORIX_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool REQUIRED)
set(DORIX_NTDLL_IMPORTS ${CMAKE_BINARY_DIR}/libvopa_ntdll.a)
add_custom_command(
    OUTPUT ${DORIX_NTDLL_IMPORTS}
    COMMAND ${DORIX_DLLTOOL} -m i386:x86-64 -d ${CMAKE_SOURCE_DIR}/tools/ntdll.def
            -l ${DORIX_NTDLL_IMPORTS}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/ntdll.def
    COMMENT "Making the ntdll import library")
add_custom_target(vopa_ntdll_imports DEPENDS ${DORIX_NTDLL_IMPORTS})

set(DORIX_WINDOWS_LIBRARIES
    ${DORIX_CRT_NOGLOB}
    ${DORIX_NTDLL_IMPORTS}
    -Wl,-Bstatic
    -Wl,--start-group
    -lstdc++
    -lmingw32
    -lgcc
    -lgcc_eh
    -lmingwex
    -lpthread
    -lucrtbase
    -lkernel32
    -luser32
    -lshell32
    -Wl,--end-group)

# ---------------------------------------------------------------- resources
#
# The same resource script as the native build, compiled to a COFF object.
set(DORIX_RES_OBJ ${CMAKE_BINARY_DIR}/dorix_rc.o)
add_custom_command(
    OUTPUT ${DORIX_RES_OBJ}
    COMMAND ${CMAKE_RC_COMPILER} -J rc -O coff -I ${CMAKE_SOURCE_DIR}/launcher -i ${DORIX_RC}
            -o ${DORIX_RES_OBJ}
    DEPENDS ${DORIX_RC} ${DORIX_RC_LANGS}
    COMMENT "Compiling the string table")

# ---------------------------------------------------------------- the image

add_executable(dorix ${DORIX_SOURCES} ${DORIX_RES_OBJ})
target_include_directories(dorix PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(dorix PRIVATE ${DORIX_PROGRAM_FLAGS} ${DORIX_WINDOWS_COMPILE_OPTIONS})
target_compile_definitions(dorix PRIVATE ${DORIX_PROGRAM_DEFINITIONS}
                                         ${DORIX_WINDOWS_MISSING_DECLARATIONS})
target_link_options(dorix PRIVATE -municode -mconsole -nodefaultlibs -Wl,--fatal-warnings)
target_link_libraries(dorix PRIVATE ${DORIX_WINDOWS_LIBRARIES})
add_dependencies(dorix vopa_ntdll_imports)

# ---------------------------------------------------------------- builtin marker
#
# The layer recognises its builtin modules by a text in the DOS header. The
# tool that writes it runs on the build host, so it is compiled with the
# host's compiler rather than the cross toolchain.
find_program(DORIX_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(DORIX_PE_MARK ${CMAKE_BINARY_DIR}/tools/pe_mark)
add_custom_command(
    OUTPUT ${DORIX_PE_MARK}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
    COMMAND ${DORIX_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -o ${DORIX_PE_MARK}
            ${CMAKE_SOURCE_DIR}/tools/pe_mark.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/pe_mark.cpp
    COMMENT "Building the builtin marker tool for the host")
add_custom_target(pe_mark DEPENDS ${DORIX_PE_MARK})
add_dependencies(dorix pe_mark)
add_custom_command(
    TARGET dorix
    POST_BUILD
    COMMAND ${DORIX_PE_MARK} $<TARGET_FILE:dorix>
    COMMENT "Marking dorix.exe as a builtin module")
