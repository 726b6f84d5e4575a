// GetOEMCP: the DOS code page of the locale that the environment names.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "support/child.h"

namespace {

// The code page is fixed at the first question, so each case asks in a
// child of its own, with the locale variables given (null: unset); 0 when
// the child does not answer.
UINT oem_cp_in_child(const char *lc_all, const char *lc_ctype, const char *lang) {
    return test_support::value_of<UINT>(test_support::answer_in_child([&] {
        test_support::set_variables({{"LC_ALL", lc_all}, {"LC_CTYPE", lc_ctype}, {"LANG", lang}});
        return test_support::bytes_of(GetOEMCP());
    }));
}

struct oem_case {
    const char *lc_all;
    const char *lc_ctype;
    const char *lang;
    UINT oem;
};

const oem_case oem_cases[] = {
    // No locale, C and POSIX are English.
    {nullptr, nullptr, nullptr, 437},
    {"C", nullptr, nullptr, 437},
    {"POSIX", nullptr, nullptr, 437},
    {"en_US", nullptr, nullptr, 437},
    {"en_GB.ISO-8859-15", nullptr, nullptr, 437},
    // UTF-8 in any spelling, whatever the language.
    {"C.UTF-8", nullptr, nullptr, 65001},
    {"de_DE.UTF-8", nullptr, nullptr, 65001},
    {"ja_JP.utf8", nullptr, nullptr, 65001},
    {"ru_RU.Utf-8", nullptr, nullptr, 65001},
    {"fr_FR.UTF8@euro", nullptr, nullptr, 65001},
    {"xx_YY.uTf8", nullptr, nullptr, 65001},
    // Otherwise the language's DOS code page, whatever the codeset.
    {"de_DE.ISO-8859-1", nullptr, nullptr, 850},
    {"fr_FR@euro", nullptr, nullptr, 850},
    {"pt_BR", nullptr, nullptr, 850},
    {"pl_PL.ISO-8859-2", nullptr, nullptr, 852},
    {"cs_CZ", nullptr, nullptr, 852},
    {"ru_RU.KOI8-R", nullptr, nullptr, 866},
    {"uk_UA", nullptr, nullptr, 866},
    {"sr_RS", nullptr, nullptr, 855},
    {"sr_RS@latin", nullptr, nullptr, 852},
    {"tr_TR.ISO-8859-9", nullptr, nullptr, 857},
    {"el_GR", nullptr, nullptr, 737},
    {"lt_LT", nullptr, nullptr, 775},
    {"he_IL", nullptr, nullptr, 862},
    {"ar_EG", nullptr, nullptr, 720},
    {"th_TH", nullptr, nullptr, 874},
    {"vi_VN", nullptr, nullptr, 1258},
    {"ja_JP.eucJP", nullptr, nullptr, 932},
    {"ko_KR.eucKR", nullptr, nullptr, 949},
    {"zh_CN.GB2312", nullptr, nullptr, 936},
    {"zh_TW.Big5", nullptr, nullptr, 950},
    {"zh_HK", nullptr, nullptr, 950},
    {"xx_YY", nullptr, nullptr, 437},
    // LC_ALL, then LC_CTYPE, then LANG: the first that is set and not empty.
    {"el_GR", "ru_RU", "de_DE.UTF-8", 737},
    {"", "ru_RU", "de_DE.UTF-8", 866},
    {nullptr, "", "de_DE", 850},
    {nullptr, nullptr, "de_DE.UTF-8", 65001},
    {"", "", "", 437},
};

TEST(GetOEMCP, FollowsTheLocaleName) {
    for (const oem_case &c : oem_cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)") +
                     " LC_CTYPE=" + (c.lc_ctype ? c.lc_ctype : "(unset)") +
                     " LANG=" + (c.lang ? c.lang : "(unset)"));
        EXPECT_EQ(oem_cp_in_child(c.lc_all, c.lc_ctype, c.lang), c.oem);
    }
}

TEST(GetOEMCP, StaysFixedForTheProcess) {
    struct two_answers {
        UINT first, second;
    };
    std::string bytes = test_support::answer_in_child([] {
        setenv("LC_ALL", "ru_RU.KOI8-R", 1);
        UINT first = GetOEMCP();
        setenv("LC_ALL", "el_GR", 1);
        return test_support::bytes_of(two_answers{first, GetOEMCP()});
    });
    EXPECT_EQ(bytes.size(), sizeof(two_answers));
    two_answers cp = test_support::value_of<two_answers>(bytes);
    EXPECT_EQ(cp.first, 866u);
    EXPECT_EQ(cp.second, 866u);
}

} // namespace
