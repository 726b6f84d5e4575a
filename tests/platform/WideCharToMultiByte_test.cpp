// WideCharToMultiByte: UTF-16 to UTF-8 by Windows' rules and to numbered
// code pages through iconv, with size queries, default characters and the
// documented errors.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <string>

#include "support/child.h"

namespace {

// Most checks are rows of one table, which a single loop feeds to WideCharToMultiByte, comparing
// the return value and then either the last error or the bytes and the used-default flag. Separate
// tests cover null pointers, the locale's code pages and ASCII without descriptors. The last two
// run in a child that returns its result as a string, because they change the environment or a
// limit of the whole process; the parent does the checking.
constexpr int nul_terminated = -1;
// With a size of 0 the call returns the bytes needed and writes none: "€ and ✓" needs 3 + 5 + 3 =
// 11.
constexpr int size_query = 0;
constexpr int big = 64; // a buffer that holds every result below

// A row with result 0 expects a failure, and then only error is compared. Otherwise bytes counts
// if cb is positive, and used_default if ask_used_default is set; the remaining fields are
// placeholders.
struct to_bytes_case {
    const char *name;
    UINT code_page;
    DWORD flags;
    std::u16string text;
    int cch; // nul_terminated, or -2 for text.size()
    int cb;
    const char *default_char;
    bool ask_used_default;
    int result;
    std::string bytes; // when the result is nonzero and a buffer was given
    DWORD error;       // when the result is 0
    BOOL used_default;
};

// Kept apart from -1, which the function itself reads as NUL-terminated. The loop replaces it with
// the text's length, so -2 never reaches the call; the negative count row uses -5 for that reason.
constexpr int whole = -2;

// Literals are split after some escapes because \x takes every hex digit that follows, so "\x9F"
// and "e" must not touch. Texts with a NUL give std::string a length, or it would stop at the NUL.
// Results count bytes: "Grüße" is 5 characters but 7 bytes in UTF-8, and a lone surrogate turns
// into the three bytes EF BF BD, so a, surrogate, b gives 5. A pair takes one default character in
// cp850: x?y is 3. The iso-2022-jp row is 3 bytes of escape, 2 of character and 3 to shift back, 8
// in all.
const to_bytes_case cases[] = {
    // UTF-8
    {"utf8", CP_UTF8, 0, u"Grüße", whole, big, nullptr, false, 7,
     "Gr\xC3\xBC\xC3\x9F"
     "e",
     0, 0},
    {"utf8 with its NUL", CP_UTF8, 0, u"ab", nul_terminated, big, nullptr, false, 3,
     std::string("ab\0", 3), 0, 0},
    {"utf8 size query", CP_UTF8, 0, u"€ and ✓", whole, size_query, nullptr, false, 11, "", 0, 0},
    {"utf8 pair", CP_UTF8, 0, u"\U0001F600", whole, big, nullptr, false, 4, "\xF0\x9F\x98\x80", 0,
     0},
    {"utf8 lone high surrogate", CP_UTF8, 0,
     u"a\xD83D"
     "b",
     whole, big, nullptr, false, 5,
     "a\xEF\xBF\xBD"
     "b",
     0, 0},
    {"utf8 lone low surrogate", CP_UTF8, 0, u"\xDE00", whole, big, nullptr, false, 3,
     "\xEF\xBF\xBD", 0, 0},
    {"utf8 invalid chars refused", CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xD800", whole, big, nullptr,
     false, 0, "", ERROR_NO_UNICODE_TRANSLATION, 0},
    {"utf8 invalid chars flag, valid text", CP_UTF8, WC_ERR_INVALID_CHARS, u"é", whole, big,
     nullptr, false, 2, "\xC3\xA9", 0, 0},
    {"utf8 takes no default char", CP_UTF8, 0, u"a", whole, big, "?", false, 0, "",
     ERROR_INVALID_PARAMETER, 0},
    {"utf8 takes no used-default flag", CP_UTF8, 0, u"a", whole, big, nullptr, true, 0, "",
     ERROR_INVALID_PARAMETER, 0},
    {"utf8 refuses other flags", CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", whole, big, nullptr, false, 0,
     "", ERROR_INVALID_FLAGS, 0},
    // DOS and Windows code pages
    {"cp850", 850, 0, u"Grüße Ø", whole, big, nullptr, true, 7,
     "Gr\x81\xE1"
     "e \x9D",
     0, FALSE},
    {"cp850 unmappable", 850, 0, u"5 €", whole, big, nullptr, true, 3, "5 ?", 0, TRUE},
    {"cp437 lacks Ø", 437, 0, u"Ø", whole, big, nullptr, true, 1, "?", 0, TRUE},
    {"cp850 own default char", 850, 0, u"a€b", whole, big, "*", true, 3, "a*b", 0, TRUE},
    {"cp850 one default for a pair", 850, 0, u"x\U0001F600y", whole, big, nullptr, true, 3, "x?y",
     0, TRUE},
    {"cp850 lone surrogate", 850, 0, u"\xDC80", whole, big, nullptr, true, 1, "?", 0, TRUE},
    {"cp850 no best fit asked", 850, WC_NO_BEST_FIT_CHARS, u"ü", whole, big, nullptr, false, 1,
     "\x81", 0, 0},
    {"cp850 refuses the utf8 flag", 850, WC_ERR_INVALID_CHARS, u"a", whole, big, nullptr, false, 0,
     "", ERROR_INVALID_FLAGS, 0},
    {"cp720, the layer's own table", 720, 0, u"é بأ", whole, big, nullptr, true, 4, "\x82 \xA0\x9A",
     0, FALSE},
    {"cp720 unmappable", 720, 0, u"€\U0001F600", whole, big, nullptr, true, 2, "??", 0, TRUE},
    {"cp1252 euro", 1252, 0, u"€", whole, big, nullptr, false, 1, "\x80", 0, 0},
    {"cp1251", 1251, 0, u"Жук", whole, big, nullptr, false, 3, "\xC6\xF3\xEA", 0, 0},
    {"cp932 double bytes", 932, 0, u"日本", whole, big, nullptr, false, 4, "\x93\xFA\x96\x7B", 0,
     0},
    {"cp932 size query", 932, 0, u"日本a", whole, size_query, nullptr, false, 5, "", 0, 0},
    {"iso-2022-jp ends its shift state", 50220, 0, u"日", whole, big, nullptr, false, 8,
     "\x1B$BF|\x1B(B", 0, 0},
    {"us-ascii", 20127, 0, u"café", whole, big, nullptr, true, 4, "caf?", 0, TRUE},
    {"iso-8859-1", 28591, 0, u"café", whole, big, nullptr, false, 4, "caf\xE9", 0, 0},
    // ASCII is its own bytes in most code pages, but not in all.
    {"cp864 has a '%' of its own", 864, 0, u"5%", whole, big, nullptr, true, 2, "5?", 0, TRUE},
    {"cp850 with its NUL", 850, 0, u"ü", nul_terminated, big, nullptr, false, 2,
     std::string("\x81\0", 2), 0, 0},
    // errors
    {"buffer too small", CP_UTF8, 0, u"abc", whole, 2, nullptr, false, 0, "",
     ERROR_INSUFFICIENT_BUFFER, 0},
    {"buffer too small for cp850", 850, 0, u"abc", whole, 2, nullptr, false, 0, "",
     ERROR_INSUFFICIENT_BUFFER, 0},
    {"exact fit", CP_UTF8, 0, u"abc", whole, 3, nullptr, false, 3, "abc", 0, 0},
    {"no characters", CP_UTF8, 0, u"", 0, big, nullptr, false, 0, "", ERROR_INVALID_PARAMETER, 0},
    {"negative count", CP_UTF8, 0, u"a", -5, big, nullptr, false, 0, "", ERROR_INVALID_PARAMETER,
     0},
    {"negative buffer size", CP_UTF8, 0, u"a", whole, -1, nullptr, false, 0, "",
     ERROR_INVALID_PARAMETER, 0},
    {"unknown code page", 12345, 0, u"a", whole, big, nullptr, false, 0, "",
     ERROR_INVALID_PARAMETER, 0},
    {"utf-16 is not for this call", 1200, 0, u"a", whole, big, nullptr, false, 0, "",
     ERROR_INVALID_PARAMETER, 0},
};

TEST(WideCharToMultiByte, Cases) {
    for (const to_bytes_case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[big + 1];
        // The filler is not zero, so a terminating NUL that the call failed to write shows up in
        // the rows that expect one.
        memset(buffer, 0x55, sizeof buffer);
        // Neither TRUE nor FALSE, so a call that leaves the flag untouched fails the comparison
        // even where FALSE is expected.
        BOOL used = 77;
        int cch = c.cch == whole ? int(c.text.size()) : c.cch;
        SetLastError(0);
        // A size of 0 or below goes with a null buffer, so the row with size -1 passes null too.
        int n = WideCharToMultiByte(c.code_page, c.flags, c.text.c_str(), cch,
                                    c.cb > 0 ? buffer : nullptr, c.cb, c.default_char,
                                    c.ask_used_default ? &used : nullptr);
        EXPECT_EQ(n, c.result);
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        // A size query has only its count to compare. The string is built from n, not up to a NUL,
        // so a converted NUL is compared as well.
        if (c.cb > 0) {
            EXPECT_EQ(std::string(buffer, size_t(n)), c.bytes);
        }
        if (c.ask_used_default) {
            EXPECT_EQ(used, c.used_default);
        }
    }
}

TEST(WideCharToMultiByte, NullTextIsRefused) {
    char buffer[8];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, buffer, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Cleared again, since the first call left the very error the second one is expected to set.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, nullptr, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// CP_OEMCP and CP_ACP are the locale's code pages (asked in a child, since
// they are fixed at the first question).
TEST(WideCharToMultiByte, OemAndAnsiCodePagesFollowTheLocale) {
    std::string out = test_support::answer_in_child([] {
        // Must come before the first conversion, which fixes the code pages for the rest of the
        // process.
        setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
        char out[2] = {};
        WideCharToMultiByte(CP_OEMCP, 0, u"ü", 1, &out[0], 1, nullptr, nullptr);
        WideCharToMultiByte(CP_ACP, 0, u"ü", 1, &out[1], 1, nullptr, nullptr);
        return std::string(out, 2);
    });
    EXPECT_EQ(out.size(), 2u);
    // The size check above does not stop the test, so a short answer is padded with zeros to keep
    // both reads below in range.
    out.resize(2);
    // The cast is needed where char is signed: 0x81 would otherwise compare as a negative number.
    EXPECT_EQ((unsigned char)out[0], 0x81); // CP850
    EXPECT_EQ((unsigned char)out[1], 0xFC); // CP1252
}

// Text in ASCII, as most messages are, converts to the DOS and Windows code
// pages without a conversion module to load: also in a process that has no
// descriptor left, as one at its limit.
TEST(WideCharToMultiByte, AsciiNeedsNoDescriptor) {
    std::string out = test_support::answer_in_child([] {
        struct rlimit none = {0, 0};
        // A limit of 0 stops new descriptors from being opened, while those already open keep
        // working.
        setrlimit(RLIMIT_NOFILE, &none);
        std::string bytes;
        // The table's cp864 row shows that '%' is not its own byte everywhere; the pages listed
        // here do keep it.
        for (UINT code_page : {437u, 850u, 932u, 1252u, 28591u}) {
            char out[16] = {};
            // The count of 12 leaves out the NUL, so the 16 bytes are enough and no NUL ends up in
            // the answer.
            int n = WideCharToMultiByte(code_page, 0, u"Start \\ 100%", 12, out, sizeof out,
                                        nullptr, nullptr);
            // A failed conversion adds just the bar, so the position of the empty piece tells
            // which code page failed.
            bytes += std::string(out, size_t(n > 0 ? n : 0)) + "|";
        }
        return bytes;
    });
    EXPECT_EQ(out, "Start \\ 100%|Start \\ 100%|Start \\ 100%|Start \\ 100%|Start \\ 100%|");
}

} // namespace
