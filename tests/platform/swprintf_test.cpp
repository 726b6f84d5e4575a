// swprintf with the Windows runtime's wide conversions: %s and %c take wide
// arguments, %hs and %hc narrow ones; the text is always terminated, and -1
// says that it did not fit.
#include <windows.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <string>

namespace {

typedef int (*formatter)(WCHAR *buffer, size_t count);

struct format_case {
    const char *name;
    formatter call;
    std::u16string text; // what the buffer holds, terminated
    // Counts UTF-16 units without the terminator, so a surrogate pair adds two: the row with
    // U+1F600 on both sides of a '|' expects 5. The initializer reads text, so this member must
    // stay declared after it; rows that give no result get this default.
    int result = (int)text.size();
};

// Wraps the call in a lambda without captures, which converts to a formatter, because variadic
// arguments of differing number and type have no common form to store in a table. A row's
// arguments are evaluated when its call runs.
#define F(...) [](WCHAR *b, size_t n) { return swprintf(b, n, __VA_ARGS__); }

// A text may hold at most 126 units: the test formats into 128 and also looks at the unit after
// the terminator.
const format_case cases[] = {
    // Strings and characters.
    {"wide string", F(u"[%s]", u"C:\\x y"), u"[C:\\x y]"},
    {"wide string, l", F(u"[%ls]", u"abc"), u"[abc]"},
    {"narrow string", F(u"[%hs]", "abc"), u"[abc]"},
    {"narrow string, bytes as they are", F(u"%hs", "\xE9\x80"), u"\xE9\x80"},
    {"surrogates pass through", F(u"%s|%c%c", u"\U0001F600", 0xD83D, 0xDE00),
     u"\U0001F600|\U0001F600"},
    {"null wide string", F(u"[%s]", (const WCHAR *)nullptr), u"[(null)]"},
    {"null narrow string", F(u"[%hs]", (const char *)nullptr), u"[(null)]"},
    {"string width", F(u"[%6s|%-6s]", u"ab", u"cd"), u"[    ab|cd    ]"},
    {"string precision", F(u"[%.2s|%5.1s|%.0s|%.9s]", u"abc", u"xyz", u"q", u"ab"),
     u"[ab|    x||ab]"},
    {"narrow string precision", F(u"[%.2hs|%-4.3hs]", "abc", "defg"), u"[ab|def ]"},
    {"star width and precision", F(u"[%*.*s|%-*s]", 5, 2, u"abc", 3, u"z"), u"[   ab|z  ]"},
    {"negative star width is left", F(u"[%*s]", -4, u"a"), u"[a   ]"},
    {"negative star precision is none", F(u"[%.*s]", -1, u"abc"), u"[abc]"},
    {"wide character", F(u"%c%lc", u'\x20AC', u'x'),
     u"\x20AC"
     u"x"},
    {"narrow character", F(u"%hc", 'x'), u"x"},
    {"character width", F(u"[%3c|%-3c]", u'a', u'b'), u"[  a|b  ]"},
    {"percent", F(u"100%% %%s"), u"100% %s"},
    {"unknown conversion copied", F(u"%y"), u"%y"},
    // Integers.
    {"signed", F(u"%d %i %d %d", 0, -1, INT_MIN, INT_MAX), u"0 -1 -2147483648 2147483647"},
    {"unsigned", F(u"%u %u", 0u, 4294967295u), u"0 4294967295"},
    {"hex and octal", F(u"%x %X %o", 0xdeadbeefu, 0xabcu, 8u), u"deadbeef ABC 10"},
    {"width", F(u"[%5d|%-5d|%5x]", 42, 42, 255u), u"[   42|42   |   ff]"},
    {"zero padding", F(u"[%05d|%05d|%08X]", 42, -42, 0xBEEFu), u"[00042|-0042|0000BEEF]"},
    {"left beats zero", F(u"[%-05d]", 7), u"[7    ]"},
    {"signs", F(u"[%+d|%+d|% d|% d|%+ d]", 5, -5, 5, -5, 5), u"[+5|-5| 5|-5|+5]"},
    {"sign flags ignored for unsigned", F(u"[%+u|% x]", 5u, 5u), u"[5|5]"},
    {"precision", F(u"[%.3d|%8.3d|%-8.3d|%.3x]", 7, -7, 7, 10u), u"[007|    -007|007     |00a]"},
    {"precision beats zero", F(u"[%05.3d]", 42), u"[  042]"},
    {"precision 0 of 0 is empty", F(u"[%.0d|%.0x|%3.0d]", 0, 0u, 0), u"[||   ]"},
    {"alternate hex", F(u"[%#x|%#X|%#08x|%-#8x]", 255u, 255u, 255u, 255u),
     u"[0xff|0XFF|0x0000ff|0xff    ]"},
    {"alternate hex of 0 has no prefix", F(u"[%#x|%#5x]", 0u, 0u), u"[0|    0]"},
    {"alternate octal", F(u"[%#o|%#o|%#.3o]", 8u, 0u, 8u), u"[010|0|010]"},
    {"short", F(u"%hd %hu %hx", 65535, 65537, 0x12345), u"-1 1 2345"},
    {"char-sized", F(u"%hhd %hhu", 255, 257), u"-1 1"},
    {"long", F(u"%ld %lu", -5L, 5UL), u"-5 5"},
    {"long long", F(u"%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL),
     u"-9223372036854775808 18446744073709551615 123456789abcdef"},
    {"I64", F(u"%I64d %I64u", -1LL, 10000000000ULL), u"-1 10000000000"},
    {"size_t", F(u"%zu %zx", (size_t)-1, (size_t)255), u"18446744073709551615 ff"},
    // Pointers: as many hex digits as a pointer has, as Windows prints them.
    {"pointer", F(u"%p", (void *)0x1234abcd), u"000000001234ABCD"},
    {"null pointer", F(u"%p", (void *)nullptr), u"0000000000000000"},
    {"pointer width", F(u"[%20p|%-18p]", (void *)0xff, (void *)UINTPTR_MAX),
     u"[    00000000000000FF|FFFFFFFFFFFFFFFF  ]"},
};

#undef F

TEST(swprintf, Conversions) {
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[128];
        // The filler makes a stray write visible, and filling again for each row leaves nothing of
        // the text before.
        for (WCHAR &w : buffer)
            w = u'#';
        EXPECT_EQ(c.call(buffer, 128), c.result);
        // wcslen finds the end by the terminator alone, so this line relies on the call having
        // written one.
        std::u16string got(buffer, wcslen(buffer));
        EXPECT_EQ(got, c.text) << std::string(got.begin(), got.end());
        // For "[abc]" the text fills units 0 to 4 and the terminator unit 5, so unit 6 must still
        // hold the filler.
        EXPECT_EQ(buffer[c.text.size() + 1], u'#');
    }
}

// The count: a text that does not fit is cut, terminated, and answered with
// -1; nothing is written past count characters, and nothing at all into 0.
TEST(swprintf, Truncation) {
    struct count_case {
        const char *name;
        size_t count;
        int result;
        std::u16string text;
    } counts[] = {
        {"room to spare", 10, 6, u"abc 42"}, {"room for the terminator", 7, 6, u"abc 42"},
        {"one short", 6, -1, u"abc 4"},      {"cut in the string", 3, -1, u"ab"},
        {"one character", 1, -1, u""},
    };
    for (const count_case &c : counts) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[16];
        for (WCHAR &w : buffer)
            w = u'#';
        // The whole text is "abc 42", six units, so 7 is the smallest count that fits. With 6,
        // five units and the terminator are kept and the answer is -1, not a length.
        EXPECT_EQ(swprintf(buffer, c.count, u"%s %d", u"abc", 42), c.result);
        // One unit more than the text brings the terminator into the comparison.
        EXPECT_EQ(std::u16string(buffer, c.text.size() + 1), c.text + u'\0');
        // Starts at count, not just after the terminator: with count 10, units 7 to 9 are not
        // looked at.
        for (size_t i = c.count; i < 16; i++)
            EXPECT_EQ(buffer[i], u'#') << i;
    }
    WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(swprintf(buffer, 0, u"abc"), -1);
    // Even an empty text needs one unit for its terminator, so it does not fit into 0.
    EXPECT_EQ(swprintf(buffer, 0, u""), -1);
    EXPECT_EQ(std::u16string(buffer, 4), u"####");
    // Cut inside a conversion's padding.
    EXPECT_EQ(swprintf(buffer, 4, u"%10d", 1), -1);
    // The whole text is nine spaces and a 1, of which three spaces and the terminator remain. The
    // length 4 is given because the literal alone would end at its NUL.
    EXPECT_EQ(std::u16string(buffer, 4), std::u16string(u"   \0", 4));
}

} // namespace
