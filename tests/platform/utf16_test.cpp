// UTF-16 <-> Unix bytes without loss: valid UTF-8 is converted, every other
// byte travels as the lone surrogate U+DC00 + byte, and both ways back
// restore what came in.
#include "ntdll/ntdll.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string hex(std::string_view bytes) {
    std::string out;
    char piece[4];
    for (unsigned char b : bytes) {
        snprintf(piece, sizeof piece, "%02X ", b);
        out += piece;
    }
    return out;
}

std::string hex(std::u16string_view units) {
    std::string out;
    char piece[6];
    for (char16_t u : units) {
        snprintf(piece, sizeof piece, "%04X ", (unsigned)u);
        out += piece;
    }
    return out;
}

struct conversion_case {
    const char *name;
    std::string bytes;
    std::u16string text;
};

// Each case holds both ways: bytes -> text and text -> bytes.
const conversion_case conversions[] = {
    {"empty", "", u""},
    {"ascii", "C:/dir/a b.txt", u"C:/dir/a b.txt"},
    {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"delete", "\x7F", u"\x7F"},
    {"two bytes, lowest", "\xC2\x80", u"\x0080"},
    {"two bytes", "\xC3\xA9", u"\xE9"},
    {"two bytes, highest", "\xDF\xBF", u"\x07FF"},
    {"three bytes, lowest", "\xE0\xA0\x80", u"\x0800"},
    {"three bytes", "\xE2\x82\xAC", u"\x20AC"},
    {"byte order mark", "\xEF\xBB\xBF", u"\xFEFF"},
    {"private use after the surrogates", "\xEE\x80\x80", u"\xE000"},
    {"three bytes, highest", "\xEF\xBF\xBF", u"\xFFFF"},
    {"four bytes, lowest", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
    {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    // Bytes outside valid UTF-8, one lone surrogate each.
    {"lone continuation", "a\x80z", u"a\xDC80z"},
    {"0xFF", "\xFF", u"\xDCFF"},
    {"overlong NUL", "\xC0\x80", u"\xDCC0\xDC80"},
    {"overlong two bytes", "\xC1\xBF", u"\xDCC1\xDCBF"},
    {"overlong three bytes", "\xE0\x9F\xBF", u"\xDCE0\xDC9F\xDCBF"},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\xDCF0\xDC8F\xDCBF\xDCBF"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
    {"lead byte 0xF5", "\xF5\x80\x80\x80", u"\xDCF5\xDC80\xDC80\xDC80"},
    {"five-byte form", "\xF8\x88\x80\x80\x80", u"\xDCF8\xDC88\xDC80\xDC80\xDC80"},
    {"truncated at the end", "a\xF0\x9F\x98", u"a\xDCF0\xDC9F\xDC98"},
    {"truncated before ascii",
     "\xE2\x82"
     "A",
     u"\xDCE2\xDC82"
     "A"},
    {"lead byte alone",
     "\xC3"
     "A",
     u"\xDCC3"
     "A"},
    {"two lead bytes", "\xC3\xC3\xA9", u"\xDCC3\xE9"},
    // Lone surrogates other than DC80..DCFF are written in their three-byte
    // form, which comes back as the same unit.
    {"encoded high surrogate", "\xED\xA0\x80", u"\xD800"},
    {"encoded high surrogate before ascii",
     "\xED\xAF\xBF"
     "a",
     u"\xDBFF"
     "a"},
    {"encoded low surrogate", "\xED\xB0\x80", u"\xDC00"},
    {"encoded low surrogate below the byte range", "\xED\xB1\xBF", u"\xDC7F"},
    {"encoded low surrogate above the byte range", "\xED\xB4\x80", u"\xDD00"},
    {"encoded last surrogate", "\xED\xBF\xBF", u"\xDFFF"},
    {"a pair reversed", "\xED\xB8\x80\xED\xA0\xBD", u"\xDE00\xD83D"},
};

TEST(utf16, Conversions) {
    for (const conversion_case &c : conversions) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vopa::utf16_from_unix(c.bytes), c.text) << hex(vopa::utf16_from_unix(c.bytes));
        EXPECT_EQ(vopa::unix_from_utf16(c.text), c.bytes) << hex(vopa::unix_from_utf16(c.text));
    }
}

// Every byte that cannot begin valid UTF-8 is U+DC00 + byte, alone and
// between other text, and comes back as itself.
TEST(utf16, EveryInvalidByte) {
    for (unsigned b = 0x80; b <= 0xFF; b++) {
        SCOPED_TRACE(b);
        std::string alone(1, char(b)), between = "x" + alone + "y";
        char16_t unit = char16_t(0xDC00 + b);
        EXPECT_EQ(vopa::utf16_from_unix(alone), std::u16string(1, unit));
        EXPECT_EQ(vopa::utf16_from_unix(between), u"x" + std::u16string(1, unit) + u"y");
        EXPECT_EQ(vopa::unix_from_utf16(std::u16string(1, unit)), alone);
        EXPECT_EQ(vopa::unix_from_utf16(u"x" + std::u16string(1, unit) + u"y"), between);
    }
}

// Bytes whose pieces could be mistaken for each other on the way back: they
// must still come back as they came.
TEST(utf16, BytesThatMustComeBack) {
    const char *cases[] = {
        // The three-byte form of DC80..DCFF is no way to write that unit:
        // such bytes stay bytes.
        "\xED\xB2\x80",
        "\xED\xB3\xBF",
        // An encoded high surrogate followed by something that becomes a low
        // surrogate must not turn into a pair.
        "\xED\xA0\x80\xED\xB0\x80",
        "\xED\xAF\xBF\xED\xBF\xBF",
        "\xED\xA0\x80\x80",
        "\xED\xA0\xBD\xFF",
        "\xED\xA0\x80\xED\xB2\x80",
        // A real pair's bytes cut short.
        "\xF0\x9F\x98\xED\xB0\x80",
    };
    for (const char *bytes : cases) {
        SCOPED_TRACE(hex(bytes));
        std::u16string text = vopa::utf16_from_unix(bytes);
        EXPECT_EQ(vopa::unix_from_utf16(text), bytes) << hex(text);
    }
}

// The properties over many seeded random inputs. Bytes are drawn mostly
// from those that make UTF-8 interesting (lead bytes, continuation bytes at
// their limits), so that the rare sequences come up often.
std::string random_bytes(std::mt19937 &rng) {
    static const unsigned char interesting[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                                0xAF, 0xB0, 0xB2, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                                0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::string s(rng() % 24, '\0');
    for (char &c : s)
        c = char(rng() % 2 ? interesting[rng() % sizeof interesting] : rng() % 256);
    return s;
}

// Text of any units, including lone surrogates, except a DC80..DCFF unit
// that is not the second half of a pair: that one stands for a byte.
std::u16string random_text(std::mt19937 &rng) {
    std::u16string s;
    size_t n = rng() % 16;
    while (s.size() < n) {
        char16_t u;
        switch (rng() % 5) {
        case 0:
            u = char16_t('a' + rng() % 26);
            break;
        case 1:
            u = char16_t(0xD800 + rng() % 0x400); // a high surrogate
            break;
        case 2:
            u = char16_t(0xDC00 + rng() % 0x400); // a low surrogate
            break;
        case 3:
            u = char16_t(0xDC80 + rng() % 0x80); // the byte range
            break;
        default:
            u = char16_t(rng() % 0x10000);
        }
        // A high surrogate at the end pairs with whatever low one follows.
        bool second_half = !s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF;
        if (u >= 0xDC80 && u <= 0xDCFF && !second_half)
            continue;
        s += u;
    }
    return s;
}

TEST(utf16, BytesComeBackUnchanged) {
    int failures = 0;
    for (unsigned seed = 1; seed <= 20000 && failures < 5; seed++) {
        std::mt19937 rng(seed);
        std::string bytes = random_bytes(rng);
        std::u16string text = vopa::utf16_from_unix(bytes);
        std::string back = vopa::unix_from_utf16(text);
        if (back != bytes) {
            failures++;
            ADD_FAILURE() << "seed " << seed << ": " << hex(bytes) << "-> " << hex(text) << "-> "
                          << hex(back);
        }
    }
}

TEST(utf16, TextComesBackUnchanged) {
    int failures = 0;
    for (unsigned seed = 1; seed <= 20000 && failures < 5; seed++) {
        std::mt19937 rng(seed);
        std::u16string text = random_text(rng);
        std::string bytes = vopa::unix_from_utf16(text);
        std::u16string back = vopa::utf16_from_unix(bytes);
        if (back != text) {
            failures++;
            ADD_FAILURE() << "seed " << seed << ": " << hex(text) << "-> " << hex(bytes) << "-> "
                          << hex(back);
        }
    }
}

// The Windows names of Unix names: each character that no Windows name
// holds is U+F000 plus its code, and back. One table, both ways.
TEST(names, UnixOnlyCharactersMapToPrivateUseAndBack) {
    struct name_case {
        std::string unix_name;
        std::u16string windows;
    };
    std::vector<name_case> cases = {
        {"q\"x", u"q\uF022x"},
        {"a*b", u"a\uF02Ab"},
        {"c:d", u"c\uF03Ad"},
        {"<", u"\uF03C"},
        {">", u"\uF03E"},
        {"why?", u"why\uF03F"},
        {"back\\slash", u"back\uF05Cslash"},
        {"pipe|", u"pipe\uF07C"},
        {"\"*:<>?\\|", u"\uF022\uF02A\uF03A\uF03C\uF03E\uF03F\uF05C\uF07C"},
        // Everything else stands as it is: '/' never is in a name, and
        // neither is NUL; bytes outside UTF-8 are lone surrogates as ever.
        {"plain name.txt", u"plain name.txt"},
        {"'$ !#%&()+,;=@[]^`{}~", u"'$ !#%&()+,;=@[]^`{}~"},
        {"\x7f", u"\x7f"},
        {"caf\xc3\xa9 \xff", u"caf\u00e9 \xDCFF"},
        {"\xef\x81\x81", u"\uF041"}, // a private-use character that stands for nothing
    };
    for (char c = 1; c < 0x20; c++)
        cases.push_back({std::string("c") + c, std::u16string(u"c") + char16_t(0xF000 + c)});
    for (const name_case &c : cases) {
        SCOPED_TRACE(hex(c.unix_name));
        EXPECT_EQ(hex(vopa::dos_name_from_unix(c.unix_name)), hex(c.windows));
        EXPECT_EQ(hex(vopa::unix_name_from_dos(c.windows)), hex(c.unix_name));
    }
    // A Unix name that holds one of those private-use characters itself has
    // the same Windows name as the one with the character it stands for, and
    // does not come back as it was: lookups find it through its listing.
    const std::string literal[] = {"q\xef\x80\xa2x", "\xef\x80\x81", "\xef\x81\xbc"};
    for (const std::string &name : literal) {
        SCOPED_TRACE(hex(name));
        std::u16string windows = vopa::dos_name_from_unix(name);
        EXPECT_NE(hex(vopa::unix_name_from_dos(windows)), hex(name));
        EXPECT_EQ(vopa::dos_name_from_unix(vopa::unix_name_from_dos(windows)), windows);
    }
}

} // namespace
