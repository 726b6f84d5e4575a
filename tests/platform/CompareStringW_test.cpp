// CompareStringW: code-unit order, after upper-casing both strings when
// case is ignored; lengths, locales and the documented errors.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: the arguments of a single call and the outcome it must have. The rows are
// filled by position, so the order of the members matters to every one of them.
struct compare_case {
    const char *name;
    LCID locale;
    DWORD flags;
    // Held as a string object, not a pointer, so that a row can carry a NUL inside its text:
    // u"a\0b" built with a count of 3 keeps all three units, and c_str() still ends it with the
    // NUL that a negative length relies on.
    std::u16string a;
    // Counted in UTF-16 units, so a character outside the BMP takes two.
    int na; // -1: up to the NUL
    std::u16string b;
    // Independent of na: "counted prefix" takes 3 units of "abcdef" and compares them with "abc"
    // read up to its NUL.
    int nb;
    // Equality is CSTR_EQUAL, which is 2; 0 is left to mean failure.
    int result;
    DWORD error; // when the result is 0
};

// Without the flag the raw units decide: 'W' (0x57) sorts before 'w' (0x77), and 'a' (0x61) after
// 'B' (0x42). With it, 'a' becomes 'A' (0x41) and sorts before 'B'. U+10400 and U+10428 share the
// high surrogate D801, so their low ones, DC00 and DC28, settle the order.
const compare_case cases[] = {
    // The option words of dorix: whole and without regard to case.
    {"same word", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"/wait", -1, u"/wait", -1, CSTR_EQUAL, 0},
    {"other case", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"/WAIT", -1, u"/wait", -1, CSTR_EQUAL, 0},
    {"prefix is less", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"/wa", -1, u"/wait", -1,
     CSTR_LESS_THAN, 0},
    {"longer is greater", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"/waits", -1, u"/wait", -1,
     CSTR_GREATER_THAN, 0},
    {"case matters without the flag", LOCALE_USER_DEFAULT, 0, u"/WAIT", -1, u"/wait", -1,
     CSTR_LESS_THAN, 0},
    {"exact without the flag", LOCALE_USER_DEFAULT, 0, u"/b", -1, u"/b", -1, CSTR_EQUAL, 0},
    // Order is by code unit after upper-casing.
    {"a < B ignoring case", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"a", -1, u"B", -1,
     CSTR_LESS_THAN, 0},
    {"a > B by code unit", LOCALE_USER_DEFAULT, 0, u"a", -1, u"B", -1, CSTR_GREATER_THAN, 0},
    {"empty strings", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"", -1, u"", -1, CSTR_EQUAL, 0},
    {"empty is less", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"", -1, u"a", -1, CSTR_LESS_THAN, 0},
    // Case over all of Unicode.
    {"latin-1", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"ÄÖÜÉ", -1, u"äöüé", -1, CSTR_EQUAL, 0},
    {"greek with final sigma", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"ΣΊΣΥΦΟΣ", -1, u"σίσυφος", -1,
     CSTR_EQUAL, 0},
    {"cyrillic", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"ЖУК", -1, u"жук", -1, CSTR_EQUAL, 0},
    {"fullwidth", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"ＷＡＩＴ", -1, u"ｗａｉｔ", -1,
     CSTR_EQUAL, 0},
    {"deseret, outside the BMP", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"\U00010400\U00010401", -1,
     u"\U00010428\U00010429", -1, CSTR_EQUAL, 0},
    {"adlam", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"\U0001E900", -1, u"\U0001E922", -1,
     CSTR_EQUAL, 0},
    {"deseret with case", LOCALE_USER_DEFAULT, 0, u"\U00010400", -1, u"\U00010428", -1,
     CSTR_LESS_THAN, 0},
    {"no case for digits", LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"1", -1, u"2", -1, CSTR_LESS_THAN,
     0},
    // Lengths.
    {"counted prefix", LOCALE_USER_DEFAULT, 0, u"abcdef", 3, u"abc", -1, CSTR_EQUAL, 0},
    {"any negative length", LOCALE_USER_DEFAULT, 0, u"abc", -7, u"abc", 3, CSTR_EQUAL, 0},
    {"zero length", LOCALE_USER_DEFAULT, 0, u"abc", 0, u"", -1, CSTR_EQUAL, 0},
    {"counted past a NUL", LOCALE_USER_DEFAULT, 0, std::u16string(u"a\0b", 3), 3,
     std::u16string(u"a\0c", 3), 3, CSTR_LESS_THAN, 0},
    // Every locale compares alike.
    {"system default", LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, u"/Min", -1, u"/min", -1, CSTR_EQUAL,
     0},
    {"invariant", LOCALE_INVARIANT, NORM_IGNORECASE, u"/Min", -1, u"/min", -1, CSTR_EQUAL, 0},
    {"german", 0x0407, NORM_IGNORECASE, u"/Min", -1, u"/min", -1, CSTR_EQUAL, 0},
    {"linguistic ignore case", LOCALE_USER_DEFAULT, LINGUISTIC_IGNORECASE, u"Äb", -1, u"äB", -1,
     CSTR_EQUAL, 0},
    {"string sort", LOCALE_USER_DEFAULT, SORT_STRINGSORT, u"a-b", -1, u"ab", -1, CSTR_LESS_THAN, 0},
    // Errors.
    {"flags that are not offered", LOCALE_USER_DEFAULT, 0x00000002 /* NORM_IGNORENONSPACE */, u"a",
     -1, u"a", -1, 0, ERROR_INVALID_FLAGS},
    {"unknown flags", LOCALE_USER_DEFAULT, 0x80000000, u"a", -1, u"a", -1, 0, ERROR_INVALID_FLAGS},
};

TEST(CompareStringW, Cases) {
    for (const compare_case &c : cases) {
        // Names the row in a failure message, as all rows share the same expectations; these do
        // not stop the loop, so later rows still run.
        SCOPED_TRACE(c.name);
        // Clears what an earlier call left, so that the error checked below comes from this one.
        SetLastError(0);
        int r = CompareStringW(c.locale, c.flags, c.a.c_str(), c.na, c.b.c_str(), c.nb);
        EXPECT_EQ(r, c.result);
        // The last error is looked at only for rows that expect failure; in the others the error
        // field goes unused.
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST(CompareStringW, NullStringsAreRefused) {
    SetLastError(0);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, nullptr, -1, u"a", -1), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The first call leaves the very code expected of the second, so without this reset the last
    // check could pass on a stale value.
    SetLastError(0);
    // A length of 0 does not excuse a null pointer, though "zero length" above shows that it is
    // fine with a real string.
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"a", -1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

} // namespace
