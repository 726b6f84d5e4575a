// The runtime's printf conversions with the Windows runtime's meaning, for
// narrow and wide text alike, over any source of arguments: a va_list here,
// or the argument slots of a Windows x64 caller. The string conversions
// follow the Windows runtime: in wide text %s and %c take wide arguments
// when wide_strings is set (the runtime's legacy wide specifiers, which its
// wide functions use); %hs and %hc are always narrow, %ls, %lc, %ws and %wc
// always wide, and %S and %C the opposite of %s and %c. A narrow string
// widens byte by byte and a wide one in narrow text becomes UTF-8 (the Unix
// side of the layer). %p prints all the hex digits of a pointer in capitals,
// as Windows prints it. Floating point conversions are the C library's.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ntdll/ntdll.h"

namespace vopa {

// The size of an integer argument, as the conversion's length modifier
// gives it: what a source reads depends on its data model (a long is 32
// bits on Windows, 64 on Linux).
enum class integer_size { normal, hh, h, l, ll, size, intmax, ptrdiff, i32, i64 };

// Where the text goes: count units at most, the rest only counted.
template <typename Char> struct format_sink {
    Char *buffer;
    size_t count;
    size_t written = 0; // units produced, also those that did not fit

    void put(Char c) {
        if (written < count)
            buffer[written] = c;
        written++;
    }
    void pad(size_t n, Char c) {
        while (n--)
            put(c);
    }
};

namespace format_detail {

inline size_t measure(const char *s, int precision) {
    return precision >= 0 ? strnlen(s, size_t(precision)) : strlen(s);
}

inline size_t measure(const char16_t *s, int precision) {
    size_t n = 0;
    while (s[n] && (precision < 0 || n < size_t(precision)))
        n++;
    return n;
}

// A string argument as text of the output's own units.
inline void append_text(std::u16string &text, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        text += char16_t((unsigned char)s[i]);
}
inline void append_text(std::u16string &text, const char16_t *s, size_t n) {
    text.append(s, n);
}
inline void append_text(std::string &text, const char *s, size_t n) {
    text.append(s, n);
}
inline void append_text(std::string &text, const char16_t *s, size_t n) {
    text += unix_from_utf16(std::u16string_view(s, n));
}

template <typename Char> bool is_digit(Char c) {
    return c >= '0' && c <= '9';
}

} // namespace format_detail

// Formats into out; returns nothing, out.written is the length. Args has
// integer(size, is_signed) (the value, sign- or zero-extended), pointer()
// and floating() (a double).
template <typename Char, typename Args>
void format(format_sink<Char> &out, const Char *format, Args &args, bool wide_strings) {
    using text_type = std::basic_string<Char>;
    using namespace format_detail;
    for (const Char *f = format; *f; f++) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        f++;
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (;; f++) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else if (*f == '+')
                plus = true;
            else if (*f == ' ')
                space = true;
            else if (*f == '#')
                alt = true;
            else
                break;
        }
        int width = 0;
        if (*f == '*') {
            width = (int)args.integer(integer_size::normal, true);
            if (width < 0) {
                left = true;
                width = -width;
            }
            f++;
        } else {
            while (is_digit(*f))
                width = width * 10 + (*f++ - '0');
        }
        int precision = -1;
        if (*f == '.') {
            f++;
            precision = 0;
            if (*f == '*') {
                precision = (int)args.integer(integer_size::normal, true);
                f++;
            } else {
                while (is_digit(*f))
                    precision = precision * 10 + (*f++ - '0');
            }
        }
        integer_size size = integer_size::normal;
        // Which kind of string or character: 'h' narrow, 'l' and 'w' wide.
        Char string_kind = 0;
        if (*f == 'h') {
            string_kind = 'h';
            size = f[1] == 'h' ? (f++, integer_size::hh) : integer_size::h;
            f++;
        } else if (*f == 'l') {
            string_kind = 'l';
            size = f[1] == 'l' ? (f++, integer_size::ll) : integer_size::l;
            f++;
        } else if (*f == 'w') {
            string_kind = 'l';
            f++;
        } else if (*f == 'I' && f[1] == '6' && f[2] == '4') {
            size = integer_size::i64;
            f += 3;
        } else if (*f == 'I' && f[1] == '3' && f[2] == '2') {
            size = integer_size::i32;
            f += 3;
        } else if (*f == 'I') {
            size = integer_size::size;
            f++;
        } else if (*f == 'z') {
            size = integer_size::size;
            f++;
        } else if (*f == 'j') {
            size = integer_size::intmax;
            f++;
        } else if (*f == 't') {
            size = integer_size::ptrdiff;
            f++;
        } else if (*f == 'L') {
            f++; // long double is double in the Windows runtime
        }
        Char conv = *f;
        if (!conv)
            break;
        text_type text;
        switch (conv) {
        case '%':
            out.put('%');
            continue;
        case 'c':
        case 'C':
        case 's':
        case 'S': {
            bool lower = conv == 'c' || conv == 's';
            // The string's own kind when no modifier says it: wide in wide
            // text with the legacy specifiers, narrow otherwise; capital
            // letters name the other kind.
            bool natural_wide = sizeof(Char) == 2 && wide_strings;
            bool wide = string_kind == 'h'   ? false
                        : string_kind == 'l' ? true
                                             : (lower ? natural_wide : !natural_wide);
            if (conv == 'c' || conv == 'C') {
                unsigned long long c = args.integer(integer_size::normal, false);
                if (wide) {
                    char16_t unit = char16_t(c);
                    append_text(text, &unit, 1);
                } else {
                    char byte = char(c);
                    append_text(text, &byte, 1);
                }
            } else if (wide) {
                const char16_t *s = (const char16_t *)args.pointer();
                if (!s)
                    s = u"(null)";
                append_text(text, s, measure(s, precision));
            } else {
                const char *s = (const char *)args.pointer();
                if (!s)
                    s = "(null)";
                append_text(text, s, measure(s, precision));
            }
            precision = -1;
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            bool is_signed = conv == 'd' || conv == 'i';
            unsigned long long magnitude;
            bool negative = false;
            if (conv == 'p') {
                magnitude = (uintptr_t)args.pointer();
                precision = int(2 * sizeof(void *));
            } else {
                magnitude = args.integer(size, is_signed);
                if (is_signed && (long long)magnitude < 0) {
                    negative = true;
                    magnitude = 0ULL - magnitude;
                }
            }
            unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : conv == 'o' ? 8 : 10;
            const char *digits =
                (conv == 'X' || conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
            bool nonzero = magnitude != 0;
            text_type num;
            while (magnitude) {
                num.insert(num.begin(), Char(digits[magnitude % base]));
                magnitude /= base;
            }
            if (precision < 0 && num.empty())
                num = text_type(1, Char('0'));
            while (precision >= 0 && num.size() < size_t(precision))
                num.insert(num.begin(), Char('0'));
            // '#': an octal number starts with 0, a nonzero hex one with 0x.
            if (alt && base == 8 && (num.empty() || num[0] != '0'))
                num.insert(num.begin(), Char('0'));
            text_type prefix;
            if (negative)
                prefix += Char('-');
            else if (is_signed && plus)
                prefix += Char('+');
            else if (is_signed && space)
                prefix += Char(' ');
            if (alt && base == 16 && conv != 'p' && nonzero) {
                prefix += Char('0');
                prefix += Char(conv);
            }
            if (zero && !left && precision < 0)
                while (prefix.size() + num.size() < size_t(width))
                    num.insert(num.begin(), Char('0'));
            text = prefix + num;
            precision = -1;
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // The C library formats the number; flags, width and precision
            // mean the same there.
            char conversion[16], *s = conversion;
            *s++ = '%';
            if (left)
                *s++ = '-';
            if (zero)
                *s++ = '0';
            if (plus)
                *s++ = '+';
            if (space)
                *s++ = ' ';
            if (alt)
                *s++ = '#';
            memcpy(s, "*.*", 4);
            s += 3;
            *s++ = char(conv);
            *s = 0;
            double value = args.floating();
            char number[512];
            int n = snprintf(number, sizeof number, conversion, width, precision, value);
            if (n < 0)
                n = 0;
            std::string digits(number, size_t(n) < sizeof number ? size_t(n) : sizeof number - 1);
            if (size_t(n) >= sizeof number) {
                digits.resize(size_t(n) + 1);
                snprintf(digits.data(), digits.size(), conversion, width, precision, value);
                digits.resize(size_t(n));
            }
            for (char c : digits)
                out.put(Char((unsigned char)c));
            continue;
        }
        default:
            // An unknown conversion is copied as it stands.
            out.put('%');
            out.put(conv);
            continue;
        }
        size_t pad = text.size() < size_t(width) ? size_t(width) - text.size() : 0;
        if (!left)
            out.pad(pad, ' ');
        for (Char c : text)
            out.put(c);
        if (left)
            out.pad(pad, ' ');
    }
}

// The arguments of a va_list, on this data model (LP64: a long is 64 bits).
struct va_list_arguments {
    va_list list;

    explicit va_list_arguments(va_list args) { va_copy(list, args); }
    ~va_list_arguments() { va_end(list); }
    va_list_arguments(const va_list_arguments &) = delete;
    va_list_arguments &operator=(const va_list_arguments &) = delete;

    unsigned long long integer(integer_size size, bool is_signed) {
        switch (size) {
        case integer_size::l:
            return is_signed ? (unsigned long long)va_arg(list, long) : va_arg(list, unsigned long);
        case integer_size::ll:
        case integer_size::i64:
        case integer_size::intmax:
        case integer_size::size:
        case integer_size::ptrdiff:
            return va_arg(list, unsigned long long);
        default: {
            unsigned v = va_arg(list, unsigned);
            return narrow_int(v, size, is_signed);
        }
        }
    }
    const void *pointer() { return va_arg(list, const void *); }
    double floating() { return va_arg(list, double); }

    // An int-sized argument cut to its modifier's width and extended.
    static unsigned long long narrow_int(unsigned v, integer_size size, bool is_signed) {
        if (size == integer_size::h)
            return is_signed ? (unsigned long long)(short)v : (unsigned short)v;
        if (size == integer_size::hh)
            return is_signed ? (unsigned long long)(signed char)v : (unsigned char)v;
        return is_signed ? (unsigned long long)(int)v : v;
    }
};

} // namespace vopa
