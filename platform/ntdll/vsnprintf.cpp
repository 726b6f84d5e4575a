// ntdll's _vsnprintf: the C library's conversions, with the Windows contract
// for the count: a text of exactly count characters is not terminated, and
// one that does not fit gives -1 after the first count characters.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" int __cdecl _vsnprintf(char *buffer, size_t count, const char *format, va_list argptr) {
    va_list again;
    va_copy(again, argptr);
    // Windows callers pass 0x7fffffff for "no limit"; vsnprintf takes an int
    // range as well.
    size_t limit = count > 0x7fffffff ? 0x7fffffff : count;
    int n = vsnprintf(buffer, limit, format, argptr);
    // A null buffer with count 0 asks for the length.
    if (n < 0 || (size_t)n < limit || (!buffer && count == 0)) {
        va_end(again);
        return n;
    }
    // vsnprintf put a terminator where Windows puts the text's next
    // character: format again in full and copy exactly count characters.
    char *full = (char *)malloc((size_t)n + 1);
    if (full) {
        vsnprintf(full, (size_t)n + 1, format, again);
        memcpy(buffer, full, limit);
        free(full);
    }
    va_end(again);
    return (size_t)n == limit ? n : -1;
}
