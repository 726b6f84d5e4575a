// GetOEMCP: the DOS code page of the locale that the environment names.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// The code page is fixed at the first question, so each case asks in a
// child of its own, with the locale variables given (null: unset).
UINT oem_cp_in_child(const char *lc_all, const char *lc_ctype, const char *lang) {
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
        const char *values[] = {lc_all, lc_ctype, lang};
        for (int i = 0; i < 3; i++)
            values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
        UINT cp = GetOEMCP();
        _exit(write(fds[1], &cp, sizeof cp) == sizeof cp ? 0 : 1);
    }
    close(fds[1]);
    UINT cp = 0;
    if (read(fds[0], &cp, sizeof cp) != sizeof cp)
        cp = 0;
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return cp;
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
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LC_ALL", "ru_RU.KOI8-R", 1);
        UINT cp[2];
        cp[0] = GetOEMCP();
        setenv("LC_ALL", "el_GR", 1);
        cp[1] = GetOEMCP();
        _exit(write(fds[1], cp, sizeof cp) == sizeof cp ? 0 : 1);
    }
    close(fds[1]);
    UINT cp[2] = {};
    EXPECT_EQ(read(fds[0], cp, sizeof cp), (ssize_t)sizeof cp);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(cp[0], 866u);
    EXPECT_EQ(cp[1], 866u);
}

} // namespace
