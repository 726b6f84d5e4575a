// GetACP: the Windows ANSI code page of the locale that the environment
// names.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/child.h"

namespace {

// The code page is fixed at the first question: each case asks in a child.
// 0 when the child does not answer.
UINT ansi_cp_in_child(const char *lc_all) {
    return test_support::value_of<UINT>(test_support::answer_in_child([&] {
        test_support::set_variables({{"LC_CTYPE", nullptr}, {"LANG", nullptr}, {"LC_ALL", lc_all}});
        return test_support::bytes_of(GetACP());
    }));
}

struct ansi_case {
    const char *lc_all;
    UINT ansi;
};

const ansi_case ansi_cases[] = {
    {nullptr, 1252},
    {"C", 1252},
    {"POSIX", 1252},
    {"en_US", 1252},
    {"C.UTF-8", 65001},
    {"de_DE.utf8", 65001},
    {"de_DE.ISO-8859-1", 1252},
    {"es_ES", 1252},
    {"pl_PL", 1250},
    {"hu_HU", 1250},
    {"ru_RU.KOI8-R", 1251},
    {"bg_BG", 1251},
    {"sr_RS", 1251},
    {"sr_RS@latin", 1250},
    {"el_GR", 1253},
    {"tr_TR", 1254},
    {"he_IL", 1255},
    {"ar_SA", 1256},
    {"fa_IR", 1256},
    {"lv_LV", 1257},
    {"vi_VN", 1258},
    {"th_TH", 874},
    {"ja_JP.eucJP", 932},
    {"ko_KR", 949},
    {"zh_CN", 936},
    {"zh_SG", 936},
    {"zh_TW", 950},
    {"xx_YY", 1252},
};

TEST(GetACP, FollowsTheLocaleName) {
    for (const ansi_case &c : ansi_cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)"));
        EXPECT_EQ(ansi_cp_in_child(c.lc_all), c.ansi);
    }
}

} // namespace
