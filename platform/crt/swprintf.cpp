// swprintf over UTF-16 with the Windows runtime's meaning of the wide
// conversions: %s and %c take wide arguments, %hs and %hc narrow ones, %ls
// and %lc wide ones. The conversions themselves are crt/format.h's.
#include <windows.h>

#include "crt/format.h"

int vswprintf(WCHAR *buffer, size_t count, const WCHAR *format, va_list args) {
    if (count == 0)
        return -1;
    vopa::format_sink<WCHAR> out{buffer, count - 1};
    vopa::va_list_arguments source(args);
    vopa::format(out, format, source, true);
    // As C's swprintf: the text is always terminated, and a text that did not
    // fit makes the result negative.
    buffer[out.written < count ? out.written : count - 1] = 0;
    return out.written < count ? int(out.written) : -1;
}

int swprintf(WCHAR *buffer, size_t count, const WCHAR *format, ...) {
    va_list args;
    va_start(args, format);
    int r = vswprintf(buffer, count, format, args);
    va_end(args);
    return r;
}
