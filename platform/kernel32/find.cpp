// Directory search: FindFirstFileW, FindNextFileW and FindClose, with the
// DOS wildcard rules in the last component of the name.
#include "kernel32/handle.h"
#include "ntdll/ntdll.h"

#include <errno.h>
#include <sys/stat.h>

#include <vector>

namespace {

struct find_entry {
    std::string unix_path;
    std::u16string name;
    bool hidden;
};

// An open search: the entries that matched, taken at FindFirstFileW from one
// listing of the directory, and how far the search has got. The details of
// each entry are read when it is returned.
struct find_object : vopa::kernel_object {
    std::vector<find_entry> entries;
    size_t next = 0;
};

// The longest name that fits cFileName with its terminator; longer names are
// not listed, as Windows has none. (Linux's 255-byte names stay below it,
// but other Unix file systems need not.)
constexpr size_t max_name = MAX_PATH - 1;

bool has_wildcard(std::u16string_view s) {
    return s.find_first_of(u"*?") != s.npos;
}

bool is_hidden(std::u16string_view name) {
    return !name.empty() && name[0] == u'.' && name != u"." && name != u"..";
}

// How many characters at the start of a pattern must be matched one for one:
// those before its first wildcard, and not the ".*" at its end, which may
// also match nothing. Only those in ASCII count, so that a name in ASCII can
// be compared with them as bytes.
size_t literal_prefix(std::u16string_view pattern) {
    size_t n = 0;
    while (n < pattern.size() && pattern[n] < 0x80 && pattern[n] != u'*' && pattern[n] != u'?')
        n++;
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
        n > pattern.size() - 2)
        n = pattern.size() - 2;
    return n;
}

// Whether an ASCII name begins with the first literal characters of the
// pattern, without regard to case.
bool starts_like(std::string_view name, std::u16string_view pattern, size_t literal) {
    if (name.size() < literal)
        return false;
    for (size_t i = 0; i < literal; i++)
        if (vopa::ascii_upcase(name[i]) != vopa::ascii_upcase((char)pattern[i]))
            return false;
    return true;
}

// Drive roots have no "." and ".." entries on Windows.
bool is_drive_root(std::u16string_view dir) {
    if (dir.substr(0, 4) == u"\\\\?\\" || dir.substr(0, 4) == u"\\\\.\\")
        dir.remove_prefix(4);
    return dir.size() == 3 && dir[1] == u':' && dir[2] == u'\\';
}

// Fills data from the next entry that is still there; false at the end.
bool next_entry(find_object &find, WIN32_FIND_DATAW &data) {
    while (find.next < find.entries.size()) {
        const find_entry &entry = find.entries[find.next++];
        vopa::unix_file_info info;
        if (!vopa::unix_file_info_of(entry.unix_path, entry.hidden, info)) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue; // gone since the directory was read
            // There, but its status cannot be read (a device error, lack of
            // memory, a directory that may be read but not searched): the
            // entry is what the listing alone tells, and a look at the file
            // itself reports the cause.
            info = vopa::unix_file_info{};
            info.attributes = FILE_ATTRIBUTE_NORMAL;
        }
        data = WIN32_FIND_DATAW{};
        data.dwFileAttributes = info.attributes;
        data.ftCreationTime = info.creation_time;
        data.ftLastAccessTime = info.last_access_time;
        data.ftLastWriteTime = info.last_write_time;
        data.nFileSizeHigh = DWORD(info.size >> 32);
        data.nFileSizeLow = DWORD(info.size);
        data.dwReserved0 = info.reparse_tag;
        // No short names here: cAlternateFileName stays empty, as Windows
        // leaves it for names that need none.
        entry.name.copy(data.cFileName, entry.name.size());
        return true;
    }
    return false;
}

} // namespace

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string full = vopa::full_path_name(lpFileName);
    if (full.empty()) {
        SetLastError(*lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // In the layer's \\?\unix names, '/' separates and '\' is a character.
    const bool unix_name = full.substr(0, 9) == u"\\\\?\\unix/";
    size_t separator = full.rfind(unix_name ? u'/' : u'\\');
    std::u16string_view dir = std::u16string_view(full).substr(0, separator + 1);
    // The names the pattern meets are Windows names. Its '*' and '?' are
    // wildcards; any other character that a Windows name maps is the one
    // it stands for, as the Unix spelling of a name also opens its file.
    std::u16string pattern(std::u16string_view(full).substr(separator + 1));
    for (char16_t &c : pattern)
        if (c != u'*' && c != u'?')
            c = vopa::dos_name_char(c);
    if (pattern.empty()) {
        // A name that ends in a separator names no file to find.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::optional<std::string> unix_dir = vopa::unix_path_from_dos(dir);
    if (!unix_dir)
        return INVALID_HANDLE_VALUE;
    while (unix_dir->size() > 1 && unix_dir->back() == '/')
        unix_dir->pop_back();
    const std::string prefix = *unix_dir == "/" ? "/" : *unix_dir + '/';

    auto find = std::make_unique<find_object>();
    if (!has_wildcard(pattern)) {
        // One name: looked up as any name is, without reading the directory
        // unless its spelling differs from the file's.
        std::optional<std::string> path = vopa::unix_path_from_dos(full);
        if (!path)
            return INVALID_HANDLE_VALUE;
        struct stat st;
        if (lstat(path->c_str(), &st) != 0) {
            SetLastError(vopa::win32_error_for_path(errno, *path));
            return INVALID_HANDLE_VALUE;
        }
        std::u16string name = vopa::dos_name_from_unix(path->substr(path->rfind('/') + 1));
        if (name.size() <= max_name)
            find->entries.push_back({*path, name, is_hidden(name)});
    } else {
        int err;
        auto listing = vopa::directory_listing_of(*unix_dir, err);
        if (!listing) {
            SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : vopa::win32_error_from_errno(err));
            return INVALID_HANDLE_VALUE;
        }
        if (unix_name ? *unix_dir != "/" : !is_drive_root(dir)) {
            for (const char16_t *dots : {u".", u".."})
                if (vopa::wildcard_match(pattern, dots))
                    find->entries.push_back({prefix + vopa::unix_from_utf16(dots), dots, false});
        }
        const size_t literal = literal_prefix(pattern);
        std::u16string wide;
        // A kept listing's index gives the entries that may match a
        // pattern whose names share a stem ("tool.*"); others are looked
        // through.
        std::optional<uint32_t> key;
        if (listing->kept_heads)
            if (std::optional<std::u16string_view> stem = vopa::pattern_stem(pattern))
                key = vopa::stem_key(*stem);
        listing->for_each_entry(key, [&](size_t i) {
            std::string_view name = listing->name(i);
            if (listing->entries()[i].ascii) {
                // Most names differ from the pattern in its first letters,
                // which in ASCII compare as bytes.
                if (name.size() > max_name || !starts_like(name, pattern, literal))
                    return true;
                wide.assign(name.begin(), name.end());
                for (char16_t &c : wide)
                    c = vopa::dos_name_char(c);
            } else {
                wide = vopa::dos_name_from_unix(name);
                if (wide.size() > max_name)
                    return true;
            }
            if (!vopa::wildcard_match(pattern, wide))
                return true;
            std::string path = prefix;
            path += name;
            find->entries.push_back({std::move(path), wide, is_hidden(wide)});
            return true;
        });
    }
    if (!next_entry(*find, *lpFindFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return vopa::new_handle(std::move(find));
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto *find = vopa::handle_object_as<find_object>(hFindFile);
    if (!find)
        return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!next_entry(*find, *lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
    if (!vopa::handle_object_as<find_object>(hFindFile))
        return FALSE;
    return CloseHandle(hFindFile);
}
