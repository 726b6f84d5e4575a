// The runtime's string functions on UTF-16 (surrogate pairs are two code
// units to them, as to Windows' runtime) and _strdup.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// U+1F600 is D83D DE00; the pair's units are searched for like any others.
const char16_t *const smiley = u"a\U0001F600b\U0001F600";

TEST(wcslen, Cases) {
    struct len_case {
        const char16_t *s;
        size_t len;
    } cases[] = {
        {u"", 0},
        {u"a", 1},
        {u"C:\\Program Files\\x.exe", 22},
        {smiley, 6},
        {u"\xDC80\xDCFF", 2}, // lone surrogates count as units
        {u"ab\0cd", 2},
    };
    for (const len_case &c : cases)
        EXPECT_EQ(wcslen(c.s), c.len) << "case " << (&c - cases);
}

TEST(wcscpy, CopiesUpToTheTerminator) {
    for (const char16_t *s : {u"", u"x", u"C:\\dir\\file", smiley}) {
        WCHAR buffer[32];
        for (WCHAR &w : buffer)
            w = u'#';
        size_t n = wcslen(s);
        EXPECT_EQ(wcscpy(buffer, s), buffer);
        EXPECT_EQ(std::u16string(buffer, n + 1), std::u16string(s, n + 1));
        EXPECT_EQ(buffer[n + 1], u'#'); // nothing after the terminator
    }
}

// wcschr and wcsrchr: the offset of the first and of the last unit equal to
// c, or npos; searching for 0 finds the terminator.
constexpr size_t npos = (size_t)-1;

TEST(wcschr, Cases) {
    struct find_case {
        const char16_t *s;
        char16_t c;
        size_t first, last;
    } cases[] = {
        {u"a\\b\\c", u'\\', 1, 3},
        {u"abc", u'a', 0, 0},
        {u"abc", u'c', 2, 2},
        {u"abc", u'x', npos, npos},
        {u"", u'a', npos, npos},
        {u"abc", 0, 3, 3},
        {u"", 0, 0, 0},
        {smiley, 0xD83D, 1, 4},
        {smiley, 0xDE00, 2, 5},
        {smiley, u'b', 3, 3},
        // A unit that differs from c only in its high byte is another unit.
        {u"\x0141\x4101", u'A', npos, npos},
        {u"\xFFFF\x00FF", 0xFF, 1, 1},
    };
    for (const find_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        const WCHAR *first = wcschr(c.s, c.c);
        const WCHAR *last = wcsrchr(c.s, c.c);
        EXPECT_EQ(first ? size_t(first - c.s) : npos, c.first);
        EXPECT_EQ(last ? size_t(last - c.s) : npos, c.last);
        // The writable overloads find the same places.
        std::u16string copy(c.s);
        WCHAR *w = copy.data();
        EXPECT_EQ(wcschr(w, c.c), first ? w + (first - c.s) : nullptr);
        EXPECT_EQ(wcsrchr(w, c.c), last ? w + (last - c.s) : nullptr);
    }
}

TEST(wcspbrk, Cases) {
    struct pbrk_case {
        const char16_t *s, *accept;
        size_t found;
    } cases[] = {
        {u"C:\\dir/file", u"/\\", 2}, {u"name.ext", u".", 4},  {u"name", u"/\\", npos},
        {u"name", u"", npos},         {u"", u"abc", npos},     {u"a b\tc", u"\t ", 1},
        {smiley, u"\xDE00", 2},       {smiley, u"b\xD83D", 1},
    };
    for (const pbrk_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        const WCHAR *p = wcspbrk(c.s, c.accept);
        EXPECT_EQ(p ? size_t(p - c.s) : npos, c.found);
        std::u16string copy(c.s);
        WCHAR *w = wcspbrk(copy.data(), c.accept);
        EXPECT_EQ(w ? size_t(w - copy.data()) : npos, c.found);
    }
}

// Code units compare as unsigned 16-bit values: a surrogate (D800..DFFF)
// orders below U+E000..U+FFFF, as in Windows' runtime.
TEST(wcscmp, Cases) {
    struct cmp_case {
        const char16_t *a, *b;
        int sign;
    } cases[] = {
        {u"", u"", 0},
        {u"abc", u"abc", 0},
        {u"abc", u"abd", -1},
        {u"abd", u"abc", 1},
        {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},
        {u"", u"a", -1},
        {u"B", u"a", -1}, // case matters
        {u"\x00FF", u"\x0100", -1},
        {u"\xFFFF", u"a", 1},
        {u"\U00010000", u"\xE000", -1},
        {u"\xDCFF", u"\xDC80", 1},
    };
    for (const cmp_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        int r = wcscmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(_wcsdup, CopiesIntoNewMemory) {
    for (const char16_t *s : {u"", u"x", u"C:\\Program Files\\x.exe", smiley, u"\xDC80\xD800"}) {
        WCHAR *copy = _wcsdup(s);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, s);
        size_t n = wcslen(s);
        EXPECT_EQ(std::u16string(copy, n + 1), std::u16string(s, n + 1));
        free(copy); // the runtime's blocks are released by free
    }
}

TEST(_strdup, CopiesIntoNewMemory) {
    for (const char *s : {"", "x", "/usr/bin/ls", "\xF0\x9F\x98\x80\xFF\x80"}) {
        char *copy = _strdup(s);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, s);
        EXPECT_STREQ(copy, s);
        free(copy);
    }
}

} // namespace
