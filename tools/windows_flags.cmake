# How the Windows image's sources are compiled against mingw-w64's headers:
# the image's build (windows.cmake) and the layout test, which reads the same
# headers with the same flags, share it.
#
# Debian's mingw-w64 targets msvcrt.dll by default; _UCRT selects the
# headers of the universal runtime. The program's swprintf must be the
# runtime's own, where %s in a wide format takes a wide string (the UCRT
# headers pass the legacy wide specifiers for that), not mingw's C99 printf,
# where %s takes a narrow one. libstdc++'s os_defines.h switches the C99
# printf back on, unconditionally, the moment any C++ header is read, so
# stdio.h and wchar.h are read first, before anything can include one.
set(DORIX_WINDOWS_COMPILE_OPTIONS -municode -D_UCRT -D__USE_MINGW_ANSI_STDIO=0
                                  "SHELL:-include stdio.h" "SHELL:-include wchar.h")

# Declarations that the toolchain's headers are too old to have, with their
# documented values.
set(DORIX_WINDOWS_MISSING_DECLARATIONS PROC_THREAD_ATTRIBUTE_MACHINE_TYPE=0x00020019)
