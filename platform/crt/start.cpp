// Start-up of a Win32 console program on Linux: the argument vector and the
// environment as UTF-16, without wildcard expansion, then wmain.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "ntdll/ntdll.h"

extern char **environ;

namespace {

// The strings live as long as the process, as the runtime's own copies do.
WCHAR *wide_copy(const char *s) {
    std::u16string w = vopa::utf16_from_unix(s);
    WCHAR *copy = (WCHAR *)malloc((w.size() + 1) * sizeof(WCHAR));
    if (!copy)
        abort();
    memcpy(copy, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return copy;
}

WCHAR **wide_vector(char **v, size_t n) {
    WCHAR **out = (WCHAR **)malloc((n + 1) * sizeof(WCHAR *));
    if (!out)
        abort();
    for (size_t i = 0; i < n; i++)
        out[i] = wide_copy(v[i]);
    out[n] = nullptr;
    return out;
}

} // namespace

int main(int argc, char **argv) {
    size_t envc = 0;
    while (environ && environ[envc])
        envc++;
    WCHAR **wargv = wide_vector(argv, size_t(argc));
    WCHAR **wenvp = wide_vector(environ, envc);
    exit(wmain(argc, wargv, wenvp));
}
