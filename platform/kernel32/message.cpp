// FormatMessageW and the system's message texts.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------- the system texts

// The English texts of Windows for the codes that the layer produces (the
// shell's SE_ERR_ codes are the same numbers and share them), word for
// word. Each ends with a line break, which is "\n" on this platform where
// Windows has "\r\n". Sorted by code.
struct system_message {
    DWORD code;
    const char16_t *text;
};

constexpr system_message system_messages[] = {
    {0, u"The operation completed successfully.\n"},
    {1, u"Incorrect function.\n"},
    {2, u"The system cannot find the file specified.\n"},
    {3, u"The system cannot find the path specified.\n"},
    {4, u"The system cannot open the file.\n"},
    {5, u"Access is denied.\n"},
    {6, u"The handle is invalid.\n"},
    {7, u"The storage control blocks were destroyed.\n"},
    {8, u"Not enough memory resources are available to process this command.\n"},
    {9, u"The storage control block address is invalid.\n"},
    {10, u"The environment is incorrect.\n"},
    {11, u"An attempt was made to load a program with an incorrect format.\n"},
    {12, u"The access code is invalid.\n"},
    {13, u"The data is invalid.\n"},
    {14, u"Not enough memory resources are available to complete this operation.\n"},
    {15, u"The system cannot find the drive specified.\n"},
    {16, u"The directory cannot be removed.\n"},
    {17, u"The system cannot move the file to a different disk drive.\n"},
    {18, u"There are no more files.\n"},
    {19, u"The media is write protected.\n"},
    {20, u"The system cannot find the device specified.\n"},
    {21, u"The device is not ready.\n"},
    {22, u"The device does not recognize the command.\n"},
    {23, u"Data error (cyclic redundancy check).\n"},
    {24, u"The program issued a command but the command length is incorrect.\n"},
    {25, u"The drive cannot locate a specific area or track on the disk.\n"},
    {26, u"The specified disk or diskette cannot be accessed.\n"},
    {27, u"The drive cannot find the sector requested.\n"},
    {28, u"The printer is out of paper.\n"},
    {29, u"The system cannot write to the specified device.\n"},
    {30, u"The system cannot read from the specified device.\n"},
    {31, u"A device attached to the system is not functioning.\n"},
    {32, u"The process cannot access the file because it is being used by another process.\n"},
    {33, u"The process cannot access the file because another process has locked a portion of "
         u"the file.\n"},
    {38, u"Reached the end of the file.\n"},
    {39, u"The disk is full.\n"},
    {50, u"The request is not supported.\n"},
    {80, u"The file exists.\n"},
    {87, u"The parameter is incorrect.\n"},
    {109, u"The pipe has been ended.\n"},
    {110, u"The system cannot open the device or file specified.\n"},
    {111, u"The file name is too long.\n"},
    {112, u"There is not enough space on the disk.\n"},
    {120, u"This function is not supported on this system.\n"},
    {121, u"The semaphore timeout period has expired.\n"},
    {122, u"The data area passed to a system call is too small.\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\n"},
    {126, u"The specified module could not be found.\n"},
    {127, u"The specified procedure could not be found.\n"},
    {131, u"An attempt was made to move the file pointer before the beginning of the file.\n"},
    {145, u"The directory is not empty.\n"},
    {160, u"One or more arguments are not correct.\n"},
    {161, u"The specified path is invalid.\n"},
    {170, u"The requested resource is in use.\n"},
    {183, u"Cannot create a file when that file already exists.\n"},
    {193, u"%1 is not a valid Win32 application.\n"},
    {203, u"The system could not find the environment option that was entered.\n"},
    {206, u"The filename or extension is too long.\n"},
    {216, u"This version of %1 is not compatible with the version of Windows you're running. "
          u"Check your computer's system information and then contact the software "
          u"publisher.\n"},
    {231, u"All pipe instances are busy.\n"},
    {232, u"The pipe is being closed.\n"},
    {234, u"More data is available.\n"},
    {259, u"No more data is available.\n"},
    {267, u"The directory name is invalid.\n"},
    {288, u"Attempt to release mutex not owned by caller.\n"},
    {298, u"Too many posts were made to a semaphore.\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for "
          u"%2.\n"},
    {487, u"Attempt to access invalid address.\n"},
    {740, u"The requested operation requires elevation.\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an "
          u"application request.\n"},
    {998, u"Invalid access to memory location.\n"},
    {1004, u"Invalid flags.\n"},
    {1011, u"The configuration registry key could not be opened.\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\n"},
    {1114, u"A dynamic link library (DLL) initialization routine failed.\n"},
    {1155, u"No application is associated with the specified file for this operation.\n"},
    {1156, u"An error occurred in sending the command to the application.\n"},
    {1157, u"One of the library files needed to run this application cannot be found.\n"},
    {1168, u"Element not found.\n"},
    {1223, u"The operation was canceled by the user.\n"},
    {1314, u"A required privilege is not held by the client.\n"},
    {1460, u"This operation returned because the timeout period expired.\n"},
    {1812, u"The specified image file did not contain a resource section.\n"},
    {1813, u"The specified resource type cannot be found in the image file.\n"},
    {1814, u"The specified resource name cannot be found in the image file.\n"},
    {1815, u"The specified resource language ID cannot be found in the image file.\n"},
    {1921, u"The name of the file cannot be resolved by the system.\n"},
};

const char16_t *system_text(DWORD code) {
    auto it = std::lower_bound(std::begin(system_messages), std::end(system_messages), code,
                               [](const system_message &m, DWORD c) { return m.code < c; });
    return it != std::end(system_messages) && it->code == code ? it->text : nullptr;
}

// The system texts are English: language 0 (the caller lets the system
// choose), the neutral and default languages, and English in any of its
// sublanguages.
bool is_english(DWORD language) {
    constexpr WORD lang_english = 0x09;
    WORD primary = PRIMARYLANGID(language);
    return language <= 0xFFFF && (primary == LANG_NEUTRAL || primary == lang_english);
}

// ---------------------------------------------------------------- inserts

// Where the inserts' values come from: an array of DWORD_PTR, or the
// caller's va_list. Each argument takes one pointer-sized slot, which is
// how the x86-64 calling conventions pass integers and pointers alike, so
// a va_list can be read ahead to the insert asked for (FormatMessage takes
// no floating-point inserts). Values read from a va_list are kept, since
// the same insert may come more than once.
struct insert_arguments {
    const DWORD_PTR *array = nullptr;
    va_list *list = nullptr;
    std::vector<DWORD_PTR> read;

    DWORD_PTR get(int n) {
        if (array)
            return array[n - 1];
        while ((int)read.size() < n)
            read.push_back(va_arg(*list, DWORD_PTR));
        return read[size_t(n - 1)];
    }
};

// One printf conversion of an insert, as written between the '!'s.
struct insert_format {
    std::string flags;
    int width = -1;
    int precision = -1;
    int bits = 32; // of an integer argument
    bool narrow = false;
    char conversion = 's';
};

// Flags, width, precision, a size prefix and the conversion. Widths taken
// from the arguments ('*') are not offered, nor floating point (which the
// Win32 docs exclude): such a message fails as badly formed.
bool parse_insert_format(std::u16string_view written_format, insert_format &f) {
    size_t i = 0;
    while (i < written_format.size() &&
           std::u16string_view(u"-+ #0").find(written_format[i]) != written_format.npos)
        f.flags += char(written_format[i++]);
    auto number = [&](int &out) {
        if (i >= written_format.size() || written_format[i] < '0' || written_format[i] > '9')
            return;
        out = 0;
        while (i < written_format.size() && written_format[i] >= '0' && written_format[i] <= '9' &&
               out < 100000)
            out = out * 10 + (written_format[i++] - '0');
    };
    number(f.width);
    if (i < written_format.size() && written_format[i] == '.') {
        i++;
        f.precision = 0;
        number(f.precision);
    }
    std::u16string_view rest = written_format.substr(i);
    struct size_prefix {
        std::u16string_view text;
        int bits;
        int narrow; // -1 wide, 1 narrow, 0 as the conversion says
    };
    constexpr size_prefix prefixes[] = {
        {u"I64", 64, 0}, {u"I32", 32, 0}, {u"ll", 64, 0}, {u"hh", 8, 1}, {u"I", 64, 0},
        {u"l", 32, -1},  {u"w", 32, -1},  {u"h", 16, 1},  {u"z", 64, 0},
    };
    int narrow = 0;
    for (const size_prefix &p : prefixes) {
        if (rest.substr(0, p.text.size()) == p.text) {
            f.bits = p.bits;
            narrow = p.narrow;
            rest.remove_prefix(p.text.size());
            break;
        }
    }
    if (rest.size() != 1)
        return false;
    char c = char(rest[0]);
    if (std::string_view("sScCdiuxXop").find(c) == std::string_view::npos || rest[0] > 0x7F)
        return false;
    // In the wide function s and c are wide and S and C narrow; h and l say so
    // outright.
    f.narrow = narrow == 1 || (narrow == 0 && (c == 'S' || c == 'C'));
    f.conversion = char(c == 'S' ? 's' : c == 'C' ? 'c' : c);
    return true;
}

void pad_and_append(std::u16string &out, std::u16string_view text, const insert_format &f) {
    if (f.precision >= 0 && text.size() > size_t(f.precision))
        text = text.substr(0, size_t(f.precision));
    size_t pad = f.width > 0 && size_t(f.width) > text.size() ? size_t(f.width) - text.size() : 0;
    bool left = f.flags.find('-') != std::string::npos;
    if (!left)
        out.append(pad, u' ');
    out += text;
    if (left)
        out.append(pad, u' ');
}

void append_insert(std::u16string &out, DWORD_PTR value, const insert_format &f) {
    if (f.conversion == 's') {
        if (!value) {
            pad_and_append(out, u"(null)", f);
        } else if (f.narrow) {
            // Narrow inserts are in the ANSI code page.
            const char *s = (const char *)value;
            int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
            std::u16string wide(n > 0 ? size_t(n) : 0, u'\0');
            if (n > 0)
                MultiByteToWideChar(CP_ACP, 0, s, -1, wide.data(), n);
            if (!wide.empty())
                wide.pop_back(); // its NUL
            pad_and_append(out, wide, f);
        } else {
            pad_and_append(out, std::u16string_view((const WCHAR *)value), f);
        }
        return;
    }
    if (f.conversion == 'c') {
        char16_t c = f.narrow ? char16_t((unsigned char)value) : char16_t(value);
        if (f.narrow && c >= 0x80) {
            char byte = char(value);
            WCHAR w;
            c = MultiByteToWideChar(CP_ACP, 0, &byte, 1, &w, 1) == 1 ? w : u'?';
        }
        pad_and_append(out, std::u16string_view(&c, 1), f);
        return;
    }
    // Integers: the argument cut to its size, signed where the conversion is.
    unsigned long long u = value;
    if (f.bits < 64)
        u &= (1ULL << f.bits) - 1;
    long long s = (long long)u;
    if (f.bits < 64 && (u >> (f.bits - 1)) & 1)
        s = (long long)(u | ~((1ULL << f.bits) - 1));
    char buffer[96];
    if (f.conversion == 'p') {
        // The Microsoft runtime shows a pointer as all its hex digits.
        snprintf(buffer, sizeof buffer, "%016llX", u);
    } else {
        std::string format = "%" + f.flags;
        if (f.width >= 0)
            format += std::to_string(f.width);
        if (f.precision >= 0)
            format += "." + std::to_string(f.precision);
        format += "ll";
        format += f.conversion;
        if (f.conversion == 'd' || f.conversion == 'i')
            snprintf(buffer, sizeof buffer, format.c_str(), s);
        else
            snprintf(buffer, sizeof buffer, format.c_str(), u);
    }
    for (const char *p = buffer; *p; p++)
        out += char16_t((unsigned char)*p);
}

// ---------------------------------------------------------------- formatting

// Breaks the lines of text at blanks so that none is longer than width,
// where that can be done without splitting a word.
void wrap_lines(std::u16string &text, size_t width) {
    size_t line_start = 0;
    size_t last_blank = std::u16string::npos;
    for (size_t i = 0; i < text.size(); i++) {
        char16_t c = text[i];
        if (c == u'\n' || c == u'\r') {
            line_start = i + 1;
            last_blank = std::u16string::npos;
            continue;
        }
        if (c == u' ' || c == u'\t') {
            last_blank = i;
            continue;
        }
        if (i - line_start + 1 > width && last_blank != std::u16string::npos) {
            text[last_blank] = u'\n';
            line_start = last_blank + 1;
            last_blank = std::u16string::npos;
        }
    }
}

enum class format_result { ok, bad_format, no_arguments };

// Expands a message: the inserts %1..%99 with their optional !printf
// format!, and the escapes. max_insert is the highest insert that may be
// read; a higher one, like every insert under FORMAT_MESSAGE_IGNORE_INSERTS,
// stays as it is written.
format_result expand_message(std::u16string_view message, int max_insert, DWORD width,
                             insert_arguments *args, std::u16string &out) {
    for (size_t i = 0; i < message.size(); i++) {
        char16_t c = message[i];
        if (c == u'\r' || c == u'\n') {
            // A line break of the text itself. With a width set, lines are
            // the function's to make, and it becomes a blank.
            if (c == u'\r' && i + 1 < message.size() && message[i + 1] == u'\n') {
                if (!width)
                    out += c;
                c = message[++i];
            }
            out += width ? u' ' : c;
            continue;
        }
        if (c != u'%') {
            out += c;
            continue;
        }
        if (i + 1 >= message.size()) {
            out += c; // a lone '%' at the end
            continue;
        }
        char16_t e = message[++i];
        if (e >= u'1' && e <= u'9') {
            size_t start = i - 1;
            int n = e - u'0';
            if (i + 1 < message.size() && message[i + 1] >= u'0' && message[i + 1] <= u'9')
                n = n * 10 + (message[++i] - u'0');
            std::u16string_view written_format = u"s";
            if (i + 1 < message.size() && message[i + 1] == u'!') {
                size_t close = message.find(u'!', i + 2);
                if (close == message.npos)
                    return format_result::bad_format;
                written_format = message.substr(i + 2, close - (i + 2));
                i = close;
            }
            if (n > max_insert) {
                out += message.substr(start, i + 1 - start);
                continue;
            }
            insert_format f;
            if (!parse_insert_format(written_format, f))
                return format_result::bad_format;
            if (!args)
                return format_result::no_arguments;
            append_insert(out, args->get(n), f);
            continue;
        }
        switch (e) {
        case u'0':
            return format_result::ok; // the message ends here, without a line break
        case u'n':
            out += u'\n'; // a hard line break, "\r\n" on Windows
            break;
        case u'r':
            out += u'\r';
            break;
        case u't':
            out += u'\t';
            break;
        default:
            out += e; // %%, %., %!, "% " and any other character stand for themselves
            break;
        }
    }
    return format_result::ok;
}

} // namespace

// The layer's modules carry no message tables (their resources are string
// tables), so FORMAT_MESSAGE_FROM_HMODULE finds nothing and, as the Win32
// docs say, the system table is searched when FORMAT_MESSAGE_FROM_SYSTEM is
// given too. The system texts name at most %1 as an insert that is read:
// callers pass one-element arrays for them, and a further insert (%2 of
// message 317) is left as written, so that nothing past such an array is
// read.
extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                       va_list *Arguments) {
    bool allocate = dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER;
    if (allocate && lpBuffer)
        *(LPWSTR *)lpBuffer = nullptr;
    bool from_string = dwFlags & FORMAT_MESSAGE_FROM_STRING;
    bool from_system = dwFlags & FORMAT_MESSAGE_FROM_SYSTEM;
    bool from_module = dwFlags & FORMAT_MESSAGE_FROM_HMODULE;
    if (!lpBuffer || (from_string && (from_system || from_module)) || (from_string && !lpSource) ||
        (!from_string && !from_system && !from_module)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    std::u16string_view message;
    int max_insert = 99;
    if (from_string) {
        message = (LPCWSTR)lpSource;
    } else {
        if (!from_system) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return 0;
        }
        if (!is_english(dwLanguageId)) {
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return 0;
        }
        const char16_t *text = system_text(dwMessageId);
        if (!text) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        message = text;
        max_insert = 1;
    }
    if (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS)
        max_insert = 0;

    insert_arguments args;
    if (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY)
        args.array = (const DWORD_PTR *)Arguments;
    else
        args.list = Arguments;
    DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    std::u16string out;
    switch (expand_message(message, max_insert, width, Arguments ? &args : nullptr, out)) {
    case format_result::ok:
        break;
    case format_result::bad_format:
    case format_result::no_arguments:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (width && width != FORMAT_MESSAGE_MAX_WIDTH_MASK)
        wrap_lines(out, width);
    if (out.empty())
        return 0;
    // The Win32 limit on a formatted message: 128K bytes.
    if ((out.size() + 1) * sizeof(WCHAR) > 128 * 1024) {
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }

    if (allocate) {
        // LocalFree releases it (kernel32/heap.cpp: LocalAlloc blocks are
        // malloc blocks here).
        size_t units = std::max(out.size() + 1, size_t(nSize));
        WCHAR *buffer = (WCHAR *)malloc(units * sizeof(WCHAR));
        if (!buffer) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *(LPWSTR *)lpBuffer = buffer;
    } else {
        if (out.size() + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(lpBuffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    }
    return DWORD(out.size());
}
