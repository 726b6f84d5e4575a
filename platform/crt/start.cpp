// Start-up of a Win32 console program on Linux: the argument vector and the
// environment as UTF-16, without wildcard expansion, then wmain.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "ntdll/ntdll.h"

extern char **environ;

namespace {

// The strings of v as UTF-16, in one block that lives as long as the
// process, as the runtime's own copies do: the pointers first, then the
// strings. A string in ASCII, as nearly every environment string is, widens
// byte by byte; the others convert through the layer, lossless.
WCHAR **wide_vector(char **v, size_t n) {
    size_t units = 0;
    for (size_t i = 0; i < n; i++)
        units += strlen(v[i]) + 1; // no string has more UTF-16 units than bytes
    void *block = malloc((n + 1) * sizeof(WCHAR *) + units * sizeof(WCHAR));
    if (!block)
        abort();
    WCHAR **out = static_cast<WCHAR **>(block);
    WCHAR *next = reinterpret_cast<WCHAR *>(out + n + 1);
    for (size_t i = 0; i < n; i++) {
        std::string_view bytes = v[i];
        out[i] = next;
        if (vopa::is_ascii(bytes)) {
            for (char c : bytes)
                *next++ = (WCHAR)c;
        } else {
            std::u16string wide = vopa::utf16_from_unix(bytes);
            memcpy(next, wide.data(), wide.size() * sizeof(WCHAR));
            next += wide.size();
        }
        *next++ = 0;
    }
    out[n] = nullptr;
    return out;
}

} // namespace

int main(int argc, char **argv) {
    vopa::reset_inherited_process_state();
    size_t envc = 0;
    while (environ && environ[envc])
        envc++;
    WCHAR **wargv = wide_vector(argv, size_t(argc));
    WCHAR **wenvp = wide_vector(environ, envc);
    exit(wmain(argc, wargv, wenvp));
}
