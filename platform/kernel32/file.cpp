// Files: attributes, opening and creating, and the final path of an open
// file.
#include "kernel32/handle.h"
#include "ntdll/ntdll.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr long long unix_epoch_in_filetime_seconds = 11644473600LL;

FILETIME filetime_of(const struct statx_timestamp &t) {
    long long ticks = (t.tv_sec + unix_epoch_in_filetime_seconds) * 10000000LL + t.tv_nsec / 100;
    if (ticks < 0)
        ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = DWORD(ticks);
    ft.dwHighDateTime = DWORD((unsigned long long)ticks >> 32);
    return ft;
}

bool in_group(gid_t gid) {
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(n);
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; i++)
        if (groups[i] == gid)
            return true;
    return false;
}

// Read-only is what the mode says for the class the process falls in. The
// kernel lets root write anything; it counts as the owner here, so that a
// file its owner made read-only shows so to root too, as the attribute
// does on Windows.
bool writable(const struct statx &sx) {
    uid_t uid = vopa::effective_uid();
    if (uid == 0 || uid == sx.stx_uid)
        return sx.stx_mode & S_IWUSR;
    if (in_group(sx.stx_gid))
        return sx.stx_mode & S_IWGRP;
    return sx.stx_mode & S_IWOTH;
}

// A name shows as hidden when its last component begins with '.', as Unix
// programs hide such names.
bool hidden_name(std::u16string_view full) {
    bool unix_name = full.substr(0, 9) == u"\\\\?\\unix/";
    while (full.size() > 1 && (full.back() == u'\\' || (unix_name && full.back() == u'/')))
        full.remove_suffix(1);
    size_t slash = full.find_last_of(unix_name ? u"\\/" : u"\\");
    std::u16string_view last = slash == std::u16string_view::npos ? full : full.substr(slash + 1);
    return !last.empty() && last[0] == u'.' && last != u"." && last != u"..";
}

} // namespace

namespace vopa {

bool unix_file_info_of(const std::string &unix_path, bool hidden, unix_file_info &info) {
    struct statx sx;
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    info.reparse_tag = 0;
    if (statx(AT_FDCWD, unix_path.c_str(), 0, mask, &sx) == 0) {
        info.attributes = 0;
        if (S_ISDIR(sx.stx_mode))
            info.attributes |= FILE_ATTRIBUTE_DIRECTORY;
        else if (!writable(sx))
            info.attributes |= FILE_ATTRIBUTE_READONLY;
        info.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
    } else {
        int err = errno;
        // A link that leads nowhere (or in a circle) is still a name in its
        // directory: it shows as the link it is.
        if ((err != ENOENT && err != ELOOP) ||
            statx(AT_FDCWD, unix_path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &sx) != 0 ||
            !S_ISLNK(sx.stx_mode)) {
            errno = err;
            return false;
        }
        info.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
        info.reparse_tag = IO_REPARSE_TAG_SYMLINK;
        info.size = 0;
    }
    if (hidden)
        info.attributes |= FILE_ATTRIBUTE_HIDDEN;
    if (!info.attributes)
        info.attributes = FILE_ATTRIBUTE_NORMAL;
    info.last_access_time = filetime_of(sx.stx_atime);
    info.last_write_time = filetime_of(sx.stx_mtime);
    // Where the file system keeps no birth time, the last change of the data
    // is the closest time there is.
    info.creation_time = filetime_of(sx.stx_mask & STATX_BTIME ? sx.stx_btime : sx.stx_mtime);
    return true;
}

} // namespace vopa

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::u16string full;
    bool missing;
    std::optional<std::string> path = vopa::unix_path_of_name(lpFileName, &full, &missing);
    if (!path)
        return INVALID_FILE_ATTRIBUTES;
    // The listing of its directory answered already: no such file there.
    if (missing) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    vopa::unix_file_info info;
    if (!vopa::unix_file_info_of(*path, hidden_name(full), info)) {
        SetLastError(vopa::win32_error_for_path(errno, *path));
        return INVALID_FILE_ATTRIBUTES;
    }
    return info.attributes;
}

// The share modes are accepted and have no effect: Linux has no mandatory
// sharing, so another process may open the file however it likes. The
// template file is not used: its attributes have nothing to map to here.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)hTemplateFile;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = dwDesiredAccess & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL);
    const bool write = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL);
    int create = 0;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        create = O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
    case OPEN_EXISTING:
        break;
    case TRUNCATE_EXISTING:
        // Windows requires write access to truncate.
        if (!write) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        create = O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::optional<std::string> path = vopa::unix_path_of_name(lpFileName);
    if (!path)
        return INVALID_HANDLE_VALUE;

    // O_NONBLOCK: no open waits for a peer, as a FIFO without a writer or a
    // line without carrier would make it. It is taken off again below, so
    // that reads and writes wait as Win32's synchronous ones do.
    int flags = O_NOCTTY | O_NONBLOCK;
    if (!lpSecurityAttributes || !lpSecurityAttributes->bInheritHandle)
        flags |= O_CLOEXEC;
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else if (read || dwCreationDisposition != OPEN_EXISTING)
        flags |= O_RDONLY;
    else
        flags |= O_PATH; // neither read nor write: a handle to query the file by
    // The link itself rather than what it names: Linux opens a link only
    // as a path, so this works for handles without read or write access.
    if (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT)
        flags |= O_NOFOLLOW;
    const mode_t mode = dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666;

    int fd;
    bool existed = false;
    if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS) {
        // Both succeed whether the file was there or not, and tell which by
        // the last error: try to make it first.
        const int trunc = dwCreationDisposition == CREATE_ALWAYS ? O_TRUNC : 0;
        fd = open(path->c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
            existed = true;
            fd = open(path->c_str(), flags | O_CREAT | trunc, mode);
        }
    } else {
        fd = open(path->c_str(), flags | create, mode);
    }
    if (fd < 0) {
        SetLastError(vopa::win32_error_for_path(errno, *path));
        return INVALID_HANDLE_VALUE;
    }
    // A file may have been made: the next lookup in its directory checks
    // the directory again.
    if (!existed && (create & O_CREAT || dwCreationDisposition == CREATE_ALWAYS ||
                     dwCreationDisposition == OPEN_ALWAYS))
        vopa::forget_recent_directory_checks();
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        // As on Windows, a directory opens only with backup semantics.
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Regular files and directories never block; anything else waits again
    // from here on. (An O_PATH descriptor takes no status flags.)
    if ((!known || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) && !(flags & O_PATH)) {
        int status = fcntl(fd, F_GETFL);
        if (status != -1)
            fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    auto file = std::make_unique<vopa::file_object>();
    file->fd = fd;
    file->unix_path = *path;
    HANDLE handle = vopa::new_handle(std::move(file));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// The path comes from the descriptor, so that a file renamed since it was
// opened reports its new name. VOLUME_NAME_NT and VOLUME_NAME_GUID fail with
// ERROR_INVALID_PARAMETER: the drives here are directories, with no volume
// device or volume GUID behind them.
extern "C" DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath,
                                                  DWORD cchFilePath, DWORD dwFlags) {
    auto *file = vopa::handle_object_as<vopa::file_object>(hFile);
    if (!file)
        return 0;
    const DWORD volume = dwFlags & (VOLUME_NAME_GUID | VOLUME_NAME_NT | VOLUME_NAME_NONE);
    if ((dwFlags & ~(VOLUME_NAME_GUID | VOLUME_NAME_NT | VOLUME_NAME_NONE | FILE_NAME_OPENED)) ||
        (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    // The number by hand rather than through snprintf, whose code a launch
    // would otherwise page in for this alone.
    char link[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (unsigned v = (unsigned)file->fd; count == 0 || v; v /= 10)
        digits[count++] = char('0' + v % 10);
    size_t at = strlen(link);
    while (count)
        link[at++] = digits[--count];
    link[at] = 0;
    std::vector<char> target(PATH_MAX);
    for (;;) {
        ssize_t n = readlink(link, target.data(), target.size());
        if (n < 0) {
            path = file->unix_path; // no /proc: the name it was opened by
            break;
        }
        if (size_t(n) < target.size()) {
            path.assign(target.data(), size_t(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    struct stat st;
    if (fstat(file->fd, &st) == 0 && st.st_nlink == 0) {
        // Deleted: the file has no name left.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (path.empty() || path[0] != '/') {
        // Pipes, sockets and the like ("pipe:[1234]") have no path.
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    std::optional<std::u16string> dos = vopa::dos_path_from_unix(path);
    if (!dos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    std::u16string answer = volume == VOLUME_NAME_NONE ? dos->substr(2) : u"\\\\?\\" + *dos;
    if (!lpszFilePath || answer.size() + 1 > cchFilePath)
        return DWORD(answer.size() + 1);
    answer.copy(lpszFilePath, answer.size());
    lpszFilePath[answer.size()] = 0;
    return DWORD(answer.size());
}
