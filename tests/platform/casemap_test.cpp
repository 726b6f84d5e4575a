// vopa::upcase, the Unicode simple uppercase mapping of each BMP code unit,
// and the comparisons built on it.
#include "ntdll/ntdll.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the uppercase mapping one code unit at a time, first by a table of chosen letters, then
// over whole ranges, and then over all 65536 units for stability. The last test takes the mapping
// to strings: compare_nocase has to give the right sign in both argument orders, and equal_nocase
// has to agree with it.
struct upcase_case {
    const char *name;
    char16_t c, upper;
};

// One unit maps to one unit, so a letter whose full uppercase takes several, such as U+00DF or
// U+0149, is listed with itself. In Latin Extended-A the parity of the capitals changes at the
// breaks: U+012E is even, U+0139 odd, U+014A even again and U+017D odd, so a single even/odd rule
// would fail these rows.
const upcase_case upcase_cases[] = {
    // ASCII, and its neighbours that are no letters.
    {"a", u'a', u'A'},
    {"z", u'z', u'Z'},
    {"A", u'A', u'A'},
    {"backquote", u'`', u'`'},
    {"brace", u'{', u'{'},
    {"at", u'@', u'@'},
    {"digit", u'7', u'7'},
    {"NUL", 0, 0},
    // Latin-1.
    {"a grave", u'à', u'À'},
    {"thorn", u'þ', u'Þ'},
    {"y diaeresis leaves Latin-1", u'ÿ', u'\x0178'},
    {"micro sign", u'µ', u'\x039C'},
    {"sharp s has no single upper", u'ß', u'ß'},
    {"division sign", u'÷', u'÷'},
    {"multiplication sign", u'×', u'×'},
    {"feminine ordinal", u'ª', u'ª'},
    // Latin Extended-A: upper and lower alternate, with breaks.
    {"A macron", u'\x0100', u'\x0100'},
    {"a macron", u'\x0101', u'\x0100'},
    {"i ogonek", u'\x012F', u'\x012E'},
    {"capital I dot", u'\x0130', u'\x0130'},
    {"dotless i", u'\x0131', u'I'},
    {"ij", u'\x0133', u'\x0132'},
    {"kra has no upper", u'\x0138', u'\x0138'},
    {"L acute", u'\x0139', u'\x0139'},
    {"l acute, after the break", u'\x013A', u'\x0139'},
    {"n apostrophe", u'\x0149', u'\x0149'},
    {"eng", u'\x014B', u'\x014A'},
    {"z caron", u'\x017E', u'\x017D'},
    {"long s", u'\x017F', u'S'},
    {"dz titlecase", u'\x01C5', u'\x01C4'},
    {"dz small", u'\x01C6', u'\x01C4'},
    // Greek.
    {"alpha", u'α', u'Α'},
    {"omega", u'ω', u'Ω'},
    {"final sigma", u'ς', u'Σ'},
    {"alpha tonos", u'ά', u'Ά'},
    {"iota dialytika tonos", u'\x0390', u'\x0390'},
    {"ypogegrammeni", u'\x0345', u'\x0399'},
    {"alpha psili ypogegrammeni", u'\x1F80', u'\x1F88'},
    {"omega dasia perispomeni ypogegrammeni", u'\x1FA7', u'\x1FAF'},
    {"alpha ypogegrammeni", u'\x1FB3', u'\x1FBC'},
    {"eta ypogegrammeni", u'\x1FC3', u'\x1FCC'},
    {"omega ypogegrammeni", u'\x1FF3', u'\x1FFC'},
    {"titlecase alpha prosgegrammeni", u'\x1F88', u'\x1F88'},
    {"upsilon psili", u'\x1F50', u'\x1F50'},
    {"upsilon dasia", u'\x1F51', u'\x1F59'},
    {"prosgegrammeni", u'\x1FBE', u'\x0399'},
    // Cyrillic.
    {"a", u'а', u'А'},
    {"ya", u'я', u'Я'},
    {"ie grave", u'ѐ', u'Ѐ'},
    {"io", u'ё', u'Ё'},
    {"omega", u'ѡ', u'Ѡ'},
    {"palochka", u'\x04CF', u'\x04C0'},
    {"capital a", u'А', u'А'},
    // Armenian.
    {"ayb", u'ա', u'Ա'},
    {"feh", u'ֆ', u'Ֆ'},
    {"ech yiwn ligature", u'\x0587', u'\x0587'},
    // Georgian: Mkhedruli has Mtavruli capitals since Unicode 11; the old
    // Asomtavruli capitals are the uppercase of Nuskhuri.
    {"an", u'\x10D0', u'\x1C90'},
    {"aen", u'\x10FF', u'\x1CBF'},
    {"asomtavruli an", u'\x10A0', u'\x10A0'},
    {"nuskhuri an", u'\x2D00', u'\x10A0'},
    // Others.
    {"cherokee small a", u'\xAB70', u'\x13A0'},
    {"cherokee small ye", u'\x13F8', u'\x13F0'},
    {"roman numeral one", u'\x2170', u'\x2160'},
    {"circled a", u'\x24D0', u'\x24B6'},
    {"glagolitic az", u'\x2C30', u'\x2C00'},
    {"fullwidth a", u'\xFF41', u'\xFF21'},
    {"kelvin sign", u'\x212A', u'\x212A'},
    {"cjk", u'\x4E00', u'\x4E00'},
    {"private use", u'\xE000', u'\xE000'},
    {"last unit", u'\xFFFF', u'\xFFFF'},
    // Surrogates are halves of characters, never letters.
    {"high surrogate", u'\xD801', u'\xD801'},
    {"low surrogate of a Deseret small letter", u'\xDC28', u'\xDC28'},
};

TEST(upcase, Cases) {
    for (const upcase_case &c : upcase_cases) {
        SCOPED_TRACE(c.name);
        // As numbers, a failure prints the code points. That matters because some names occur
        // twice: "a" is both U+0061 and the Cyrillic U+0430.
        EXPECT_EQ((unsigned)vopa::upcase(c.c), (unsigned)c.upper);
    }
}

TEST(upcase, WholeRanges) {
    // Half of a pair does not tell which character it belongs to, so all 2048 surrogates map to
    // themselves.
    for (unsigned c = 0xD800; c <= 0xDFFF; c++)
        ASSERT_EQ(vopa::upcase(char16_t(c)), c) << std::hex << c;
    // U+0430 goes to U+0410 and U+044F to U+042F. The range ends there because the letters that
    // follow lie 0x50 from their capitals, as U+0451 does from U+0401.
    for (unsigned c = 0x0430; c <= 0x044F; c++) // Cyrillic а..я
        ASSERT_EQ(vopa::upcase(char16_t(c)), c - 0x20) << std::hex << c;
    // Stops at U+012F, since the next pair breaks the pattern: U+0131 maps to a plain I, not to
    // U+0130.
    for (unsigned c = 0x0101; c <= 0x012F; c += 2) // Latin Extended-A, stride 2
        ASSERT_EQ(vopa::upcase(char16_t(c)), c - 1) << std::hex << c;
    // The even units are the capitals of the same pairs and stay as they are.
    for (unsigned c = 0x0100; c <= 0x012E; c += 2)
        ASSERT_EQ(vopa::upcase(char16_t(c)), c) << std::hex << c;
}

// An uppercase letter is its own uppercase: mapping twice changes nothing.
TEST(upcase, IsStable) {
    // The counter has to be wider than 16 bits: a char16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (unsigned c = 0; c <= 0xFFFF; c++) {
        // For example U+01C6 gives U+01C4, which gives U+01C4 again. A table entry leading to a
        // letter that maps further would fail here.
        WCHAR upper = vopa::upcase(char16_t(c));
        ASSERT_EQ(vopa::upcase(upper), upper) << std::hex << c;
    }
}

TEST(compare_nocase, Cases) {
    struct compare_case {
        const char *name;
        // Strings with a length, so that a row can hold a NUL; such a row passes the length 3, as
        // a bare literal would end at the NUL.
        std::u16string a, b;
        // The first unit that differs after upcase decides, before any length: in "straße" the
        // unit 0xDF meets 'S' (0x53) at index 4, so the shorter string is the greater. In the
        // Deseret row the high halves are equal and 0xDC28 meets 0xDC00.
        int sign;
    } cases[] = {
        {"empty", u"", u"", 0},
        {"case differs", u"Program Files", u"PROGRAM files", 0},
        {"Latin-1", u"ÿà", u"\x0178À", 0},
        {"Greek", u"ΣΊΣΥΦΟΣ", u"σίσυφος", 0},
        {"final sigma", u"ς", u"σ", 0},
        {"Cyrillic", u"Привет", u"пРИВЕТ", 0},
        {"dotless i meets i", u"ı", u"i", 0},
        {"sharp s is not SS", u"straße", u"STRASSE", 1},
        {"kelvin sign is not k", u"\x212A", u"k", 1},
        {"less", u"a", u"B", -1},
        {"greater", u"b", u"A", 1},
        {"prefix", u"ab", u"ABC", -1},
        {"longer", u"abc", u"AB", 1},
        // Compared after upcase: '_' (0x5F) orders after every capital.
        {"underscore after letters", u"_", u"a", 1},
        {"bracket after capitals", u"[", u"a", 1},
        {"NUL inside", std::u16string(u"a\0b", 3), std::u16string(u"A\0B", 3), 0},
        // Only the BMP maps; the halves of a pair stay as they are.
        {"Deseret", u"\U00010428", u"\U00010400", 1},
        {"lone surrogates", u"\xDC80", u"\xDC80", 0},
    };
    for (const compare_case &c : cases) {
        SCOPED_TRACE(c.name);
        int r = vopa::compare_nocase(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since only its sign is tested: 7 gives 1 - 0 = 1, and
        // -7 gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Swapping the arguments has to turn the sign round, which a sort relying on the
        // comparison needs; equal strings stay at 0.
        int back = vopa::compare_nocase(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
        EXPECT_EQ(vopa::equal_nocase(c.a, c.b), c.sign == 0);
    }
}

} // namespace
