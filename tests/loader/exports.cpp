// What the image may import from KERNEL32, SHELL32, USER32 and ntdll: the
// platform's own functions, each entered with the Windows convention. A
// few are the loader's own, where the convention reaches past the call
// itself: a function address handed out (GetProcAddress), a va_list
// (FormatMessageW, _vsnprintf) or a callback (SetConsoleCtrlHandler).
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <mutex>

#include "crt/format.h"
#include "loader/loader.h"
#include "ntdll/ntdll.h"

namespace loader {

namespace {

#define PLATFORM(function)                                                                         \
    { #function, (void *)&windows_entry < &function> ::enter }

// The DLLs as GetModuleHandleW names them, so that a module handle tells
// which table to search.
const char16_t *const module_names[] = {u"kernel32.dll", u"shell32.dll", u"user32.dll",
                                        u"ntdll.dll", u"ucrtbase.dll"};

FARPROC WINDOWS_CALL loader_GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (hModule && !IS_INTRESOURCE(lpProcName)) {
        for (const char16_t *name : module_names) {
            if (GetModuleHandleW(name) != hModule)
                continue;
            std::string dll = vopa::unix_from_utf16(name);
            if (void *address = find_export(dll, lpProcName))
                return (FARPROC)address;
        }
    }
    SetLastError(hModule ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
}

// The platform calls handler routines in its own convention, on a thread
// of its own: one forwarder of the loader's stands for all of the image's,
// gives that thread an environment block for the image, and calls them
// with the image's convention, last registered first, until one returns
// TRUE.
typedef BOOL(WINDOWS_CALL *image_handler_routine)(DWORD CtrlType);
std::mutex image_handlers_lock;
std::vector<image_handler_routine> image_handlers;

BOOL forward_ctrl_event(DWORD CtrlType) {
    enter_thread_environment();
    std::vector<image_handler_routine> handlers;
    {
        std::lock_guard<std::mutex> guard(image_handlers_lock);
        handlers = image_handlers;
    }
    for (auto h = handlers.rbegin(); h != handlers.rend(); h++)
        if ((*h)(CtrlType))
            return TRUE;
    return FALSE;
}

BOOL WINDOWS_CALL loader_SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    if (!HandlerRoutine)
        return SetConsoleCtrlHandler(nullptr, Add);
    image_handler_routine handler = (image_handler_routine)(void *)HandlerRoutine;
    std::lock_guard<std::mutex> guard(image_handlers_lock);
    if (Add) {
        if (image_handlers.empty() && !SetConsoleCtrlHandler(forward_ctrl_event, TRUE))
            return FALSE;
        image_handlers.push_back(handler);
        return TRUE;
    }
    auto it = std::find(image_handlers.rbegin(), image_handlers.rend(), handler);
    if (it == image_handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    image_handlers.erase(std::next(it).base());
    if (image_handlers.empty())
        SetConsoleCtrlHandler(forward_ctrl_event, FALSE);
    return TRUE;
}

// A Windows va_list is the caller's argument slots, 8 bytes each, which is
// also the layout of FORMAT_MESSAGE_ARGUMENT_ARRAY: the platform reads the
// inserts as such an array.
DWORD WINDOWS_CALL loader_FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                         DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                         __builtin_ms_va_list *Arguments) {
    va_list *inserts = (va_list *)Arguments;
    if (Arguments && !(dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY)) {
        inserts = (va_list *)*Arguments;
        dwFlags |= FORMAT_MESSAGE_ARGUMENT_ARRAY;
    }
    return FormatMessageW(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, inserts);
}

// ntdll's _vsnprintf, with the platform's contract for the count (a text of
// exactly count characters is not terminated; a longer one gives -1) and
// the Windows runtime's conversions.
int WINDOWS_CALL loader__vsnprintf(char *buffer, size_t count, const char *format,
                                   __builtin_ms_va_list args) {
    windows_arguments source{args};
    vopa::format_sink<char> out{buffer, buffer ? count : 0};
    vopa::format(out, format, source, false);
    if (out.written < count) {
        buffer[out.written] = 0;
        return (int)out.written;
    }
    return out.written == count ? (int)count : -1;
}

const export_entry kernel32[] = {
    PLATFORM(AssignProcessToJobObject),
    PLATFORM(CloseHandle),
    PLATFORM(CompareStringW),
    PLATFORM(CreateFileW),
    PLATFORM(CreateJobObjectA),
    PLATFORM(CreateProcessW),
    PLATFORM(DeleteCriticalSection),
    PLATFORM(EnterCriticalSection),
    PLATFORM(ExitProcess),
    PLATFORM(FindClose),
    PLATFORM(FindFirstFileW),
    PLATFORM(FindNextFileW),
    {"FormatMessageW", (void *)&loader_FormatMessageW},
    PLATFORM(GetACP),
    PLATFORM(GetBinaryTypeW),
    PLATFORM(GetCurrentProcessId),
    PLATFORM(GetCurrentThreadId),
    PLATFORM(GetEnvironmentVariableW),
    PLATFORM(GetExitCodeProcess),
    PLATFORM(GetFileAttributesW),
    PLATFORM(GetFinalPathNameByHandleW),
    PLATFORM(GetFullPathNameW),
    PLATFORM(GetLastError),
    PLATFORM(GetModuleHandleW),
    PLATFORM(GetOEMCP),
    {"GetProcAddress", (void *)&loader_GetProcAddress},
    PLATFORM(GetProcessHeap),
    PLATFORM(GetStartupInfoW),
    PLATFORM(GetStdHandle),
    PLATFORM(GetTickCount),
    PLATFORM(HeapAlloc),
    PLATFORM(HeapFree),
    PLATFORM(HeapReAlloc),
    PLATFORM(InitializeCriticalSection),
    PLATFORM(InitializeProcThreadAttributeList),
    PLATFORM(IsBadStringPtrW),
    PLATFORM(LeaveCriticalSection),
    PLATFORM(LocalFree),
    PLATFORM(MultiByteToWideChar),
    {"SetConsoleCtrlHandler", (void *)&loader_SetConsoleCtrlHandler},
    PLATFORM(SetInformationJobObject),
    PLATFORM(SetLastError),
    PLATFORM(SetUnhandledExceptionFilter),
    PLATFORM(Sleep),
    PLATFORM(TlsAlloc),
    PLATFORM(TlsFree),
    PLATFORM(TlsGetValue),
    PLATFORM(TlsSetValue),
    PLATFORM(UpdateProcThreadAttribute),
    PLATFORM(VirtualProtect),
    PLATFORM(VirtualQuery),
    PLATFORM(WaitForSingleObject),
    PLATFORM(WideCharToMultiByte),
    PLATFORM(WriteConsoleW),
    PLATFORM(WriteFile),
};

const export_entry shell32[] = {
    PLATFORM(CommandLineToArgvW),
    PLATFORM(ShellExecuteExW),
};

const export_entry user32[] = {
    PLATFORM(LoadStringW),
};

const export_entry ntdll[] = {
    {"_vsnprintf", (void *)&loader__vsnprintf},
};

#undef PLATFORM

template <size_t n> dll_exports table(const char *name, const export_entry (&entries)[n]) {
    return {name, entries, entries + n};
}

} // namespace

const std::vector<dll_exports> &all_exports() {
    static const std::vector<dll_exports> dlls = {
        table("KERNEL32.dll", kernel32), table("SHELL32.dll", shell32), table("USER32.dll", user32),
        table("ntdll.dll", ntdll), ucrtbase_exports()};
    return dlls;
}

void *find_export(std::string_view dll, std::string_view function) {
    for (const dll_exports &d : all_exports()) {
        if (!vopa::equal_nocase_ascii(dll, d.name))
            continue;
        for (const export_entry *e = d.begin; e != d.end; e++)
            if (function == e->name)
                return e->address;
    }
    return nullptr;
}

} // namespace loader
