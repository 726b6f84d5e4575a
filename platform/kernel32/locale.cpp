// Code pages and string comparison: GetOEMCP, GetACP, WideCharToMultiByte,
// MultiByteToWideChar and CompareStringW.
//
// The code pages follow the locale that the environment names, read from
// the name itself, so that the answer does not depend on which locales
// happen to be installed. Conversions other than UTF-8 go through iconv.
#include <windows.h>

#include <errno.h>
#include <iconv.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "kernel32/locale.h"
#include "ntdll/ntdll.h"

namespace {

// ---------------------------------------------------------------- the locale's code pages

struct code_pages {
    UINT oem;
    UINT ansi;
};

// The code pages of a language on Windows: its DOS (OEM) code page and its
// ANSI code page. Languages that are not listed get those of English.
//   437/1252  English (and C, POSIX, no locale at all)
//   850/1252  Western European
//   852/1250  Central European
//   855/1251  Serbian (Cyrillic)
//   866/1251  Cyrillic: Russian, Ukrainian, Belarusian, Bulgarian, ...
//   857/1254  Turkish, Azerbaijani, Uzbek (Latin)
//   737/1253  Greek
//   775/1257  Baltic
//   862/1255  Hebrew
//   720/1256  Arabic, Persian, Urdu
//   874/874   Thai
//   1258/1258 Vietnamese
//   932/932   Japanese
//   936/936   Chinese (Simplified); 950/950 Chinese (Traditional)
//   949/949   Korean
struct language_code_pages {
    const char *language;
    code_pages pages;
};

constexpr language_code_pages language_table[] = {
    {"en", {437, 1252}},  {"af", {850, 1252}}, {"an", {850, 1252}}, {"ast", {850, 1252}},
    {"br", {850, 1252}},  {"ca", {850, 1252}}, {"cy", {850, 1252}}, {"da", {850, 1252}},
    {"de", {850, 1252}},  {"es", {850, 1252}}, {"eu", {850, 1252}}, {"fi", {850, 1252}},
    {"fo", {850, 1252}},  {"fr", {850, 1252}}, {"fy", {850, 1252}}, {"ga", {850, 1252}},
    {"gd", {850, 1252}},  {"gl", {850, 1252}}, {"id", {850, 1252}}, {"is", {850, 1252}},
    {"it", {850, 1252}},  {"lb", {850, 1252}}, {"ms", {850, 1252}}, {"nb", {850, 1252}},
    {"nl", {850, 1252}},  {"nn", {850, 1252}}, {"no", {850, 1252}}, {"oc", {850, 1252}},
    {"pt", {850, 1252}},  {"rm", {850, 1252}}, {"sv", {850, 1252}}, {"wa", {850, 1252}},
    {"bs", {852, 1250}},  {"cs", {852, 1250}}, {"hr", {852, 1250}}, {"hu", {852, 1250}},
    {"pl", {852, 1250}},  {"ro", {852, 1250}}, {"sk", {852, 1250}}, {"sl", {852, 1250}},
    {"sq", {852, 1250}},  {"sr", {855, 1251}}, {"be", {866, 1251}}, {"bg", {866, 1251}},
    {"kk", {866, 1251}},  {"ky", {866, 1251}}, {"mk", {866, 1251}}, {"mn", {866, 1251}},
    {"ru", {866, 1251}},  {"tt", {866, 1251}}, {"uk", {866, 1251}}, {"az", {857, 1254}},
    {"tr", {857, 1254}},  {"uz", {857, 1254}}, {"el", {737, 1253}}, {"et", {775, 1257}},
    {"lt", {775, 1257}},  {"lv", {775, 1257}}, {"he", {862, 1255}}, {"iw", {862, 1255}},
    {"ar", {720, 1256}},  {"fa", {720, 1256}}, {"ur", {720, 1256}}, {"th", {874, 874}},
    {"vi", {1258, 1258}}, {"ja", {932, 932}},  {"ko", {949, 949}},  {"zh", {936, 936}},
};

constexpr code_pages english = {437, 1252};

// The code pages of a locale name: UTF-8 by its codeset, else by its language.
code_pages code_pages_of_locale(std::string_view name) {
    using vopa::equal_nocase_ascii;
    vopa::locale_name_parts parts = vopa::parse_locale_name(name);
    if (equal_nocase_ascii(parts.codeset, "UTF-8") || equal_nocase_ascii(parts.codeset, "utf8"))
        return {CP_UTF8, CP_UTF8};
    if (equal_nocase_ascii(parts.language, "zh")) {
        bool traditional = equal_nocase_ascii(parts.territory, "TW") ||
                           equal_nocase_ascii(parts.territory, "HK") ||
                           equal_nocase_ascii(parts.territory, "MO");
        return traditional ? code_pages{950, 950} : code_pages{936, 936};
    }
    if (equal_nocase_ascii(parts.language, "sr") && equal_nocase_ascii(parts.modifier, "latin"))
        return {852, 1250};
    for (const language_code_pages &entry : language_table) {
        if (equal_nocase_ascii(parts.language, entry.language))
            return entry.pages;
    }
    return english; // C, POSIX, unset, and languages without a code page of their own
}

// Windows fixes its code pages for the life of a process; so does the
// layer, at the first question, from the locale of character types.
const code_pages &process_code_pages() {
    static const code_pages pages = code_pages_of_locale(vopa::locale_name_of_category("LC_CTYPE"));
    return pages;
}

// ---------------------------------------------------------------- conversions

struct iconv_descriptor {
    iconv_t cd;
    iconv_descriptor(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    ~iconv_descriptor() {
        if (cd != (iconv_t)-1)
            iconv_close(cd);
    }
    iconv_descriptor(const iconv_descriptor &) = delete;
    iconv_descriptor &operator=(const iconv_descriptor &) = delete;
    explicit operator bool() const { return cd != (iconv_t)-1; }
};

constexpr const char *utf16_host =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";

UINT resolve_code_page(UINT code_page) {
    switch (code_page) {
    case CP_ACP:
    case CP_THREAD_ACP: // threads have no code page of their own here
        return process_code_pages().ansi;
    case CP_OEMCP:
        return process_code_pages().oem;
    default:
        return code_page;
    }
}

// glibc's iconv name for a Windows code page number; empty when the number
// has no counterpart. The DOS and Windows code pages are "CP<n>" there.
std::string iconv_name(UINT code_page) {
    switch (code_page) {
    case 1200: // UTF-16 and UTF-32: not for these functions, as on Windows
    case 1201:
    case 12000:
    case 12001:
        return {};
    case 20127:
        return "ASCII";
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    case 10000:
        return "MACINTOSH";
    case 20932:
    case 51932:
        return "EUC-JP";
    case 51936:
        return "EUC-CN";
    case 51949:
        return "EUC-KR";
    case 50220:
    case 50221:
    case 50222:
        return "ISO-2022-JP";
    case 54936:
        return "GB18030";
    case 1361:
        return "JOHAB";
    case CP_UTF7:
        return "UTF-7";
    default:
        break;
    }
    if (code_page >= 28591 && code_page <= 28605)
        return "ISO-8859-" + std::to_string(code_page - 28590);
    return "CP" + std::to_string(code_page);
}

// DOS code page 720 (Arabic), the OEM code page of the Arabic locales, which
// glibc's iconv lacks: the characters of bytes 0x80..0xFF (the lower half is
// ASCII). Bytes without a character of their own stand for the C1 control
// of the same number, as in Windows' table.
constexpr char16_t cp720_high[128] = {
    0x0080, 0x0081, 0x00E9, 0x00E2, 0x0084, 0x00E0, 0x0086, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x008D, 0x008E, 0x008F, 0x0090, 0x0651, 0x0652, 0x00F4, 0x00A4, 0x0640, 0x00FB, 0x00F9,
    0x0621, 0x0622, 0x0623, 0x0624, 0x00A3, 0x0625, 0x0626, 0x0627, 0x0628, 0x0629, 0x062A, 0x062B,
    0x062C, 0x062D, 0x062E, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0636, 0x0637, 0x0638, 0x0639, 0x063A, 0x0641, 0x00B5, 0x0642, 0x0643, 0x0644, 0x0645, 0x0646,
    0x0647, 0x0648, 0x0649, 0x064A, 0x2261, 0x064B, 0x064C, 0x064D, 0x064E, 0x064F, 0x0650, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The upper half of a single-byte code page that the layer converts itself.
const char16_t *own_single_byte_table(UINT code_page) {
    return code_page == 720 ? cp720_high : nullptr;
}

// Code pages in which each ASCII character is its own byte, as iconv
// converts them: text in ASCII, as most messages are, goes to them as it
// is, with no conversion module to load (which takes descriptors that a
// process at its limit does not have). Not the EBCDIC ones, nor UTF-7, nor
// the forms of ISO-2022, nor CP864 and JOHAB, whose tables give '%' and '\\'
// characters of their own.
constexpr UINT ascii_code_pages[] = {
    437, 737, 775, 850, 852, 855,   857,   858,   860,   861,   862,   863,   865,   866,  869,
    874, 932, 936, 949, 950, 10000, 20127, 20866, 20932, 21866, 51932, 51936, 51949, 54936};

bool ascii_as_is(UINT code_page) {
    return std::find(std::begin(ascii_code_pages), std::end(ascii_code_pages), code_page) !=
               std::end(ascii_code_pages) ||
           (code_page >= 1250 && code_page <= 1258) || (code_page >= 28591 && code_page <= 28605);
}

// Whether the code page can be converted at all. A name that iconv does not
// know (glibc lacks DOS 720, for one) fails later, when the conversion
// opens, as a code page that is not installed fails on Windows.
bool code_page_available(UINT code_page) {
    return code_page == CP_UTF8 || own_single_byte_table(code_page) ||
           !iconv_name(code_page).empty();
}

// Code pages that take no flags at all, and those that take only the
// "invalid characters" flag (the UTF-8 and GB18030 rule of the Win32 docs).
bool takes_no_flags(UINT code_page) {
    return code_page == CP_UTF7 || (code_page >= 50220 && code_page <= 50229) ||
           (code_page >= 57002 && code_page <= 57011) || code_page == 42;
}
bool takes_only_error_flag(UINT code_page) {
    return code_page == CP_UTF8 || code_page == 54936;
}

// What both directions check first, in this order: the source (a size of -1
// runs to its NUL), the destination and its size, the code page, and the
// flags that the code page takes. error_flag is the direction's "invalid
// characters" flag; other_flags, what the other code pages accept. False
// with the last error set when a check fails; else cp is the code page that
// CodePage stands for.
bool check_conversion(UINT code_page, DWORD flags, DWORD error_flag, DWORD other_flags,
                      const void *source, int source_size, const void *dest, int dest_size,
                      UINT &cp) {
    if (!source || source_size == 0 || source_size < -1 || dest_size < 0 ||
        (dest_size > 0 && !dest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    cp = resolve_code_page(code_page);
    if (!code_page_available(cp)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD allowed = takes_no_flags(cp) ? 0 : takes_only_error_flag(cp) ? error_flag : other_flags;
    if (flags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    return true;
}

// UTF-16 to UTF-8 as Windows does it for console text: a lone surrogate
// becomes U+FFFD, or fails the conversion when invalid characters are to
// be reported.
bool utf8_from_utf16(std::u16string_view text, bool fail_invalid, std::string &out) {
    for (size_t i = 0, n; i < text.size(); i += n) {
        char32_t c;
        n = vopa::decode_utf16(text, i, c);
        if (c >= 0xD800 && c <= 0xDFFF) { // a lone surrogate
            if (fail_invalid)
                return false;
            c = 0xFFFD;
        }
        vopa::append_utf8(out, c);
    }
    return true;
}

// UTF-8 to UTF-16 by the Unicode rules for well-formed sequences: each
// maximal ill-formed subpart becomes one U+FFFD, as Windows replaces it, or
// fails the conversion when invalid characters are to be reported.
bool utf16_from_utf8(std::string_view bytes, bool fail_invalid, std::u16string &out) {
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char b = (unsigned char)bytes[i];
        if (b < 0x80) {
            out += char16_t(b);
            i++;
            continue;
        }
        size_t need = 0;
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        char32_t c = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            c = b & 0x0F;
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            c = b & 0x07;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;
        }
        size_t used = 1;
        bool valid = need > 0;
        for (size_t k = 1; valid && k <= need; k++) {
            if (i + k >= bytes.size()) {
                valid = false;
                break;
            }
            unsigned char t = (unsigned char)bytes[i + k];
            unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (t < lo || t > hi) {
                valid = false;
                break;
            }
            c = (c << 6) | (t & 0x3F);
            used++;
        }
        if (!valid) {
            if (fail_invalid)
                return false;
            out += char16_t(0xFFFD);
            i += used;
            continue;
        }
        vopa::append_utf16(out, c);
        i += used;
    }
    return true;
}

// Runs iconv over the whole input. Where a character cannot be converted,
// `replace` is told how many input bytes it spans (it appends the
// replacement and may refuse, which fails the conversion); unit is the size
// of one input code unit.
template <class Replace>
bool iconv_all(const char *to, const char *from, const char *input, size_t size, size_t unit,
               std::string &out, Replace replace) {
    iconv_descriptor conversion(to, from);
    if (!conversion)
        return false;
    char *in = const_cast<char *>(input);
    size_t in_left = size;
    char buffer[4096];
    bool flushing = false; // input done; a stateful encoding ends its shift state
    for (;;) {
        char *o = buffer;
        size_t o_left = sizeof buffer;
        size_t r = flushing ? iconv(conversion.cd, nullptr, nullptr, &o, &o_left)
                            : iconv(conversion.cd, &in, &in_left, &o, &o_left);
        int err = errno;
        out.append(buffer, size_t(o - buffer));
        if (r != (size_t)-1) {
            if (flushing)
                return true;
            flushing = true;
            continue;
        }
        if (err == E2BIG)
            continue;
        if (flushing || (err != EILSEQ && err != EINVAL))
            return false;
        // An unconvertible (EILSEQ) or truncated (EINVAL) character: one code
        // unit of input, or a whole surrogate pair that the target lacks.
        size_t span = unit;
        if (unit == 2 && in_left >= 4) {
            char16_t first, second;
            memcpy(&first, in, 2);
            memcpy(&second, in + 2, 2);
            if (first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF)
                span = 4;
        }
        if (!replace(out))
            return false;
        in += span;
        in_left -= span;
    }
}

// Stores a conversion result: size query, or copy when it fits.
int store_result(const void *data, size_t count, size_t unit, void *dest, int capacity) {
    if (count > (size_t)INT_MAX) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (capacity == 0)
        return int(count);
    if (count > (size_t)capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dest, data, count * unit);
    return int(count);
}

// ---------------------------------------------------------------- comparison

// Simple uppercase mapping of the letters outside the Basic Multilingual
// Plane (Unicode 14, the version of the BMP table): lower-case range, the
// distance to its upper-case letters.
struct astral_case_range {
    char32_t first;
    char32_t last;
    char32_t down;
};
constexpr astral_case_range astral_lower[] = {
    {0x10428, 0x1044F, 40}, // Deseret
    {0x104D8, 0x104FB, 40}, // Osage
    {0x10597, 0x105A1, 39}, // Vithkuqi
    {0x105A3, 0x105B1, 39}, {0x105B3, 0x105B9, 39},
    {0x105BB, 0x105BC, 39}, {0x10CC0, 0x10CF2, 64}, // Old Hungarian
    {0x118C0, 0x118DF, 32},                         // Warang Citi
    {0x16E60, 0x16E7F, 32},                         // Medefaidrin
    {0x1E922, 0x1E943, 34},                         // Adlam
};

// The string with every letter in upper case, still as UTF-16.
std::u16string upcase_all(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0, n; i < s.size(); i += n) {
        char32_t c;
        n = vopa::decode_utf16(s, i, c);
        if (c < 0x10000) {
            out += vopa::upcase(char16_t(c));
            continue;
        }
        for (const astral_case_range &r : astral_lower) {
            if (c >= r.first && c <= r.last) {
                c -= r.down;
                break;
            }
        }
        vopa::append_utf16(out, c);
    }
    return out;
}

} // namespace

bool vopa::bytes_in_charset(std::u16string_view text, const char *charset, std::string &out) {
    out.clear();
    return iconv_all(charset, utf16_host, (const char *)text.data(), text.size() * 2, 2, out,
                     [](std::string &bytes) {
                         bytes += '?';
                         return true;
                     });
}

extern "C" UINT WINAPI GetOEMCP(void) {
    return process_code_pages().oem;
}

extern "C" UINT WINAPI GetACP(void) {
    return process_code_pages().ansi;
}

// Conversions that the Win32 flags ask for beyond these (composite checks,
// glyph characters) are not implemented and are refused as invalid flags
// rather than silently ignored. iconv never substitutes a look-alike, so
// every conversion here already has WC_NO_BEST_FIT_CHARS behaviour, and its
// output is precomposed (MB_PRECOMPOSED).
extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = FALSE;
    UINT cp;
    if (!check_conversion(CodePage, dwFlags, WC_ERR_INVALID_CHARS, WC_NO_BEST_FIT_CHARS,
                          lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte, cp))
        return 0;
    if ((cp == CP_UTF8 || cp == CP_UTF7) && (lpDefaultChar || lpUsedDefaultChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = cchWideChar == -1 ? wcslen(lpWideCharStr) + 1 : size_t(cchWideChar);
    std::u16string_view text(lpWideCharStr, length);
    std::string bytes;
    bool fail_invalid = dwFlags & WC_ERR_INVALID_CHARS;
    if (cp == CP_UTF8) {
        if (!utf8_from_utf16(text, fail_invalid, bytes)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        // The default character: the caller's (its first byte), else '?', the
        // default character of these code pages. (WC_ERR_INVALID_CHARS is
        // UTF-8's alone, refused above.)
        char default_char = lpDefaultChar ? lpDefaultChar[0] : '?';
        bool used_default = false;
        auto replace = [&](std::string &out) {
            out += default_char;
            used_default = true;
            return true;
        };
        if (ascii_as_is(cp) && vopa::is_ascii(text)) {
            bytes.assign(text.begin(), text.end());
        } else if (const char16_t *high = own_single_byte_table(cp)) {
            for (size_t i = 0, n; i < text.size(); i += n) {
                char32_t c;
                n = vopa::decode_utf16(text, i, c);
                const char16_t *found =
                    c < 0x10000 ? std::find(high, high + 128, char16_t(c)) : high + 128;
                if (c < 0x80)
                    bytes += char(c);
                else if (found != high + 128)
                    bytes += char(0x80 + (found - high));
                else
                    replace(bytes); // one default character for a whole pair
            }
        } else if (!iconv_all(iconv_name(cp).c_str(), utf16_host, (const char *)text.data(),
                              text.size() * 2, 2, bytes, replace)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (lpUsedDefaultChar)
            *lpUsedDefaultChar = used_default;
    }
    return store_result(bytes.data(), bytes.size(), 1, lpMultiByteStr, cbMultiByte);
}

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    UINT cp;
    if (!check_conversion(CodePage, dwFlags, MB_ERR_INVALID_CHARS,
                          MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, lpMultiByteStr, cbMultiByte,
                          lpWideCharStr, cchWideChar, cp))
        return 0;
    size_t length = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
    std::string_view bytes(lpMultiByteStr, length);
    bool fail_invalid = dwFlags & MB_ERR_INVALID_CHARS;
    std::u16string text;
    if (cp == CP_UTF8) {
        if (!utf16_from_utf8(bytes, fail_invalid, text)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        // A byte that is no character of the code page becomes '?', the
        // Unicode default character of the code pages iconv serves.
        std::string units;
        bool refused = false;
        bool ok = true;
        if (const char16_t *high = own_single_byte_table(cp)) {
            // Every byte has its character.
            for (char b : bytes) {
                char16_t c = (unsigned char)b < 0x80 ? char16_t(b) : high[(unsigned char)b - 0x80];
                units.append((const char *)&c, 2);
            }
        } else {
            ok = iconv_all(utf16_host, iconv_name(cp).c_str(), bytes.data(), bytes.size(), 1, units,
                           [&](std::string &out) {
                               if (fail_invalid) {
                                   refused = true;
                                   return false;
                               }
                               char16_t q = u'?';
                               out.append((const char *)&q, 2);
                               return true;
                           });
        }
        if (!ok) {
            SetLastError(refused ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
            return 0;
        }
        text.resize(units.size() / 2);
        memcpy(text.data(), units.data(), text.size() * 2);
    }
    return store_result(text.data(), text.size(), sizeof(WCHAR), lpWideCharStr, cchWideChar);
}

// The order is that of the UTF-16 code units, after both strings are put in
// upper case when case is ignored: exact for equality, which is what callers
// here ask, and a stable total order otherwise, though not the linguistic
// collation of any locale. So every locale, LOCALE_USER_DEFAULT,
// LOCALE_SYSTEM_DEFAULT, LOCALE_INVARIANT or an LCID, compares alike.
// SORT_STRINGSORT changes only where a linguistic sort would put hyphens and
// apostrophes, and code-unit order is a string sort already. The flags that
// would transform the strings further (ignoring symbols, diacritics, kana
// type or width) are not implemented and are refused.
extern "C" int WINAPI CompareStringW(LCID, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1,
                                     LPCWSTR lpString2, int cchCount2) {
    if (!lpString1 || !lpString2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwCmpFlags & ~DWORD(NORM_IGNORECASE | LINGUISTIC_IGNORECASE | SORT_STRINGSORT)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A negative length means that the string ends at its NUL.
    std::u16string_view a = cchCount1 < 0 ? std::u16string_view(lpString1)
                                          : std::u16string_view(lpString1, size_t(cchCount1));
    std::u16string_view b = cchCount2 < 0 ? std::u16string_view(lpString2)
                                          : std::u16string_view(lpString2, size_t(cchCount2));
    int order;
    if (dwCmpFlags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE))
        order = upcase_all(a).compare(upcase_all(b));
    else
        order = a.compare(b);
    return order < 0 ? CSTR_LESS_THAN : order == 0 ? CSTR_EQUAL : CSTR_GREATER_THAN;
}
