// The fake platform's files, paths and environment: an in-memory file
// system of full Windows paths.
#include "fake/fake.h"

#include <stdio.h>
#include <string.h>

#include "ntdll/ntdll.h"

namespace {

// Always eight digits, so 0x80 is logged as "0x00000080"; with the null that takes 11 of the 16
// bytes.
std::string hex(DWORD v) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%08x", (unsigned)v);
    return buffer;
}

// Full path of a name by the Win32 rules that the tests need: drive
// letters, rooted and relative names, both slashes, "." and "..".
std::u16string full_path(std::u16string name) {
    const std::u16string &cwd = fake::current().cwd;
    for (char16_t &c : name)
        if (c == u'/')
            c = u'\\';
    std::u16string path;
    if (name.size() >= 2 && name[1] == u':') {
        bool rooted = name.size() >= 3 && name[2] == u'\\';
        // With the current directory "C:\x", "C:\a" stays as it is, "C:a" becomes "C:\x\a" and
        // "D:a" becomes "D:\a", because other drives have no current directory of their own here.
        if (rooted)
            path = name;
        else if (vopa::upcase(name[0]) == vopa::upcase(cwd[0]))
            path = cwd + u"\\" + name.substr(2);
        else
            path = name.substr(0, 2) + u"\\" + name.substr(2);
    } else if (!name.empty() && name[0] == u'\\') {
        // A rooted name without a drive takes the drive of the current directory.
        path = cwd.substr(0, 2) + name;
    } else {
        path = cwd + u"\\" + name;
    }
    // Resolve "." and ".." over the components after "X:\".
    std::vector<std::u16string> parts;
    // Starts after the drive, colon and backslash, so ".." can never remove the root.
    size_t i = 3;
    std::u16string part;
    // Runs one step past the end, so that the end closes the last component as a backslash would.
    for (; i <= path.size(); i++) {
        if (i == path.size() || path[i] == u'\\') {
            if (part == u"..") {
                // A ".." at the root is dropped: "C:\..\a" gives "C:\a". Empty parts from doubled
                // slashes are skipped below.
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != u".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += path[i];
        }
    }
    // With the current directory "C:\x", "..\y\.\z" leaves the parts y and z, and the result is
    // "C:\y\z".
    std::u16string out = path.substr(0, 3);
    for (size_t k = 0; k < parts.size(); k++)
        out += (k ? u"\\" : u"") + parts[k];
    // A closing slash in the name survives, also when it was written as "/"; a bare root already
    // ends in one and gets no second.
    if (!name.empty() && name.back() == u'\\' && out.size() > 3)
        out += u'\\';
    return out;
}

// The backslash itself is left out, so the parent of "C:\a" is "C:" and not "C:\".
std::u16string parent_of(const std::u16string &path) {
    size_t b = path.rfind(u'\\');
    return b == std::u16string::npos ? u"" : path.substr(0, b);
}

bool is_directory(const std::u16string &dir) {
    // Anything as short as "C:\" is taken for a drive root, and every root exists.
    if (dir.size() <= 3)
        return true;
    for (const auto &[path, entry] : fake::current().files) {
        if (vopa::equal_nocase(path, dir))
            return entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
        // A directory needs no entry of its own: the file "C:\d\f" is enough to make "C:\d" one.
        // The backslash test keeps "C:\dirt\f" from proving "C:\dir".
        if (path.size() > dir.size() && path[dir.size()] == u'\\' &&
            vopa::equal_nocase(std::u16string_view(path).substr(0, dir.size()), dir))
            return true;
    }
    return false;
}

// Holds the Unix path behind each handle. Entries are not removed, so an index stays valid and no
// handle value is given out twice.
std::vector<std::u16string> open_files; // CreateFileW handles, by index
int find_handle;

} // namespace

extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer,
                                         LPWSTR *file_part) {
    // An empty name must not reach full_path, which would turn it into the current directory.
    std::u16string full = name[0] ? full_path(name) : u"";
    DWORD r;
    if (full.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        r = 0;
    } else if (full.size() >= size) {
        // Too small a buffer returns the size needed with the null, while success returns the
        // length without it. For the five units of "C:\ab", size 5 returns 6 and size 6 returns 5.
        r = DWORD(full.size() + 1);
    } else {
        memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
        r = DWORD(full.size());
        if (file_part) {
            // A path that ends in a backslash has no file part, and the pointer becomes null.
            WCHAR *b = wcsrchr(buffer, u'\\');
            *file_part = b && b[1] ? b + 1 : nullptr;
        }
    }
    fake::record("GetFullPathNameW(" + fake::utf8(name) + ", " + std::to_string(size) + ") -> " +
                 std::to_string(r));
    return r;
}

extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    auto &env = fake::current().env;
    auto it = env.find(name);
    DWORD r;
    // A variable that is set but empty also returns 0 when the buffer has room, but leaves the
    // last error alone; only a missing one sets it.
    if (it == env.end()) {
        SetLastError(203); // ERROR_ENVVAR_NOT_FOUND
        r = 0;
    } else if (it->second.size() >= size) {
        // The same rule as for full paths: the size needed counts the null, the length on success
        // does not.
        r = DWORD(it->second.size() + 1);
    } else {
        memcpy(buffer, it->second.c_str(), (it->second.size() + 1) * sizeof(WCHAR));
        r = DWORD(it->second.size());
    }
    fake::record("GetEnvironmentVariableW(" + fake::utf8(name) + ", " + std::to_string(size) +
                 ") -> " + std::to_string(r));
    return r;
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR name) {
    auto &files = fake::current().files;
    auto it = files.find(name);
    DWORD r = INVALID_FILE_ATTRIBUTES;
    DWORD error = ERROR_FILE_NOT_FOUND;
    // A configured error wins over the attributes, so a file can be listed and still fail this
    // query. Names without an entry may still be directories implied by the files below them.
    if (it != files.end() && it->second.attributes_error)
        error = it->second.attributes_error;
    else if (it != files.end())
        r = it->second.attributes;
    else if (name[0] && name[1] == u':' && is_directory(name))
        r = FILE_ATTRIBUTE_DIRECTORY;
    fake::record("GetFileAttributesW(" + fake::utf8(name) + ") -> " +
                 (r == INVALID_FILE_ATTRIBUTES ? "INVALID" : hex(r)));
    if (r == INVALID_FILE_ATTRIBUTES)
        SetLastError(error);
    return r;
}

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    std::u16string p = pattern;
    // Splits at the last backslash: "C:\d\*.txt" gives the directory "C:\d" and the mask "*.txt".
    // The pattern must contain a backslash, as dir.size() + 1 skips it.
    std::u16string dir = parent_of(p), mask = p.substr(dir.size() + 1);
    const std::u16string *found = nullptr;
    for (const auto &[path, entry] : fake::current().files) {
        // Comparing the parents limits the search to direct children; files deeper down do not
        // match.
        if (vopa::equal_nocase(parent_of(path), dir) &&
            vopa::wildcard_match(mask, std::u16string_view(path).substr(dir.size() + 1))) {
            // The first match in the map's order is the only one a search reports, since
            // FindNextFileW always answers that there are no more.
            found = &path;
            break;
        }
    }
    fake::record("FindFirstFileW(" + fake::utf8(pattern) + ") -> " + (found ? "found" : "nothing"));
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Only the name is filled in; attributes, sizes and times read as zero.
    memset(data, 0, sizeof *data);
    std::u16string leaf = found->substr(dir.size() + 1);
    memcpy(data->cFileName, leaf.c_str(), std::min<size_t>(leaf.size() + 1, MAX_PATH) * 2);
    return (HANDLE)&find_handle;
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE, LPWIN32_FIND_DATAW) {
    return FALSE;
}

extern "C" BOOL WINAPI FindClose(HANDLE h) {
    fake::record(std::string("FindClose(") + (h == (HANDLE)&find_handle ? "find" : "?") + ")");
    return TRUE;
}

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share,
                                     LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                                     HANDLE tmpl) {
    std::u16string n = name;
    auto &unix_files = fake::current().unix_files;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (n.starts_with(u"\\\\?\\unix") && unix_files.count(n.substr(8))) {
        open_files.push_back(n.substr(8));
        // The size is taken after the insertion, so the first handle is 0x1001.
        h = (HANDLE)(uintptr_t)(0x1000 + open_files.size());
    }
    fake::record("CreateFileW(" + fake::utf8(name) + ", " + hex(access) + ", " +
                 std::to_string(share) + ", " + (sa ? "sa" : "NULL") + ", " +
                 std::to_string(disposition) + ", " + hex(flags) + ", " +
                 (tmpl ? "template" : "NULL") + ") -> " +
                 (h == INVALID_HANDLE_VALUE ? "INVALID" : "handle"));
    if (h == INVALID_HANDLE_VALUE)
        SetLastError(ERROR_FILE_NOT_FOUND);
    return h;
}

extern "C" DWORD WINAPI GetFinalPathNameByHandleW(HANDLE h, LPWSTR buffer, DWORD size,
                                                  DWORD flags) {
    // Undoes the numbering of CreateFileW. A handle below 0x1001 wraps round to a huge index, so
    // the one size test rejects it as well.
    size_t index = (uintptr_t)h - 0x1001;
    DWORD r = 0;
    if (index < open_files.size() && !fake::current().final_path_fails) {
        const std::u16string &answer = fake::current().unix_files[open_files[index]];
        // The answer fits only if the null does too; otherwise the size needed, null included, is
        // returned and the buffer is left untouched.
        if (answer.size() < size) {
            memcpy(buffer, answer.c_str(), (answer.size() + 1) * sizeof(WCHAR));
            r = DWORD(answer.size());
        } else {
            r = DWORD(answer.size() + 1);
        }
    }
    fake::record("GetFinalPathNameByHandleW(" + std::to_string(size) + ", " +
                 std::to_string(flags) + ") -> " + std::to_string(r));
    return r;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE) {
    fake::record("CloseHandle()");
    return TRUE;
}
