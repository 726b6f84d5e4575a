// swprintf over UTF-16 with the Windows runtime's meaning of the wide
// conversions: %s and %c take wide arguments, %hs and %hc narrow ones, %ls
// and %lc wide ones. Integers and the flags, width and precision work as in
// printf; floating point is not supported here (dorix formats none).
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

struct wide_sink {
    WCHAR *buffer;
    size_t count;
    size_t written = 0; // characters produced, also those that did not fit

    void put(WCHAR c) {
        if (written + 1 < count)
            buffer[written] = c;
        written++;
    }
    void pad(size_t n, WCHAR c) {
        while (n--)
            put(c);
    }
};

} // namespace

int vswprintf(WCHAR *buffer, size_t count, const WCHAR *format, va_list args) {
    wide_sink out{buffer, count};
    for (const WCHAR *f = format; *f; f++) {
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
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            f++;
        } else {
            while (*f >= '0' && *f <= '9')
                width = width * 10 + (*f++ - '0');
        }
        int precision = -1;
        if (*f == '.') {
            f++;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(args, int);
                f++;
            } else {
                while (*f >= '0' && *f <= '9')
                    precision = precision * 10 + (*f++ - '0');
            }
        }
        enum { none, hh, h, l, ll, z } size = none;
        if (*f == 'h') {
            size = f[1] == 'h' ? (f++, hh) : h;
            f++;
        } else if (*f == 'l') {
            size = f[1] == 'l' ? (f++, ll) : l;
            f++;
        } else if (*f == 'I' && f[1] == '6' && f[2] == '4') {
            size = ll;
            f += 3;
        } else if (*f == 'z' || *f == 'j' || *f == 't') {
            size = z;
            f++;
        }
        WCHAR conv = *f;
        if (!conv)
            break;
        std::u16string text;
        switch (conv) {
        case '%':
            out.put('%');
            continue;
        case 'c':
            if (size == h)
                text = char16_t((unsigned char)va_arg(args, int));
            else
                text = char16_t(va_arg(args, int));
            break;
        case 's':
            if (size == h) {
                const char *s = va_arg(args, const char *);
                if (!s)
                    s = "(null)";
                size_t n = precision >= 0 ? strnlen(s, size_t(precision)) : strlen(s);
                for (size_t i = 0; i < n; i++)
                    text += char16_t((unsigned char)s[i]);
            } else {
                const WCHAR *s = va_arg(args, const WCHAR *);
                if (!s)
                    s = u"(null)";
                size_t n = 0;
                while (s[n] && (precision < 0 || n < size_t(precision)))
                    n++;
                text.assign(s, n);
            }
            precision = -1;
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            unsigned long long magnitude;
            bool negative = false;
            if (conv == 'p') {
                // As Windows prints a pointer: all of its hex digits, in capitals.
                magnitude = (uintptr_t)va_arg(args, void *);
                precision = int(2 * sizeof(void *));
            } else if (conv == 'd' || conv == 'i') {
                long long v = (size == ll || size == z)
                                  ? va_arg(args, long long)
                                  : (size == l ? va_arg(args, long) : va_arg(args, int));
                if (size == h)
                    v = (short)v;
                else if (size == hh)
                    v = (signed char)v;
                negative = v < 0;
                magnitude = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
            } else {
                magnitude = (size == ll || size == z) ? va_arg(args, unsigned long long)
                                                      : (size == l ? va_arg(args, unsigned long)
                                                                   : va_arg(args, unsigned int));
                if (size == h)
                    magnitude = (unsigned short)magnitude;
                else if (size == hh)
                    magnitude = (unsigned char)magnitude;
            }
            unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : conv == 'o' ? 8 : 10;
            const char *digits =
                (conv == 'X' || conv == 'p') ? "0123456789ABCDEF" : "0123456789abcdef";
            bool nonzero = magnitude != 0;
            std::u16string num;
            while (magnitude) {
                num.insert(num.begin(), char16_t(digits[magnitude % base]));
                magnitude /= base;
            }
            if (precision < 0 && num.empty())
                num = u"0";
            while (precision >= 0 && num.size() < size_t(precision))
                num.insert(num.begin(), u'0');
            // '#': an octal number starts with 0, a nonzero hex one with 0x.
            if (alt && base == 8 && (num.empty() || num[0] != u'0'))
                num.insert(num.begin(), u'0');
            std::u16string prefix;
            if (negative)
                prefix = u"-";
            else if ((conv == 'd' || conv == 'i') && plus)
                prefix = u"+";
            else if ((conv == 'd' || conv == 'i') && space)
                prefix = u" ";
            if (alt && base == 16 && conv != 'p' && nonzero)
                prefix += conv == 'X' ? u"0X" : u"0x";
            if (zero && !left && precision < 0)
                while (prefix.size() + num.size() < size_t(width))
                    num.insert(num.begin(), u'0');
            text = prefix + num;
            precision = -1;
            break;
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
        for (char16_t c : text)
            out.put(c);
        if (left)
            out.pad(pad, ' ');
    }
    if (count == 0)
        return -1;
    // As C's swprintf: the text is always terminated, and a text that did not
    // fit makes the result negative.
    buffer[out.written < count ? out.written : count - 1] = 0;
    return out.written < count ? int(out.written) : -1;
}

int swprintf(WCHAR *buffer, size_t count, const WCHAR *format, ...) {
    va_list args;
    va_start(args, format);
    int r = vswprintf(buffer, count, format, args);
    va_end(args);
    return r;
}
