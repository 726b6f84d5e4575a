// CommandLineToArgvW: a command line split into arguments, by the same rules
// as the runtime's own argv (ntdll's splitter).
#include <windows.h>
#include <shellapi.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ntdll/ntdll.h"

namespace {

// The Windows path of this process's image, as GetModuleFileNameW(NULL)
// would answer: the kernel's link to the executable, seen through the drives.
bool own_image_path(std::u16string &path) {
    std::string unix_path(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", unix_path.data(), unix_path.size());
        if (n < 0) {
            vopa::set_last_error_from_errno();
            return false;
        }
        if ((size_t)n < unix_path.size()) {
            unix_path.resize((size_t)n);
            break;
        }
        unix_path.resize(unix_path.size() * 2);
    }
    std::optional<std::u16string> dos_path = vopa::dos_path_from_unix(unix_path);
    if (!dos_path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    path = std::move(*dos_path);
    return true;
}

} // namespace

// The result is one block that LocalFree releases: the pointer array, ended
// by a null entry as on Windows, followed by the strings it points to.
extern "C" LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) {
    if (!pNumArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args;
    if (!lpCmdLine || !*lpCmdLine) {
        // An empty line stands for the program alone; a null one is taken
        // the same way rather than read.
        std::u16string self;
        if (!own_image_path(self))
            return nullptr;
        args.push_back(std::move(self));
    } else {
        args = vopa::split_command_line(lpCmdLine, true);
    }
    if (args.size() > INT_MAX) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    size_t pointer_bytes = (args.size() + 1) * sizeof(LPWSTR);
    size_t chars = 0;
    for (const std::u16string &arg : args)
        chars += arg.size() + 1;
    // malloc, because LocalFree is free() in this layer.
    char *block = (char *)malloc(pointer_bytes + chars * sizeof(WCHAR));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    LPWSTR *argv = (LPWSTR *)block;
    WCHAR *text = (WCHAR *)(block + pointer_bytes);
    for (size_t i = 0; i < args.size(); i++) {
        argv[i] = text;
        memcpy(text, args[i].data(), args[i].size() * sizeof(WCHAR));
        text += args[i].size();
        *text++ = 0;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = (int)args.size();
    return argv;
}
