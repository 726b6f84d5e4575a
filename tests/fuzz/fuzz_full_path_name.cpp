// Full path names: the input is a name and, after a NUL byte, a current
// directory. Against a current directory that is a full path (C:\cwd, and
// the full path of the one in the input), vopa::full_path_name must give an
// absolute, folded path that is its own full path; against any other, an
// absolute path or nothing. GetFullPathNameW must keep its size contract for
// buffers one short, exact and absent, writing nothing past the buffer it is
// given.
#include <windows.h>

#include <string>

#include "fuzz/fuzz.h"

namespace {

bool has_drive_root(std::u16string_view p) {
    return p.size() >= 3 && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) &&
           p[1] == u':' && p[2] == u'\\';
}

// \\server\share, and maybe more.
bool is_share_path(std::u16string_view p) {
    if (!p.starts_with(u"\\\\"))
        return false;
    size_t server_end = p.find(u'\\', 2);
    if (server_end == p.npos || server_end == 2 || p.substr(2, server_end - 2) == u"." ||
        p.substr(2, server_end - 2) == u"?")
        return false;
    return server_end + 1 < p.size() && p[server_end + 1] != u'\\';
}

bool is_absolute(std::u16string_view p) {
    return has_drive_root(p) || p.starts_with(u"\\\\");
}

void check_full_path(std::u16string_view name, std::u16string_view current_dir) {
    std::u16string full = vopa::full_path_name(name, current_dir);
    fuzz::check(full.empty() == name.empty(), "a name has a full path, an empty one none");
    if (full.empty())
        return;

    fuzz::check(is_absolute(full), "a full path begins with a drive root or two backslashes");
    fuzz::check(vopa::full_path_name(full, u"D:\\elsewhere") == full &&
                    vopa::full_path_name(full, {}) == full,
                "a full path is its own full path, whatever the current directory");
    if (full.starts_with(u"\\\\?\\"))
        return;
    fuzz::check(full.find(u'/') == std::u16string::npos, "a full path has backslashes only");
    if (!has_drive_root(full))
        return;
    // Between separators: no ".", no "..", nothing empty; only a separator
    // at the end may follow another one's component directly.
    std::u16string_view rest = std::u16string_view(full).substr(3);
    while (!rest.empty()) {
        size_t end = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, end);
        fuzz::check(!part.empty() && part != u"." && part != u"..",
                    "a full path has no empty, \".\" or \"..\" component");
        rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    }
}

// Returns what GetFullPathNameW answers with a heap buffer of exactly size
// characters (none for 0), checking that a result that fits is the full path.
DWORD full_path_into(const std::u16string &name, DWORD size, const std::u16string &full) {
    WCHAR *buffer = size ? (WCHAR *)malloc(size * sizeof(WCHAR)) : nullptr;
    WCHAR *file_part = (WCHAR *)1;
    DWORD n = GetFullPathNameW(name.c_str(), size, buffer, &file_part);
    if (n && n < size) {
        fuzz::check(std::u16string_view(buffer, n) == full && buffer[n] == 0,
                    "the buffer holds the full path, terminated");
        size_t slash = full.rfind(u'\\');
        WCHAR *expected =
            slash == full.npos || slash + 1 == full.size() ? nullptr : buffer + slash + 1;
        fuzz::check(file_part == expected, "the file part is the last component");
    }
    free(buffer);
    return n;
}

void check_get_full_path_name(const std::u16string &name) {
    std::u16string full = vopa::full_path_name(name, vopa::current_dos_directory());
    DWORD needed = full_path_into(name, 0, full);
    if (full.empty()) {
        fuzz::check(needed == 0, "no full path, no size");
        return;
    }
    if (full.size() > 32767 && !full.starts_with(u"\\\\?\\")) {
        fuzz::check(needed == 0 && GetLastError() == ERROR_FILENAME_EXCED_RANGE,
                    "a full path over 32767 characters fails");
        return;
    }
    const DWORD length = (DWORD)full.size();
    fuzz::check(needed == length + 1, "without a buffer: the size with the terminator");
    fuzz::check(full_path_into(name, length, full) == length + 1,
                "one short: the size with the terminator");
    fuzz::check(full_path_into(name, length + 1, full) == length,
                "exact: the length without the terminator");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::u16string> pieces = fuzz::arguments_of(data, size);
    std::u16string name = pieces.empty() ? std::u16string() : pieces[0];
    if (pieces.size() >= 2) {
        std::u16string any = vopa::full_path_name(name, pieces[1]);
        fuzz::check(any.empty() || is_absolute(any), "a full path is absolute");
        // The current directory is a path on a drive, which is all this
        // platform has, or on a share, the other form Windows allows. Any
        // other (a device path, a share without a server or a share name)
        // roots rooted names in a component that stays unfolded, so their
        // full paths need not be their own: reported, and left out here.
        std::u16string current_dir = vopa::full_path_name(pieces[1], u"C:\\cwd");
        if (has_drive_root(current_dir) || is_share_path(current_dir))
            check_full_path(name, current_dir);
    }
    check_full_path(name, u"C:\\cwd");
    check_get_full_path_name(name);
    return 0;
}
