// Full path names by the Win32 rules, and GetFullPathNameW. The rules are
// lexical: they never look at the file system, only at the name and the
// current directory.
#include "ntdll/ntdll.h"

#include <vector>

namespace {

bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}
bool has_drive(std::u16string_view s) {
    return s.size() >= 2 && vopa::is_ascii_letter(s[0]) && s[1] == u':';
}

// Longest name a full path may have outside the \\?\ form.
constexpr size_t max_full_path = 32767;

// Whether rest is as folding leaves it: components joined by single
// backslashes, none empty, none "." or "..", none ending in a period or a
// space. A full path that a program passes on, as most are, is.
bool folds_to_itself(std::u16string_view rest) {
    size_t start = 0;
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest[i] == u'/')
            return false;
        if (rest[i] != u'\\')
            continue;
        if (i == start || rest[i - 1] == u'.' || rest[i - 1] == u' ')
            return false;
        start = i + 1;
    }
    return start == rest.size() || (rest.back() != u'.' && rest.back() != u' ');
}

// The components of rest folded onto root, in the order Win32 takes the
// steps: runs of separators are one; "." goes and ".." takes the component
// before it (never the root); then every component loses a single trailing
// period, and the last one, unless a separator ends the name, all its
// trailing periods and spaces. root is "C:\", "\\.\", or "\\server\share"
// (a separator is put between it and what follows).
std::u16string fold(std::u16string root, std::u16string_view rest) {
    if (folds_to_itself(rest)) {
        std::u16string out = std::move(root);
        out.reserve(out.size() + 1 + rest.size());
        if (out.back() != u'\\' && !rest.empty())
            out += u'\\';
        out += rest;
        return out;
    }
    std::vector<std::u16string_view> parts;
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = i;
        while (j < rest.size() && !is_separator(rest[j]))
            j++;
        std::u16string_view part = rest.substr(i, j - i);
        while (j < rest.size() && is_separator(rest[j]))
            j++;
        i = j;
        if (part == u"..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
    }
    bool trailing = !rest.empty() && is_separator(rest.back());
    for (size_t k = 0; k < parts.size(); k++) {
        std::u16string_view &part = parts[k];
        if (k + 1 == parts.size() && !trailing) {
            while (!part.empty() && (part.back() == u'.' || part.back() == u' '))
                part.remove_suffix(1);
        } else if (part.size() >= 2 && part.back() == u'.' && part[part.size() - 2] != u'.') {
            part.remove_suffix(1);
        }
    }
    // Nothing left of the last one: the separator before it ends the path.
    if (!parts.empty() && parts.back().empty()) {
        parts.pop_back();
        trailing = true;
    }
    std::u16string out = std::move(root);
    out.reserve(out.size() + 1 + rest.size());
    const bool unc_root = out.back() != u'\\';
    for (size_t k = 0; k < parts.size(); k++) {
        if (k > 0 || unc_root)
            out += u'\\';
        out += parts[k];
    }
    if (parts.empty() ? unc_root && !rest.empty() : trailing)
        out += u'\\';
    return out;
}

// \\server\share and what follows it.
std::u16string unc_full_path(std::u16string_view name) {
    size_t i = 2;
    size_t j = i;
    while (j < name.size() && !is_separator(name[j]))
        j++;
    std::u16string root = u"\\\\";
    root += name.substr(i, j - i);
    if (j < name.size()) {
        i = j + 1;
        j = i;
        while (j < name.size() && !is_separator(name[j]))
            j++;
        root += u'\\';
        root += name.substr(i, j - i);
    }
    return fold(root, name.substr(j));
}

// The root that rooted names ("\foo") go to: the current directory's drive,
// or its share.
std::u16string root_of(std::u16string_view dir) {
    if (has_drive(dir))
        return std::u16string(dir.substr(0, 2)) + u'\\';
    if (dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1])) {
        std::u16string unc = unc_full_path(dir);
        // Keep \\server\share: the part before the third separator.
        size_t count = 0;
        for (size_t i = 0; i < unc.size(); i++)
            if (unc[i] == u'\\' && ++count == 4)
                return unc.substr(0, i);
        return unc;
    }
    return std::u16string();
}

} // namespace

namespace vopa {

std::u16string full_path_name(std::u16string_view name, std::u16string_view current_dir) {
    if (name.empty())
        return std::u16string();
    // \\?\ turns the rules off: the name goes to the file system as given.
    if (name.substr(0, 4) == u"\\\\?\\")
        return std::u16string(name);
    if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
        // \\.\ (or //?/, which is not the literal form) is the device
        // namespace: ".." stops at the prefix.
        if (name.size() >= 3 && (name[2] == u'.' || name[2] == u'?') &&
            (name.size() == 3 || is_separator(name[3]))) {
            std::u16string root = u"\\\\";
            root += name[2];
            root += u'\\';
            return fold(root, name.size() > 4 ? name.substr(4) : std::u16string_view());
        }
        return unc_full_path(name);
    }
    if (has_drive(name)) {
        if (name.size() >= 3 && is_separator(name[2]))
            return fold(std::u16string(name.substr(0, 2)) + u'\\', name.substr(3));
        // C:foo is relative to the current directory when that is on C:;
        // otherwise to the root of C: (the per-drive directories of
        // Windows are not kept here).
        if (has_drive(current_dir) && upcase(current_dir[0]) == upcase(name[0])) {
            std::u16string joined(current_dir);
            if (name.size() > 2) {
                joined += u'\\';
                joined += name.substr(2);
            }
            return full_path_name(joined, {});
        }
        std::u16string root = {upcase(name[0]), u':', u'\\'};
        return fold(root, name.substr(2));
    }
    if (is_separator(name[0])) {
        std::u16string root = root_of(current_dir);
        if (root.empty())
            return root;
        return fold(root, name.substr(1));
    }
    if (current_dir.empty())
        return std::u16string();
    std::u16string joined(current_dir);
    joined += u'\\';
    joined += name;
    return full_path_name(joined, {});
}

std::u16string full_path_name(std::u16string_view name) {
    // Only names relative to the current directory or to its drive need it:
    // asking the system for it every time would cost a getcwd per lookup.
    const bool fully_qualified =
        (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) ||
        (has_drive(name) && name.size() >= 3 && is_separator(name[2]));
    if (fully_qualified || name.empty())
        return full_path_name(name, {});
    return full_path_name(name, current_dos_directory());
}

std::optional<std::string> unix_path_of_name(std::u16string_view name, std::u16string *full,
                                             bool *missing) {
    std::u16string path = full_path_name(name);
    if (path.empty()) {
        SetLastError(name.empty() ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::optional<std::string> unix_path = unix_path_from_dos(path, missing);
    if (full)
        *full = std::move(path);
    return unix_path;
}

} // namespace vopa

extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                         LPWSTR *lpFilePart) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view name(lpFileName);
    std::u16string full = vopa::full_path_name(name);
    if (full.empty()) {
        // Only a relative name needs the current directory, and it has no
        // Windows path when no drive holds it.
        SetLastError(name.empty() ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (full.size() > max_full_path && full.substr(0, 4) != u"\\\\?\\") {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (!lpBuffer || full.size() + 1 > nBufferLength)
        return DWORD(full.size() + 1);
    full.copy(lpBuffer, full.size());
    lpBuffer[full.size()] = 0;
    if (lpFilePart) {
        size_t slash = full.rfind(u'\\');
        *lpFilePart = slash == std::u16string::npos || slash + 1 == full.size()
                          ? nullptr
                          : lpBuffer + slash + 1;
    }
    return DWORD(full.size());
}
