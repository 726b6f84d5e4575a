// GetEnvironmentVariableW: the Win32 view of the Unix environment, PATH in
// Windows form and back again for Unix children, the default PATHEXT, and
// the Win32 size reporting.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "ntdll/ntdll.h"
#include "support/file_tree.h"

namespace {

std::string root; // this run's tree, links resolved; C: is root/c

// The drives are read once per process: they are set before the first call.
class environment_tree : public testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/dorix-environ-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        char *real = realpath(tmpl, nullptr);
        root = real;
        free(real);
        for (const char *dir : {"/c", "/c/a;b", "/c/bin"})
            ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
        setenv("VOPA_DRIVE_C", (root + "/c").c_str(), 1);
    }
    void TearDown() override { test_support::remove_tree(root); }
};
testing::Environment *const tree = testing::AddGlobalTestEnvironment(new environment_tree);

// The variable's value through the call; nullopt with its error when it fails.
std::optional<std::u16string> get(const char16_t *name, DWORD *error = nullptr) {
    WCHAR buffer[1024];
    SetLastError(0xdead);
    DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    if (n == 0 && GetLastError() != ERROR_SUCCESS) {
        if (error)
            *error = GetLastError();
        return std::nullopt;
    }
    EXPECT_LT(n, 1024u);
    return std::u16string(buffer, n);
}

TEST(GetEnvironmentVariableW, ShowsPathInWindowsForm) {
    struct path_case {
        std::string unix_path;
        std::u16string windows;
    };
    const path_case cases[] = {
        {"/usr/bin:/bin", uR"(Z:\usr\bin;Z:\bin)"},
        {root + "/c/bin:/usr/bin", uR"(C:\bin;Z:\usr\bin)"},
        {root + "/c/a;b:/bin", uR"("C:\a;b";Z:\bin)"},
        // An empty element is the current directory.
        {"/usr/bin::/bin", uR"(Z:\usr\bin;.;Z:\bin)"},
        {":/bin:", uR"(.;Z:\bin;.)"},
        {"", u"."},
        {"bin/tools:/bin", uR"(bin\tools;Z:\bin)"},
        {"/usr//bin/:/a/../b", uR"(Z:\usr\bin;Z:\b)"},
        {"/usr/b\xff", u"Z:\\usr\\b\xdcff"},
        // Characters no Windows name holds stand as U+F000 + their code,
        // so a quote of the name's own cannot end an element.
        {"/we\"ird:/bin", u"Z:\\we\uF022ird;Z:\\bin"},
        {"/back\\slash:/bin", u"Z:\\back\uF05cslash;Z:\\bin"},
        {"/a;\"b:/c*?", u"\"Z:\\a;\uF022b\";Z:\\c\uF02a\uF03f"},
        {"rel\\x/y|z", u"rel\uF05cx\\y\uF07cz"},
        {"/t\tab", u"Z:\\t\uF009ab"},
    };
    for (const path_case &c : cases) {
        setenv("PATH", c.unix_path.c_str(), 1);
        for (const char16_t *name : {u"PATH", u"Path", u"path"})
            EXPECT_EQ(get(name), c.windows) << c.unix_path;
    }
}

TEST(GetEnvironmentVariableW, GivesTheDefaultPathext) {
    struct pathext_case {
        const char *unix_value; // null: unset
        std::u16string windows;
    };
    const pathext_case cases[] = {
        {nullptr, u".COM;.EXE;.BAT;.CMD;"},
        {".sh", u".sh"},
        {".COM;.EXE", u".COM;.EXE"},
        {"", u""}, // set, if empty: no default
    };
    for (const pathext_case &c : cases) {
        c.unix_value ? setenv("PATHEXT", c.unix_value, 1) : unsetenv("PATHEXT");
        EXPECT_EQ(get(u"PATHEXT"), c.windows);
        EXPECT_EQ(get(u"PathExt"), c.windows);
    }
}

TEST(GetEnvironmentVariableW, MatchesNamesAsWin32Does) {
    setenv("VOPA_TEST_VALUE", "upper", 1);
    setenv("Vopa_Test_Value", "mixed", 1);
    setenv("VOPA_TEST_RAW", "b\xff\xc3\xa4", 1);
    unsetenv("VOPA_TEST_UNSET");
    EXPECT_EQ(get(u"VOPA_TEST_VALUE"), u"upper"); // the spelling asked for wins
    EXPECT_EQ(get(u"Vopa_Test_Value"), u"mixed");
    EXPECT_EQ(get(u"VOPA_TEST_RAW"), u"b\xdcff\u00e4");
    std::optional<std::u16string> either = get(u"vopa_test_value");
    EXPECT_TRUE(either == u"upper" || either == u"mixed");
    for (const char16_t *name : {u"VOPA_TEST_UNSET", u"", u"VOPA_TEST_VALUE=upper", u"=C:"}) {
        DWORD error = 0;
        EXPECT_EQ(get(name, &error), std::nullopt);
        EXPECT_EQ(error, DWORD(ERROR_ENVVAR_NOT_FOUND));
    }
}

TEST(GetEnvironmentVariableW, ReportsTheSizeItNeeds) {
    setenv("VOPA_TEST_VALUE", "abc", 1);
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Too small: the size needed, terminator included, nothing written.
    EXPECT_EQ(GetEnvironmentVariableW(u"VOPA_TEST_VALUE", buffer, 3), 4u);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(GetEnvironmentVariableW(u"VOPA_TEST_VALUE", nullptr, 0), 4u);
    // Just enough: the length without the terminator.
    EXPECT_EQ(GetEnvironmentVariableW(u"VOPA_TEST_VALUE", buffer, 4), 3u);
    EXPECT_EQ(std::u16string(buffer), u"abc");

    // Set but empty: the terminator alone, 0 stored, and no error.
    setenv("VOPA_TEST_EMPTY", "", 1);
    EXPECT_EQ(GetEnvironmentVariableW(u"VOPA_TEST_EMPTY", nullptr, 0), 1u);
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(GetEnvironmentVariableW(u"VOPA_TEST_EMPTY", buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(buffer[0], 0);
}

TEST(GetEnvironmentVariableW, TurnsPathBackIntoUnixForm) {
    struct list_case {
        std::u16string windows;
        std::string unix_path;
    };
    const list_case cases[] = {
        {uR"(Z:\usr\bin;"C:\a;b")", "/usr/bin:" + root + "/c/a;b"},
        {uR"(C:\BIN;"c:\A;B";C:\New)", root + "/c/bin:" + root + "/c/a;b:" + root + "/c/New"},
        // A quote at one end only is dropped too; quotes pair across ';'.
        {uR"("C:\q";C:\r")", root + "/c/q:" + root + "/c/r"},
        {uR"("C:\s)", root + "/c/s"},
        {uR"(C:\t";u";C:\v)", root + "/c/t;u:" + root + "/c/v"},
        {uR"(;;Z:\bin;)", "/bin"},
        {uR"(rel\dir;.)", "rel/dir:."},
        {u"Z:\\b\xdcff", "/b\xff"},
        {u"Z:\\we\uF022ird;rel\uF05cx\\y\uF07cz", "/we\"ird:rel\\x/y|z"},
        // Dropped: no such drive, a share, a name Unix cannot list.
        {uR"(Q:\x;\\server\share;Z:\a:b;C:\new)", root + "/c/new"},
    };
    for (const list_case &c : cases)
        EXPECT_EQ(vopa::unix_path_list_from_dos(c.windows), c.unix_path)
            << testing::PrintToString(c.windows);
}

// The environment of a Unix child: every variable as it came, PATH too,
// whatever its Windows form would make of it.
TEST(GetEnvironmentVariableW, GivesUnixChildrenTheEnvironmentAsItCame) {
    setenv("VOPA_TEST_VALUE", "kept", 1);
    const std::string cases[] = {
        "/usr/bin:/bin",
        "/usr/bin::/bin",
        root + "/c/a;b:/usr//bin/",
        "/back\\slash:/bin:/q\"x",
        root + "/c/bin:" + root + "/C/BIN",
        "/usr/bin.:/bin ",
        "/b\xff\xfe:relative:",
        "",
    };
    for (const std::string &path : cases) {
        setenv("PATH", path.c_str(), 1);
        std::vector<std::string> env = vopa::unix_environment();
        EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=" + path), 1) << path;
        EXPECT_EQ(std::count(env.begin(), env.end(), "VOPA_TEST_VALUE=kept"), 1);
        size_t count = 0;
        for (char **e = environ; *e; e++, count++)
            EXPECT_EQ(env.at(count), *e);
        EXPECT_EQ(env.size(), count);
    }
}

} // namespace
