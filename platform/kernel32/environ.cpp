// The environment: the Win32 view of the Unix one, with PATH in Windows form
// and the system's default PATHEXT, and the way back for Unix children.
#include "ntdll/ntdll.h"

#include <string.h>

extern char **environ;

namespace {

// What Windows sets when nothing else does; its final empty element lets a
// bare Unix program name ("ls") be found as it is typed.
constexpr char16_t default_pathext[] = u".COM;.EXE;.BAT;.CMD;";

bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// The Unix variable behind a Win32 name, and its Unix name. Win32 names
// compare without regard to case; where Unix has several spellings, the one
// spelled as asked wins, then the first in the environment.
const char *unix_variable(std::u16string_view name, std::string &unix_name) {
    // No variable's name holds '=' or '\0' (the second would also end the
    // comparison below early).
    if (name.empty() || name.find_first_of(std::u16string_view(u"=\0", 2)) != name.npos)
        return nullptr;
    const std::string exact = vopa::unix_from_utf16(name);
    // The spelling asked for first, which needs no look at the others.
    for (char **e = environ; e && *e; e++) {
        if (strncmp(*e, exact.c_str(), exact.size()) == 0 && (*e)[exact.size()] == '=') {
            unix_name = exact;
            return *e + exact.size() + 1;
        }
    }
    // In ASCII, as nearly all names are, the names compare without a
    // conversion; each key is found, and looked at, in one pass. Names
    // compare a character at a time, so a key that begins with another
    // character in ASCII is none of the spellings of the name.
    const bool exact_ascii = vopa::is_ascii(exact);
    const char first = vopa::ascii_upcase(exact[0]);
    for (char **e = environ; e && *e; e++) {
        if (exact_ascii && (unsigned char)**e < 0x80 && vopa::ascii_upcase(**e) != first)
            continue;
        const char *equals = *e;
        unsigned char bits = 0;
        for (; *equals && *equals != '='; equals++)
            bits |= (unsigned char)*equals;
        if (!*equals)
            continue;
        std::string_view key(*e, size_t(equals - *e));
        if (exact_ascii && bits < 0x80 ? vopa::equal_nocase_ascii(key, exact)
                                       : vopa::equal_nocase(vopa::utf16_from_unix(key), name)) {
            unix_name = key;
            return equals + 1;
        }
    }
    return nullptr;
}

// A Windows PATH element as a Unix one; nullopt when it has none.
std::optional<std::string> unix_path_element(std::u16string_view element) {
    const bool relative = !element.empty() && !is_separator(element[0]) &&
                          !(element.size() >= 2 && element[1] == u':');
    std::optional<std::string> path;
    if (relative) {
        // Stays relative: both sides look relative elements up from the
        // directory current at the time of the search.
        path.emplace();
        for (;;) {
            size_t separator = element.find_first_of(u"\\/");
            *path += vopa::unix_name_from_dos(element.substr(0, separator));
            if (separator == element.npos)
                break;
            *path += '/';
            element.remove_prefix(separator + 1);
        }
    } else {
        std::u16string full = vopa::full_path_name(element);
        if (!full.empty())
            path = vopa::unix_path_from_dos(full);
    }
    if (path && path->find(':') != std::string::npos)
        return std::nullopt;
    return path;
}

} // namespace

namespace vopa {

std::u16string dos_path_list_from_unix(std::string_view unix_list) {
    std::u16string out;
    bool first = true;
    size_t i = 0;
    for (;;) {
        size_t j = unix_list.find(':', i);
        std::string_view element = unix_list.substr(i, j == unix_list.npos ? j : j - i);
        std::optional<std::u16string> dos;
        if (element.empty()) {
            dos = u".";
        } else if (element[0] == '/') {
            dos = dos_path_from_unix(element);
        } else {
            dos = dos_names_from_unix(element);
        }
        // A name's own '"' is mapped away, so quotes keep a ';' inside.
        if (dos) {
            if (!first)
                out += u';';
            first = false;
            if (dos->find(u';') != dos->npos)
                out += u'"' + *dos + u'"';
            else
                out += *dos;
        }
        if (j == unix_list.npos)
            break;
        i = j + 1;
    }
    return out;
}

std::string unix_path_list_from_dos(std::u16string_view dos_list) {
    std::string out;
    bool first = true;
    size_t i = 0;
    while (i <= dos_list.size()) {
        // A ';' between double quotes belongs to the element.
        size_t j = i;
        bool quoted = false;
        while (j < dos_list.size() && (quoted || dos_list[j] != u';')) {
            if (dos_list[j] == u'"')
                quoted = !quoted;
            j++;
        }
        std::u16string element;
        for (char16_t c : dos_list.substr(i, j - i))
            if (c != u'"')
                element += c;
        // An empty Windows element means nothing; an empty Unix one would
        // mean the current directory.
        if (!element.empty()) {
            if (std::optional<std::string> path = unix_path_element(element)) {
                if (!first)
                    out += ':';
                first = false;
                out += *path;
            }
        }
        i = j + 1;
    }
    return out;
}

std::optional<std::u16string> environment_variable(std::u16string_view name) {
    std::string unix_name;
    const char *value = unix_variable(name, unix_name);
    if (!value) {
        if (equal_nocase(name, u"PATHEXT"))
            return std::u16string(default_pathext);
        return std::nullopt;
    }
    if (unix_name == "PATH")
        return dos_path_list_from_unix(value);
    return utf16_from_unix(value);
}

std::vector<std::string> unix_environment() {
    // Nothing here changes a variable, so every one goes as it came, byte
    // for byte: PATH too, and entries without '=' or given twice.
    std::vector<std::string> out;
    for (char **e = environ; e && *e; e++)
        out.push_back(*e);
    return out;
}

} // namespace vopa

// Win32 documents the failure of a missing variable only: a variable that is
// set but empty stores just the terminator and returns 0 as the count of
// characters stored, and the last error is cleared so that a caller can tell
// the two apart.
extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::optional<std::u16string> value = vopa::environment_variable(lpName);
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Too small (or no buffer at all): the size needed, terminator included.
    if (!lpBuffer || value->size() + 1 > nSize)
        return DWORD(value->size() + 1);
    value->copy(lpBuffer, value->size());
    lpBuffer[value->size()] = 0;
    if (value->empty())
        SetLastError(ERROR_SUCCESS);
    return DWORD(value->size());
}
