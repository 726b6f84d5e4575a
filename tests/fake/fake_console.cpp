// The fake platform's console, code pages, strings and messages.
#include "fake/fake.h"

#include <stdlib.h>
#include <string.h>

#include "ntdll/ntdll.h"

// The allocator beneath the counting __wrap_malloc. Memory taken through it neither advances the
// allocation index nor fails on the world's order, so the buffer FormatMessageW hands out cannot
// shift which malloc of the program fails.
extern "C" void *__real_malloc(size_t size);

namespace fake {
void append_output(const std::string &bytes);
}

namespace {
// Only the addresses matter: they give three distinct, non-null handle values to compare, and the
// ints are not read.
int std_handles[3];
HANDLE std_handle(int i) {
    return (HANDLE)&std_handles[i];
}
} // namespace

extern "C" HANDLE WINAPI GetStdHandle(DWORD which) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (which == STD_INPUT_HANDLE)
        h = std_handle(0);
    else if (which == STD_OUTPUT_HANDLE)
        h = std_handle(1);
    else if (which == STD_ERROR_HANDLE)
        h = std_handle(2);
    // Logged as a signed number, so STD_OUTPUT_HANDLE, which is (DWORD)-11, appears as "-11".
    fake::record("GetStdHandle(" + std::to_string((int)which) + ")");
    return h;
}

extern "C" BOOL WINAPI WriteConsoleW(HANDLE h, const void *buffer, DWORD count, LPDWORD written,
                                     LPVOID) {
    std::u16string text((const WCHAR *)buffer, count);
    // Only stdout can be a console here, and only when the world says so; otherwise the call fails
    // as it would on redirected output.
    bool ok = h == std_handle(1) && fake::current().stdout_console;
    fake::record("WriteConsoleW(" + fake::utf8(text) + ", " + std::to_string(count) + ") -> " +
                 (ok ? "TRUE" : "FALSE"));
    if (!ok) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Console text is stored as UTF-8 in the same string that WriteFile appends to, so output from
    // both routes stays in order.
    fake::append_output(fake::utf8(text));
    // The count is in UTF-16 units, not in the bytes appended: "é" reports 1 although two bytes
    // are stored.
    if (written)
        *written = count;
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written,
                                 LPOVERLAPPED) {
    fake::record("WriteFile(" + std::to_string(count) + ")");
    if (h != std_handle(1))
        return FALSE;
    fake::append_output(std::string((const char *)buffer, count));
    if (written)
        *written = count;
    return TRUE;
}

extern "C" UINT WINAPI GetOEMCP(void) {
    fake::record("GetOEMCP() -> " + std::to_string(fake::current().oem_cp));
    return fake::current().oem_cp;
}

// Fixed and not recorded, so it leaves no trace in the calls.
extern "C" UINT WINAPI GetACP(void) {
    return 1252;
}

// UTF-8 for 65001; otherwise one byte per character, '?' for anything above
// 0x7F (enough for the tests, which look at the bytes of ASCII texts).
static std::string encode(UINT cp, std::u16string_view text) {
    if (cp == CP_UTF8)
        return fake::utf8(text);
    std::string out;
    // The loop goes by UTF-16 unit, so a surrogate pair turns into two '?'.
    for (char16_t c : text)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

extern "C" int WINAPI WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR text, int n, LPSTR out,
                                          int size, LPCSTR, LPBOOL) {
    // A negative length includes the terminating null: "ab" with -1 gives three units, with 2 just
    // the two letters.
    std::u16string_view view =
        n < 0 ? std::u16string_view(text, wcslen(text) + 1) : std::u16string_view(text, size_t(n));
    std::string bytes = encode(cp, view);
    fake::record("WideCharToMultiByte(" + std::to_string(cp) + ", " + std::to_string(flags) + ", " +
                 std::to_string(n) + ", " + std::to_string(size) + ") -> " +
                 std::to_string(bytes.size()));
    // Size 0 asks for the bytes needed; out is not touched and may be null.
    if (size == 0)
        return int(bytes.size());
    // A buffer that is too small receives nothing, not even a part.
    if ((int)bytes.size() > size)
        return 0;
    memcpy(out, bytes.data(), bytes.size());
    return int(bytes.size());
}

extern "C" int WINAPI MultiByteToWideChar(UINT, DWORD, LPCSTR, int, LPWSTR, int) {
    return 0;
}

extern "C" int WINAPI CompareStringW(LCID locale, DWORD flags, LPCWSTR a, int na, LPCWSTR b,
                                     int nb) {
    // Here a negative length stops before the terminator, so the null takes no part in the
    // comparison.
    std::u16string_view x = na < 0 ? std::u16string_view(a) : std::u16string_view(a, size_t(na));
    std::u16string_view y = nb < 0 ? std::u16string_view(b) : std::u16string_view(b, size_t(nb));
    // Without NORM_IGNORECASE the order is by code unit, so "Z" (0x5A) comes before "a" (0x61).
    // The locale is only logged.
    int c = (flags & NORM_IGNORECASE) ? vopa::compare_nocase(x, y) : x.compare(y);
    fake::record("CompareStringW(" + std::to_string(locale) + ", " + std::to_string(flags) + ", " +
                 fake::utf8(x) + ", " + fake::utf8(y) + ")");
    // The constants are 1, 2 and 3, so equal is 2, and 0 is left to mean failure.
    return c < 0 ? CSTR_LESS_THAN : c == 0 ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

extern "C" int WINAPI LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int size) {
    auto &strings = fake::current().strings;
    auto it = strings.find(id);
    fake::record("LoadStringW(" + std::to_string(id) + ", " + std::to_string(size) + ")");
    // Refusing a size of 0 or less also keeps size - 1 below from going negative.
    if (it == strings.end() || size <= 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Long strings are cut to leave room for the null: ten units into a size of 5 copies 4 and
    // returns 4.
    size_t n = std::min(it->second.size(), size_t(size - 1));
    memcpy(buffer, it->second.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return int(n);
}

// System texts with their %1 insert filled from the argument array; only
// %1 is known to the fake, as only %1 appears in the layer's texts.
extern "C" DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD lang, LPWSTR buffer,
                                       DWORD, va_list *args) {
    auto &messages = fake::current().messages;
    auto it = messages.find(id);
    std::u16string text;
    if (it != messages.end()) {
        const std::u16string &t = it->second;
        for (size_t i = 0; i < t.size(); i++) {
            if (t[i] == u'%' && i + 1 < t.size() && t[i + 1] == u'1' &&
                (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)) {
                // With this flag the va_list pointer is really an array of DWORD_PTR, whose first
                // element is the insert's string pointer.
                const DWORD_PTR *array = (const DWORD_PTR *)args;
                text += (const WCHAR *)array[0];
                // Steps onto the '1'; the loop's own increment then passes it. Message 193 with
                // "a.exe" becomes "a.exe is not a valid Win32 application."
                i++;
            } else {
                text += t[i];
            }
        }
    }
    fake::record("FormatMessageW(" + std::to_string(flags) + ", " + std::to_string(id) + ", " +
                 std::to_string(lang) + ") -> " + std::to_string(text.size()));
    if (it == messages.end()) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The buffer argument is taken as the address of a pointer, whatever the flags say. The caller
    // owns the block and gives it back through LocalFree.
    WCHAR *copy = (WCHAR *)__real_malloc((text.size() + 1) * sizeof(WCHAR));
    memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *(WCHAR **)buffer = copy;
    return DWORD(text.size());
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL mem) {
    fake::record("LocalFree()");
    free(mem);
    // Null is how LocalFree reports success.
    return nullptr;
}

extern "C" BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    fake::record(std::string("SetConsoleCtrlHandler(") + (routine ? "routine" : "NULL") + ", " +
                 (add ? "TRUE" : "FALSE") + ")");
    return TRUE;
}
