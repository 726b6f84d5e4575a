// UTF-16 <-> Unix bytes without loss: invalid UTF-8 travels as the lone
// surrogates U+DC80..U+DCFF.
#include "ntdll/ntdll.h"

#include <algorithm>

namespace {

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length and scalar value of the UTF-8 sequence at s[i], or 0 when it is not
// a well-formed, shortest-form sequence. Encoded surrogates (ED A0..BF xx)
// are accepted too: they are how a lone surrogate other than DC80..DCFF is
// written back, and they must come in again as the same code unit.
size_t decode_utf8(std::string_view s, size_t i, char32_t &value) {
    unsigned char b0 = s[i];
    size_t left = s.size() - i;
    if (b0 < 0x80) {
        value = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && is_continuation(s[i + 1])) {
        value = (char32_t(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && is_continuation(s[i + 1]) &&
        is_continuation(s[i + 2])) {
        value = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        if (value < 0x800)
            return 0;
        // A lone low surrogate of the byte range would come back as that byte,
        // not as these three bytes: keep such input as raw bytes.
        if (value >= 0xDC80 && value <= 0xDCFF)
            return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && is_continuation(s[i + 1]) &&
        is_continuation(s[i + 2]) && is_continuation(s[i + 3])) {
        value = (char32_t(b0 & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) |
                (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        if (value < 0x10000 || value > 0x10FFFF)
            return 0;
        return 4;
    }
    return 0;
}

} // namespace

namespace vopa {

size_t decode_utf16(std::u16string_view text, size_t i, char32_t &value) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
        value = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        return 2;
    }
    value = c;
    return 1;
}

void append_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

void append_utf16(std::u16string &out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out += char16_t(0xD800 + (c >> 10));
        out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
        out += char16_t(c);
    }
}

// How many units at the start of text are ASCII, which both encodings
// spell alike: most text is ASCII all through, and converts unit by unit.
template <class Unit> size_t ascii_prefix(std::basic_string_view<Unit> text) {
    size_t n = 0;
    while (n < text.size() && (unsigned)text[n] < 0x80)
        n++;
    return n;
}

std::u16string utf16_from_unix(std::string_view bytes) {
    const size_t ascii = ascii_prefix(bytes);
    std::u16string out(bytes.begin(), bytes.begin() + ascii);
    if (ascii == bytes.size())
        return out;
    out.reserve(bytes.size());
    size_t i = ascii;
    while (i < bytes.size()) {
        char32_t c;
        size_t n = decode_utf8(bytes, i, c);
        if (n == 3 && c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            // An encoded high surrogate must stay lone: followed by a low
            // one (encoded, or a raw byte's DC80..DCFF) the two would make
            // a pair, which goes back as four other bytes. Such a high one
            // is kept as raw bytes instead.
            char32_t next;
            size_t m = decode_utf8(bytes, i + 3, next);
            if (m == 0 || (next >= 0xDC00 && next <= 0xDFFF))
                n = 0;
        }
        if (n == 0) {
            // A byte outside valid UTF-8; bytes below 0x80 are always valid.
            out += char16_t(0xDC00 + (unsigned char)bytes[i]);
            i++;
            continue;
        }
        append_utf16(out, c);
        i += n;
    }
    return out;
}

std::string unix_from_utf16(std::u16string_view text) {
    const size_t ascii = ascii_prefix(text);
    std::string out(text.begin(), text.begin() + ascii);
    if (ascii == text.size())
        return out;
    out.reserve(text.size());
    for (size_t i = ascii, n; i < text.size(); i += n) {
        char32_t c;
        n = decode_utf16(text, i, c);
        if (c >= 0xDC80 && c <= 0xDCFF) // a lone surrogate of the byte range
            out += char(c - 0xDC00);
        else
            append_utf8(out, c);
    }
    return out;
}

std::u16string dos_name_from_unix(std::string_view bytes) {
    std::u16string out = utf16_from_unix(bytes);
    // Bytes below 0x80 always stand for themselves in UTF-8, so the
    // characters to map are exactly the code units of that value.
    for (char16_t &c : out)
        c = dos_name_char(c);
    return out;
}

std::u16string dos_names_from_unix(std::string_view relative) {
    // Names in ASCII, the usual case, are mapped into the result as they
    // stand: as many characters as bytes, no copy of each name.
    std::u16string out;
    if (ascii_prefix(relative) == relative.size()) {
        out.resize(relative.size());
        for (size_t i = 0; i < relative.size(); i++)
            out[i] = relative[i] == '/' ? u'\\' : dos_name_char(char16_t(relative[i]));
        return out;
    }
    for (;;) {
        size_t slash = relative.find('/');
        out += dos_name_from_unix(relative.substr(0, slash));
        if (slash == relative.npos)
            return out;
        out += u'\\';
        relative.remove_prefix(slash + 1);
    }
}

std::string unix_name_from_dos(std::u16string_view name) {
    // Most names hold no mapped character and convert as they stand.
    if (std::none_of(name.begin(), name.end(), [](char16_t c) { return unix_name_char(c) != c; }))
        return unix_from_utf16(name);
    std::u16string plain(name);
    for (char16_t &c : plain)
        c = unix_name_char(c);
    return unix_from_utf16(plain);
}

} // namespace vopa
