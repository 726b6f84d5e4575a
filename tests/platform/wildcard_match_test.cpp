// The DOS wildcard matcher behind FindFirstFileW, as a pure function.
#include <gtest/gtest.h>

#include "ntdll/ntdll.h"

TEST(wildcard_match, Cases) {
    struct {
        const char16_t *pattern, *name;
        bool match;
    } cases[] = {
        {u"*", u"anything.txt", true},
        {u"*", u"", true},
        {u"*.*", u"noext", true},
        {u"notepad.*", u"notepad.exe", true},
        {u"notepad.*", u"NOTEPAD.EXE", true},
        {u"notepad.*", u"notepad", true}, // a name without an extension
        {u"notepad.*", u"notepad.", true},
        {u"notepad.*", u"notepadx", false},
        {u"notepad.*", u"notepa", false},
        {u"notepad.txt.*", u"notepad.txt.exe", true},
        {u"?", u"a", true},
        {u"?", u"", false},
        {u"?", u"ab", false},
        {u"a?c", u"abc", true},
        {u"a*c", u"abbbc", true},
        {u"a*c", u"abbbd", false},
        {u"*b*", u"aaabaaa", true},
        {u"\u00e9t\u00e9.*", u"\u00c9T\u00c9.TXT", true}, // without regard to case beyond ASCII
        // A '*' in the pattern is a wildcard even where the name, as Unix
        // names may, holds a '*' of its own.
        {u"a*", u"a*b", true},
        {u"*", u"*x", true},
        {u"*x", u"*ax", true},
        {u"foo.*", u"foo.*x", true},
        {u"a*b", u"a*c", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vopa::wildcard_match(c.pattern, c.name), c.match)
            << vopa::unix_from_utf16(c.pattern) << " ~ " << vopa::unix_from_utf16(c.name);
}
