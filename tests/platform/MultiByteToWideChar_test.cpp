// MultiByteToWideChar: UTF-8 by the Unicode rules that Windows follows, and
// numbered code pages through iconv.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks one conversion function from a table: a row holds the arguments of a call and what must
// come back, and a single loop makes the call for each row. The constants here are the special
// sizes that the rows use. A byte count of -1 makes the call read up to the NUL and convert it
// too, so "ab" gives 3 units; a buffer size of 0 only asks for the length. A row that succeeds is
// checked for its count and text, a row that fails for its last error.
constexpr int nul_terminated = -1;
constexpr int size_query = 0;
constexpr int big = 32;
constexpr DWORD mb_composite = 0x00000002; // MB_COMPOSITE: not offered here

struct to_utf16_case {
    const char *name;
    UINT code_page;
    DWORD flags;
    // Built from a literal without a length, so a NUL inside the literal would cut the input short
    // there.
    std::string bytes;
    int cb; // nul_terminated, or -2 for bytes.size()
    // Passed on as it stands; the buffer goes along only when this is above 0, so the size query
    // and the row with -1 both pass a null pointer.
    int cch;
    // Counted in UTF-16 units, not characters: the size query row has one character of 1 unit and
    // one of 2, which makes 3.
    int result;
    std::u16string text; // when the result is nonzero and a buffer was given
    DWORD error;         // when the result is 0
};

constexpr int whole = -2;

// Literals are split where a hex escape meets a letter such as e, A or b, which the compiler would
// otherwise read as another hex digit.
const to_utf16_case cases[] = {
    {"utf8", CP_UTF8, 0,
     "Gr\xC3\xBC\xC3\x9F"
     "e",
     whole, big, 5, u"Grüße", 0},
    {"utf8 with its NUL", CP_UTF8, 0, "ab", nul_terminated, big, 3, std::u16string(u"ab\0", 3), 0},
    {"utf8 size query", CP_UTF8, 0, "\xE2\x82\xAC\xF0\x9F\x98\x80", whole, size_query, 3, u"", 0},
    {"utf8 four bytes", CP_UTF8, 0, "\xF0\x9F\x98\x80", whole, big, 2, u"\U0001F600", 0},
    // Each maximal ill-formed subpart is one U+FFFD.
    {"truncated sequence", CP_UTF8, 0,
     "\xE2\x82"
     "A",
     whole, big, 2,
     u"\xFFFD"
     "A",
     0},
    {"overlong", CP_UTF8, 0, "\xC0\x80", whole, big, 2, u"\xFFFD\xFFFD", 0},
    {"encoded surrogate", CP_UTF8, 0, "\xED\xA0\x80", whole, big, 3, u"\xFFFD\xFFFD\xFFFD", 0},
    {"above U+10FFFF", CP_UTF8, 0, "\xF4\x90\x80\x80", whole, big, 4, u"\xFFFD\xFFFD\xFFFD\xFFFD",
     0},
    {"lone continuation", CP_UTF8, 0,
     "a\x80"
     "b",
     whole, big, 3,
     u"a\xFFFD"
     "b",
     0},
    {"truncated at the end", CP_UTF8, 0, "a\xF0\x9F\x98", whole, big, 2, u"a\xFFFD", 0},
    {"invalid refused", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", whole, big, 0, u"",
     ERROR_NO_UNICODE_TRANSLATION},
    {"utf8 refuses other flags", CP_UTF8, MB_PRECOMPOSED, "a", whole, big, 0, u"",
     ERROR_INVALID_FLAGS},
    {"cp850", 850, 0, "\x81\xE1\x9D", whole, big, 3, u"üßØ", 0},
    {"cp437", 437, 0, "\x81\xE1\x9D", whole, big, 3, u"üß¥", 0},
    {"cp850 precomposed", 850, MB_PRECOMPOSED, "\x81", whole, big, 1, u"ü", 0},
    {"cp720", 720, 0, "\x82 \xA0\x9A", whole, big, 4, u"é بأ", 0},
    {"cp1252", 1252, 0, "\x80\xE9", whole, big, 2, u"€é", 0},
    {"cp1251", 1251, 0, "\xC6\xF3\xEA", whole, big, 3, u"Жук", 0},
    {"cp932", 932, 0, "\x93\xFA\x96\x7B", whole, big, 2, u"日本", 0},
    {"cp932 truncated", 932, 0, "a\x93", whole, big, 2, u"a?", 0},
    {"cp932 truncated refused", 932, MB_ERR_INVALID_CHARS, "a\x93", whole, big, 0, u"",
     ERROR_NO_UNICODE_TRANSLATION},
    {"iso-2022-jp", 50220, 0, "\x1B$BF|\x1B(B", whole, big, 1, u"日", 0},
    {"cp850 refuses composite", 850, mb_composite, "a", whole, big, 0, u"", ERROR_INVALID_FLAGS},
    {"buffer too small", CP_UTF8, 0, "abc", whole, 2, 0, u"", ERROR_INSUFFICIENT_BUFFER},
    {"exact fit", CP_UTF8, 0, "abc", whole, 3, 3, u"abc", 0},
    {"no bytes", CP_UTF8, 0, "", 0, big, 0, u"", ERROR_INVALID_PARAMETER},
    {"negative buffer size", CP_UTF8, 0, "a", whole, -1, 0, u"", ERROR_INVALID_PARAMETER},
    {"unknown code page", 12345, 0, "a", whole, big, 0, u"", ERROR_INVALID_PARAMETER},
};

TEST(MultiByteToWideChar, Cases) {
    for (const to_utf16_case &c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[big + 1];
        // Only the marker -2 is replaced here; 0 and -1 reach the call unchanged, because they are
        // cases of their own.
        int cb = c.cb == whole ? int(c.bytes.size()) : c.cb;
        // Cleared so that an error left by an earlier row cannot pass for this one's.
        SetLastError(0);
        int n = MultiByteToWideChar(c.code_page, c.flags, c.bytes.c_str(), cb,
                                    c.cch > 0 ? buffer : nullptr, c.cch);
        EXPECT_EQ(n, c.result);
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        } else if (c.cch > 0) {
            // The length comes from the result and not from a terminator, so a converted NUL takes
            // part in the comparison.
            EXPECT_EQ(std::u16string(buffer, size_t(n)), c.text);
        }
    }
}

} // namespace
